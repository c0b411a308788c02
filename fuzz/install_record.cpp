// The install record a template folder carries while its image is on its way, as a crash, an
// older release or another writer may leave it: refused with a message or read back whole, and a
// record that reads writes back the same.
// Reader: app/vm/lume_linux_image_layout.cpp
#include <cstdlib>

#include "app/vm/lume_linux_image_internal.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lume_linux_image;
  const auto folder = fuzz_support::home() / ".lume" / "quorl-template-ubuntu-2604-arm64";
  static const bool prepared = [&] {
    fuzz_support::put_file(folder / "config.json", R"({"os":"linux"})");
    fuzz_support::put_file(folder / "disk.img", "disk");
    fuzz_support::put_file(folder / "nvram.bin", "nvram");
    return true;
  }();
  (void)prepared;
  const auto text = fuzz_support::as_text(data, size);
  fuzz_support::put_file(folder / ".vantor-ubuntu-install.json", text);
  auto read = read_install_record(folder);
  auto parsed = InstallRecord::parse(text);
  if (size > kMaxInstallRecordBytes) {
    if (read) std::abort();
    return 0;
  }
  if (!read || !*read) {
    if (parsed) std::abort();
    return 0;
  }
  if (!parsed || **read != *parsed) std::abort();
  auto again = InstallRecord::parse((*read)->to_text());
  if (!again || *again != **read) std::abort();
  return 0;
}
