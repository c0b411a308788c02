// vh-kill-writer WRITER HOME: rewrites one persisted file through the product's own writer, over
// and over, each version a little different, until it is killed. The kill tests kill it at
// random moments and then read what it left.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/kill/writers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vh-kill-writer WRITER HOME\n");
    return 64;
  }
  const kill_test::Writer* writer = kill_test::find_writer(argv[1]);
  if (writer == nullptr) {
    std::fprintf(stderr, "vh-kill-writer: no writer %s\n", argv[1]);
    return 64;
  }
  env::ScopedHome home{std::filesystem::path(argv[2])};
  for (std::uint64_t version = 1;; ++version) {
    if (auto written = writer->write(version); !written) {
      std::fprintf(stderr, "vh-kill-writer: %s\n", written.error().c_str());
      return 1;
    }
  }
}
