#pragma once
// What the fuzz targets share: a private temporary HOME (and system root) for the whole run, so
// that readers of files read what the fuzzer wrote and nothing of the machine's.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz_support {

// The run's temporary folder, made on first use, with HOME at "<it>/home" and the system root at
// "<it>/root" from then on. Removed when the process ends normally.
const std::filesystem::path& sandbox();
std::filesystem::path home();
std::filesystem::path root();

// Replaces the file with these bytes (parents created).
void put_file(const std::filesystem::path& path, std::string_view bytes);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz_support
