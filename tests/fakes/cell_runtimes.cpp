/*
 * Builds runtime folders and links under a cells folder, and under a home folder writes scenarios
 * for the fake Cell and reads back what its starts recorded. The two sides meet only through
 * files.
 */
#include "tests/fakes/cell_runtimes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace fakes {

namespace fs = std::filesystem;

// Nothing already in the folder is removed: writing the same name again with interpreter or
// package off leaves the earlier parts in place.
fs::path write_cell_runtime(const fs::path& cells, std::string_view name, const CellRuntime& runtime) {
  const fs::path folder = cells / "runtimes" / name;
  fs::create_directories(folder / "app");
  // Doubled braces are literal ones to fmt. The values go in unescaped, so a quote in one would
  // break the JSON.
  std::ofstream(folder / "vantor-cell-runtime.json") << fmt::format(
      R"({{"role":"cell","release":"{}","coordinator_revision":"{}","coordinator_schema_version":"{}"}})",
      runtime.release, runtime.revision, runtime.schema_version);
  if (runtime.interpreter) {
    fs::create_directories(folder / "python" / "bin");
    fs::copy_file(VH_FAKE_CELL_BIN, folder / "python" / "bin" / "python3", fs::copy_options::overwrite_existing);
  }
  if (runtime.package) fs::create_directories(folder / "app" / "coordinator");
  return folder;
}

void link_cell_runtime(const fs::path& cells, std::string_view link, const fs::path& target) {
  const fs::path at = cells / "runtimes" / link;
  fs::create_directories(at.parent_path());
  std::error_code ec;
  // Removes the link itself, not its target; a link that does not exist yet is no error.
  fs::remove(at, ec);
  fs::create_directory_symlink(target, at);
}

// Port 0 in the zeroed address lets the kernel choose. The socket is closed before returning, so
// the port is not reserved.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each line of starts names one record file. A missing record still yields an empty CellStart,
// which keeps the count of starts right.
std::vector<CellStart> cell_starts(const fs::path& home) {
  std::vector<CellStart> starts;
  std::ifstream pids(home / "fake-cell" / "starts");
  std::string pid;
  while (std::getline(pids, pid)) {
    CellStart start;
    std::ifstream record(home / "fake-cell" / ("start-" + pid + ".txt"));
    std::string line;
    while (std::getline(record, line)) {
      if (line.starts_with("arg:"))
        start.args.push_back(line.substr(4));
      else if (line.starts_with("cwd:"))
        start.cwd = line.substr(4);
      else if (line.starts_with("env:"))
        start.env.push_back(line.substr(4));
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

void write_cell_scenario(const fs::path& home, std::string_view name, std::string_view lines) {
  fs::create_directories(home / "fake-cell");
  std::ofstream(home / "fake-cell" / name) << lines;
}

}  // namespace fakes
