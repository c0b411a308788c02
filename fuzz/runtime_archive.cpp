// A downloaded archive's members: the checked extraction must never put anything outside the
// folder it unpacks into, whatever the archive holds.
// The input is the tar stream; the target gzips it, as the archive arrives.
// Reader: common/archive.cpp
#include <cstdlib>
#include <filesystem>

#include "common/archive.h"
#include "common/files.h"
#include "fuzz/support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path top = fuzz_support::home() / "unpack";
  const fs::path target = top / "a" / "b";
  const fs::path archive = fuzz_support::home() / "pack.tar.gz";
  if (files::remove_tree(top) != 0) std::abort();
  fs::create_directories(target);
  fuzz_support::put_file(archive, fuzz_support::gzip(fuzz_support::as_text(data, size)));

  (void)archives::list(archive);
  (void)archives::extract(archive, target);
  // Only the target folder may have gained entries.
  std::size_t outside = 0;
  for (const auto& entry : fs::directory_iterator(top)) outside += entry.path().filename() != "a";
  for (const auto& entry : fs::directory_iterator(top / "a")) outside += entry.path().filename() != "b";
  if (outside != 0) std::abort();
  for (const auto& entry : fs::directory_iterator(fuzz_support::home()))
    if (entry.path().filename() != "unpack" && entry.path().filename() != "pack.tar.gz") std::abort();
  return 0;
}
