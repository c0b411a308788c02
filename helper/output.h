#pragma once
// The helper's one output stream: replies, events and binary payloads on standard output.
//
// Framing: each message is one compact JSON object and one line feed; a message with a "len"
// member is followed at once by exactly that many raw bytes. Several threads write at once, so
// each message (with its payload) is written inside one hold of the output lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace helper {

// A descriptor and the lock every write to it holds.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  int fd() const { return fd_; }
  // Writes `head` then `payload` whole, inside one hold of the lock. Failures are not reported:
  // the host reads what arrives, and a closed pipe ends the process through SIGPIPE.
  void write(std::string_view head, std::span<const std::uint8_t> payload = {});

 private:
  int fd_;
  std::mutex outLock;  // a leaf lock: nothing else is taken or done while it is held
};

// The wire form of a message: compact, "/" written as "\/", no line feed, text that is not UTF-8
// written with U+FFFD in place of each bad sequence. Empty when the value cannot be written as
// JSON (a number that is not finite).
std::optional<std::string> serialize(const nlohmann::json& message);
std::optional<std::string> serialize(const nlohmann::ordered_json& message);

// Writes one message and a line feed; a message that cannot be serialised is dropped. Replaced
// text is noted on standard error.
void emit_line(const nlohmann::json& message);
void emit_line(const nlohmann::ordered_json& message);
// Writes a header that announces a payload (its "len" is set here to the payload's size), its
// line feed and the payload. Nothing is written when the header cannot be serialised.
void emit_payload(nlohmann::ordered_json header, std::span<const std::uint8_t> payload);
// The binary frame of the screenshot replies.
void emit_frame(std::span<const std::uint8_t> data, std::int64_t width, std::int64_t height, double scale,
                std::string_view format = "PNG");
// {"type":"error","error":text}
void emit_error(std::string_view text);

}  // namespace helper
