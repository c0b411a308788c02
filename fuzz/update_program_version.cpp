// The version an unpacked update's program carries, read from its ELF note without running it:
// whatever the file holds, the reader answers a version (valid UTF-8, no NUL) or why it has none.
// Reader: app/shell/update_install.cpp
#include <fcntl.h>

#include <cstdlib>

#include "app/shell/update_internal.h"
#include "common/fd.h"
#include "common/files.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz_support::sandbox() / "app";
  fuzz_support::put_file(folder / "quorl-host-app", fuzz_support::as_text(data, size));
  fd::Owned dir(::open(folder.c_str(), files::kDirFlags));
  if (!dir) std::abort();
  auto version = update::internal::program_version(dir.get(), "quorl-host-app");
  if (version) {
    fuzz_support::require_utf8(*version);
    if (version->empty() || version->find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
