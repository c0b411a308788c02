#pragma once
// What the fuzz targets share: a private temporary HOME (and system root) for the whole run, so
// that readers of files read what the fuzzer wrote and nothing of the machine's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// sending). Lives for the whole run: its thread is detached.
class CannedPeer {
 public:
  explicit CannedPeer(fd::Owned listener);
  void answer_with(std::string bytes);

 private:
  void serve();

  fd::Owned listener_;
  std::mutex mutex_;
  std::string reply_;
};

// A listening loopback socket on a free port, and the "http://127.0.0.1:{port}" base that reaches it.
std::pair<fd::Owned, std::string> loopback_listener();
// A Unix-socket listener at `path` (its folder made private), as a local service would bind it.
fd::Owned unix_listener(const std::filesystem::path& path);

// A complete HTTP/1.1 reply with a JSON body; `extra_headers` are whole "Name: value\r\n" lines.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = {});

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

// Texts that reach the interface as JSON must be UTF-8: aborts on any other.
void require_utf8(std::string_view text);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
