// The coordinator's Customer Cell discovery document: read, then verified with and without a
// previous document. A document that reads must survive its stored form unchanged.
#include <cstdlib>
#include <string_view>

#include "app/cell/cell_contract.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = cell_contract::discovery_from_text(text);
  if (!document) {
    fuzz_support::require_utf8(document.error());
    return 0;
  }
  auto again = cell_contract::discovery_from_text(cell_contract::to_json(*document).dump());
  if (!again || *again != *document) std::abort();
  const std::uint64_t now = document->assignment.issued_at;
  auto alone = cell_contract::verify_discovery(*document, std::nullopt, now);
  auto continued = cell_contract::verify_discovery(*document, *document, now);
  // A document continues itself whenever it verifies on its own.
  if (alone && !continued) std::abort();
  if (!alone) fuzz_support::require_utf8(alone.error().detail());
  return 0;
}
