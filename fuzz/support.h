#pragma once
// What the fuzz targets share: a private temporary HOME (and system root) for the whole run, so
// that readers of files read what the fuzzer wrote and nothing of the machine's.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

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

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
