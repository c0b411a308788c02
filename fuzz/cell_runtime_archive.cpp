// A downloaded Cell runtime archive: what the preflight lets through holds only folders and plain
// files under safe names, and unpacking it leaves no link behind.
// The input is the tar stream; the target gzips it, as the archive arrives.
// Reader: app/cell/cell_runtime_checks.cpp
#include <cstdlib>
#include <filesystem>

#include "app/cell/cell_runtime.h"
#include "common/archive.h"
#include "common/files.h"
#include "fuzz/support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::sandbox();
  const fs::path target = fuzz_support::home() / "staging";
  const fs::path archive = fuzz_support::home() / "cell.tar.gz";
  if (files::remove_tree(target) != 0) std::abort();
  fs::create_directories(target);
  fuzz_support::put_file(archive, fuzz_support::gzip(fuzz_support::as_text(data, size)));
  if (!cell_runtime::preflight_archive(archive)) return 0;
  auto members = archives::list(archive);
  if (!members || members->empty()) std::abort();
  for (const auto& m : *members) {
    if (m.kind != archives::Member::Kind::File && m.kind != archives::Member::Kind::Directory) std::abort();
    if (!m.link.empty()) std::abort();
  }
  (void)archives::extract(archive, target);
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_symlink()) std::abort();
  return 0;
}
