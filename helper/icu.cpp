#include "helper/icu.h"

#include <cstdint>
#include <limits>

namespace helper {

namespace {
// The name a function of the list has in the library: its versioned name, as the header's macro
// turns the plain one into it.
#define VH_ICU_NAME(name) #name
#define VH_BIND_ICU_FUNCTION(name) &&libraries.bind(table.name, VH_ICU_NAME(name))
constexpr const char* kSoname = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();
}  // namespace

const Icu* icu() {
  static const Icu* const opened =
      platform::SharedLibraries::open_table<Icu>({kSoname}, [](const platform::SharedLibraries& libraries, Icu& table) {
        return true VH_ICU_FUNCTIONS(VH_BIND_ICU_FUNCTION);
      }).release();  // iterators made from it live as long as their threads
  return opened;
}

std::u16string utf16_of(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > kMaxLength) return {};
  const auto length = static_cast<std::int32_t>(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, utf8.data(), length, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || units <= 0) return {};
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), units, nullptr, utf8.data(), length, 0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? out : std::u16string();
}

std::string unicode_lower(std::string_view utf8) {
  const std::u16string text = utf16_of(utf8);
  if (text.empty()) return {};
  const auto length = static_cast<std::int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // Lower case may take more units than it was given (İ becomes i and a combining dot).
  const std::int32_t lowered_units = u_strToLower(nullptr, 0, text.data(), length, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || lowered_units <= 0) return {};
  std::u16string lowered(static_cast<std::size_t>(lowered_units), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lowered.data(), lowered_units, text.data(), length, nullptr, &status);
  if (U_FAILURE(status)) return {};
  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lowered.data(), lowered_units, &status);
  return U_SUCCESS(status) ? out : std::string();
}

}  // namespace helper
