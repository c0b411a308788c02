#pragma once
// Customer Cell runtimes for tests: folders under <cells>/runtimes laid out as the supervisor
// expects (manifest, interpreter, application package), with the fake Cell (vh-fake-cell) as
// their interpreter, and the current and previous links that choose them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

inline constexpr std::string_view kCellRelease = "cell-2026-09-21.2";
inline constexpr std::string_view kCellRevision = "6d338bffa40fede699407f63fdde140c264bafab";
inline constexpr std::string_view kCellSchemaVersion = "2026-07-22.2";

struct CellRuntime {
  std::string release{kCellRelease};
  std::string revision{kCellRevision};
  std::string schema_version{kCellSchemaVersion};
  bool interpreter = true;  // python/bin/python3 present
  bool package = true;      // app/coordinator present
};

// Writes <cells>/runtimes/<name> and answers its path.
std::filesystem::path write_cell_runtime(const std::filesystem::path& cells, std::string_view name,
                                         const CellRuntime& runtime = {});
// Points <cells>/runtimes/<link> ("current" or "previous") at `target`, replacing the link.
void link_cell_runtime(const std::filesystem::path& cells, std::string_view link, const std::filesystem::path& target);

// A loopback TCP port that nothing listens on right now.
std::uint16_t free_loopback_port();

// What the fake Cell of one start recorded (see tests/fakes/programs/fake_cell.cpp).
struct CellStart {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value", in the order the child got them
};
// The starts recorded under `home`, oldest first.
std::vector<CellStart> cell_starts(const std::filesystem::path& home);
// Writes the scenario file `name` ("scenario", "scenario.2", "scenario-<runtime>") under `home`.
void write_cell_scenario(const std::filesystem::path& home, std::string_view name, std::string_view lines);

}  // namespace fakes
