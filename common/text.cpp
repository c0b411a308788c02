/*
 * Checks, decodes, cuts, splits and quotes text, with no locale and no shared state. Code that
 * must tell good UTF-8 from bad asks sequence_at first; decode only assembles bits that passed it.
 * excerpt and shortened share one path: cut by bytes, repair, cut by characters, then optionally
 * replace controls and add the ellipsis. Functions that return a string_view hand back slices of
 * the caller's buffer, which must outlive them.
 */
#include "common/text.h"

#include "common/text_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace text {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only. Narrowing them refuses overlong forms (E0 80 80), surrogates
  // (ED A0 80) and values above U+10FFFF (F4 90 80 80).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // What has been accepted so far is the invalid prefix: E2 82 41 fails at the third byte with
    // `bad` at 2, so the 41 is read again as a letter.
    bad = k + 1;
  }
  return need + 1;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs a sequence and length that sequence_at accepted, as nothing is checked here. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// Nothing both past the end and at an invalid sequence.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  std::size_t bad = 0;
  const std::size_t n = sequence_at(bytes, at, bad);
  if (n == 0) return std::nullopt;
  return Decoded{decode(bytes, at, n), n};
}

bool is_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a character counts once, at its lead byte.
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Reached at the lead byte of the first character too many, so none is split: "aéb" cut to 2
      // returns at byte 3.
      if (chars == max_chars) return std::string(utf8.substr(0, i));
      ++chars;
    }
  }
  return std::string(utf8);
}

namespace internal {

// Four bytes is the longest character. The spare four keep a character split by the byte cut
// beyond the first `max_chars`, so the character cut drops its replacement.
std::size_t excerpt_bytes(std::size_t max_chars) { return max_chars * 4 + 4; }

}  // namespace internal

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tab, line feed and carriage return as a space, the other control characters as U+FFFD.
std::string controls_replaced(std::string_view valid) {
  std::string clean;
  clean.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const auto decoded = decode_at(valid, at);
    // Read without a check: the input must be valid UTF-8.
    const char32_t c = decoded->code_point;
    if (!is_control(c)) {
      clean.append(valid, at, decoded->length);
    } else if (c == U'\t' || c == U'\n' || c == U'\r') {
      clean += ' ';
    } else {
      clean += "\uFFFD";
    }
    at += decoded->length;
  }
  return clean;
}

// `valid` (UTF-8) cut to `max_chars` characters, with "…" when it was cut or `more` follows it.
std::string cut_excerpt(std::string_view valid, bool more, std::size_t max_chars, bool replace_controls) {
  std::string cut = truncate_chars(valid, max_chars);
  // Compared before controls are replaced, since a one-byte control grows to three bytes and would
  // hide a cut.
  more = more || cut.size() < valid.size();
  if (replace_controls) cut = controls_replaced(cut);
  // Comes on top of `max_chars`, so the result may be one character longer.
  if (more) cut += "\u2026";
  return cut;
}

}  // namespace

namespace internal {

// Cut first, so that a huge value is never copied whole; the cut may split a character, which
// the lossy decoding then replaces.
std::string excerpt_of(std::string_view bytes, bool more, std::size_t max_chars, bool replace_controls) {
  const bool long_enough = bytes.size() > excerpt_bytes(max_chars);
  const std::string valid = utf8_lossy(long_enough ? bytes.substr(0, excerpt_bytes(max_chars)) : bytes);
  return cut_excerpt(valid, more || long_enough, max_chars, replace_controls);
}

}  // namespace internal

using internal::excerpt_of;

std::string excerpt(std::string_view bytes, std::size_t max_chars) { return excerpt_of(bytes, false, max_chars, true); }

// Does no repair, so the input must already be valid UTF-8, and a cut leaves no ellipsis.
std::string refusal_cut(std::string_view utf8, std::size_t max_chars) {
  return controls_replaced(truncate_chars(utf8, max_chars));
}

// Unlike excerpt, keeps line breaks and other controls.
std::string shortened(std::string_view bytes, std::size_t max_chars) {
  return excerpt_of(bytes, false, max_chars, false);
}

std::string last_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t count = 0, at = utf8.size();
  while (at > 0 && count < max_chars) {
    // One step back, then on to the lead byte: for the last character of "aé", from 3 to 2 to 1.
    --at;
    while (at > 0 && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) --at;
    ++count;
  }
  return std::string(utf8.substr(at));
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0, end = utf8.size(), bad = 0;
  while (begin < end) {
    const std::size_t n = sequence_at(utf8, begin, bad);
    // An invalid byte is no space, so trimming stops there and keeps it.
    if (n == 0 || !is_space(decode(utf8, begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = sequence_at(utf8, start, bad);
    // The sequence must fill the whole gap. In 20 80 the walk back stops at the 20, whose length
    // is 1 and not 2, so the stray 80 stays.
    if (n != end - start || !is_space(decode(utf8, start, n))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view utf8) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos, bad = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = sequence_at(utf8, i, bad);
    const bool space = n != 0 && is_space(decode(utf8, i, n));
    // Invalid bytes belong to the word around them.
    if (n == 0) n = bad;
    if (space && start != std::string_view::npos) {
      words.push_back(utf8.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(utf8.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A final line feed starts no extra line: "a\r\n\nb\n" gives "a", "" and "b", and empty text gives
// none.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes: close them, add it in double quotes,
    // reopen. it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
  };
  // An empty word must be quoted, or the shell would drop the argument.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  return shell_quote(text);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view marker, std::string_view with) {
  // An empty marker matches everywhere, and the loop would never end.
  if (marker.empty()) return;
  // Searching resumes after the inserted text, so replacing "a" with "aa" ends.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size()))
    text.replace(at, marker.size(), with);
}

}  // namespace text
