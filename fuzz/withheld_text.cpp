// The withholding of our secrets in a peer's words: the first line of the input is the secret, the
// rest the peer's text. Neither the excerpt nor the cut refusal may hold the secret (a short one
// whole, a longer one by any run of text::kWithheldRun characters), in either case and with the
// characters that draw nothing taken out, as it stands or in any reading of its JSON escapes: the
// text itself read as JSON, or as the inside of a JSON string, and every string such a reading
// holds, read again.
// Reader: common/text_withheld.cpp
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fuzz/support.h"

namespace {

// A secret of the form the program keeps (a host key has a "."), in characters JSON may escape
// but needs not; a secret that is part of the marker could never be withheld.
bool secret_form(std::string_view secret) {
  if (secret.size() < 5 || secret.find('.') == std::string_view::npos) return false;
  for (const char c : secret) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '/';
    if (!plain) return false;
  }
  return true;
}

// `text` as the owner reads it: ASCII letters in one case, and without the characters that draw
// nothing that a peer may put inside a secret.
std::string readable(std::string_view text) {
  std::string out = text::ascii_lower(text);
  for (const char* mark : {"\u00AD", "\u200B", "\u200C", "\u200D", "\u200E", "\u200F", "\u2060", "\u2066", "\u2067",
                           "\u2068", "\u2069", "\uFEFF"})
    text::replace_all(out, mark, "");
  return out;
}

bool shows(const std::string& text, const std::string& secret) {
  const std::string shown = readable(text), wanted = text::ascii_lower(secret);
  if (wanted.size() < text::kWithheldRun) return shown.find(wanted) != std::string::npos;
  for (std::size_t at = 0; at + text::kWithheldRun <= wanted.size(); ++at)
    if (shown.find(wanted.substr(at, text::kWithheldRun)) != std::string::npos) return true;
  return false;
}

void require_withheld(const std::string& text, const std::string& secret, int depth = 0) {
  if (shows(text, secret)) std::abort();
  if (depth > 4) return;
  for (const std::string& reading : {text, "\"" + text + "\""}) {
    const auto parsed = nlohmann::json::parse(reading, nullptr, false);
    if (parsed.is_discarded()) continue;
    std::vector<const nlohmann::json*> values{&parsed};
    while (!values.empty()) {
      const auto* value = values.back();
      values.pop_back();
      if (value->is_string()) require_withheld(value->get<std::string>(), secret, depth + 1);
      if (value->is_object())
        for (const auto& [key, item] : value->items()) require_withheld(key, secret, depth + 1);
      if (value->is_structured())
        for (const auto& item : *value) values.push_back(&item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_support::as_text(data, size);
  const auto line = input.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::vector<std::string> secrets{std::string(input.substr(0, line))};
  if (!secret_form(secrets.front())) return 0;
  const auto text = input.substr(line + 1);
  require_withheld(text::excerpt_withholding(text, secrets), secrets.front());
  require_withheld(text::refusal_withholding(text::utf8_lossy(text), secrets, 300), secrets.front());
  return 0;
}
