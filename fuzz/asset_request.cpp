// The address a page asks the application's scheme for (path, query and fragment as WebKit hands
// them over), through the serving rule of the embedded interface.
// Reader: app/shell/assets.cpp
#include <cstdlib>
#include <string>

#include "app/shell/assets.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz_support::as_text(data, size);
  auto served = assets::serve(target);
  // The page itself is the last fallback, so every address gets an answer.
  if (!served) std::abort();
  // Whatever was asked for, only an asset of the table comes back, whole.
  const embedded_assets::Asset* asset = nullptr;
  for (const auto& a : embedded_assets::table())
    if (a.path == served->path) asset = &a;
  if (asset == nullptr || served->bytes.size() != asset->size) std::abort();
  // Pages, and only pages, carry the policy.
  if (served->policy.has_value() != (served->content_type == "text/html")) std::abort();
  return 0;
}
