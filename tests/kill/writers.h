#pragma once
// The writers of persisted state that the kill tests put under SIGKILL. Each writes version N of
// its file through the product's writer, and checks that what a reader finds there is one whole
// version, never a mix or a damaged file.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string_view>

#include "common/env.h"
#include "common/result.h"

namespace kill_test {

struct Writer {
  std::string_view name;
  // The file the writer keeps, under the current HOME.
  std::filesystem::path (*file)();
  Status (*write)(std::uint64_t version);
  // The version the file holds (0 while there is no file yet); a fault when it is not one whole
  // version that the writer wrote.
  Result<std::uint64_t> (*read_back)();
};

// Test names and failure messages show the writer by its name.
inline void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

const Writer* find_writer(std::string_view name);
// Every writer, for the test table.
std::span<const Writer> all_writers();

}  // namespace kill_test
