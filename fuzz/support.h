#pragma once
// What the fuzz targets share: a private temporary HOME (and system root) for the whole run, so
// that readers of files read what the fuzzer wrote and nothing of the machine's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/fd.h"

namespace fuzz_support {

// The run's temporary folder, made on first use, with HOME at "<it>/home" and the system root at
// "<it>/root" from then on. Removed when the process ends normally.
const std::filesystem::path& sandbox();
std::filesystem::path home();
std::filesystem::path root();

// Replaces the file with these bytes (parents created).
void put_file(const std::filesystem::path& path, std::string_view bytes);

// A peer that answers every connection on its listening socket with the bytes set last, after
// reading the request's head and Content-Length bytes (so the client is never cut off while
// sending). Lives for the whole run: its thread is detached, so it is made with new and never
// destroyed (a static one would go at exit under the thread still serving from it).
class CannedPeer {
 public:
  // Makes the answer from the request (head and body) as it came.
  using Responder = std::function<std::string(std::string_view request)>;

  explicit CannedPeer(fd::Owned listener);
  void answer_with(std::string bytes);
  // Each request from now on gets what `respond` makes of it.
  void answer_by(Responder respond);

 private:
  void serve();

  fd::Owned listener_;
  std::mutex mutex_;
  std::string reply_;
  Responder respond_;
};

// A listening loopback socket on a free port, and the "http://127.0.0.1:{port}" base that reaches it.
std::pair<fd::Owned, std::string> loopback_listener();
// A Unix-socket listener at `path` (its folder made private), as a local service would bind it.
fd::Owned unix_listener(const std::filesystem::path& path);

// A complete HTTP/1.1 reply with a JSON body; `extra_headers` are whole "Name: value\r\n" lines.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = {});

// The size limit a reader holds a reply to, and whether it counts the whole reply (status line and
// headers included) or the body alone.
struct Cap {
  std::size_t bytes = 0;
  bool whole_reply = false;
};

// A well-formed reply around fuzzed bytes, so that mutations of a body reach the reader behind the
// HTTP layer instead of breaking a length: `form` picks the status (its low four bits) and the
// framing (Content-Length, chunked, to the end of the stream, HTTP/1.0; the next two). The three
// highest forms instead pad a 200 with leading white space to one byte below, at or one byte over
// `cap`, so that a small input reaches a reader's size limit; rare, since such runs are slow.
std::string framed_reply(std::uint8_t form, std::string_view body, Cap cap);

// The reply a reply target serves from its input after the byte that picks the call: bytes that
// start with "HTTP/" go out as they are (the status line and headers are the fuzzer's too);
// otherwise the first byte is the `form` of framed_reply and the rest is the body.
std::string reply_from(std::string_view input, Cap cap);

// Time that jumps 100 s on every sleep, so a flow's waits and polls end after a few rounds.
class JumpingClock final : public clocks::Clock {
 public:
  explicit JumpingClock(std::chrono::system_clock::time_point start = {}) : start_(start) {}
  std::chrono::system_clock::time_point now() override { return start_ + elapsed_; }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  bool sleep_for(std::chrono::nanoseconds, clocks::Waker* = nullptr) override {
    elapsed_ += std::chrono::seconds(100);
    return false;
  }

 private:
  std::chrono::system_clock::time_point start_;
  std::chrono::nanoseconds elapsed_{0};
};

// The bytes as one gzip member, as a downloaded archive comes: a target that fuzzes a tar stream
// compresses it itself, so that mutations land on the tar headers rather than break the
// compressed stream.
std::string gzip(std::string_view bytes);

// How a member decoded from fuzzed bytes is meant to read.
enum class Kind { Text, Unsigned, Signed, Flag };
struct Field {
  std::string_view key;
  Kind kind;
};

// A JSON object made from fuzzed bytes, taken from the front of `bytes`: for each field in order,
// one byte picks how it appears (mostly as a value of its own kind; else absent, null, of another
// kind, or given twice) and the bytes after it give the value, numbers often at the edges of
// their type. A mutation then changes one member instead of breaking the whole document, and
// bytes that run out give a well-formed object of empty values.
std::string decoded_object(std::string_view& bytes, std::initializer_list<Field> fields);

// A minisign key of the fuzz run's own, made from a fixed seed so that saved inputs replay alike,
// with key id "fuzzkey1": its public key line, and the four lines of a prehashed signature of
// `data`, as a maker signs what it publishes.
struct SigningKey {
  std::string key_line;
  std::string sign(std::string_view data, std::string_view trusted_comment = "fuzz") const;
};
const SigningKey& signing_key();

// Texts that reach the interface as JSON must be UTF-8: aborts on any other.
void require_utf8(std::string_view text);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
