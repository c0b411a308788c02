// The release manifest the update endpoint serves, read against the running version, and the
// semantic versions in it.
// Reader: app/shell/update.cpp
#include <cstdlib>

#include "app/shell/update.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  const auto current = update::Version::parse("0.2.330");
  auto release = update::read_manifest(text, *current, "linux-x86_64");
  if (release && *release) {
    // Only a newer release is ever offered, and its version reads back the same.
    const auto offered = update::Version::parse((*release)->version);
    if (!offered || offered->compare(*current) <= 0 || offered->text() != (*release)->version) std::abort();
  }
  // Any text that reads as a version writes itself back unchanged and ranks equal to itself.
  if (auto version = update::Version::parse(text)) {
    const auto again = update::Version::parse(version->text());
    if (!again || again->compare(*version) != 0 || again->text() != text) std::abort();
  }
  return 0;
}
