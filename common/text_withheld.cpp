// Withholding our secrets from a peer's words: a source of its own, since it reads Unicode's
// properties through ICU, which programs that only cut excerpts (the helper) must not load.
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "common/text_internal.h"

namespace text {
namespace {

constexpr auto npos = std::string_view::npos;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The value of the four hexadecimal digits at `at`, if four are there.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(s[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

struct Escape {
  char32_t code_point;
  std::size_t length;
};

// The JSON string escape that begins at `at`, as a JSON reader (the page's among them) decodes
// it: "\n", "\/", "\u002e", a surrogate pair. A lone surrogate stands for no character.
std::optional<Escape> json_escape_at(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return std::nullopt;
  switch (s[at + 1]) {
    case '"': return Escape{U'"', 2};
    case '\\': return Escape{U'\\', 2};
    case '/': return Escape{U'/', 2};
    case 'b': return Escape{U'\b', 2};
    case 'f': return Escape{U'\f', 2};
    case 'n': return Escape{U'\n', 2};
    case 'r': return Escape{U'\r', 2};
    case 't': return Escape{U'\t', 2};
    case 'u': break;
    default: return std::nullopt;
  }
  const auto unit = hex4(s, at + 2);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
  if (*unit < 0xD800 || *unit > 0xDBFF) return Escape{*unit, 6};
  if (at + 8 > s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return std::nullopt;
  const auto low = hex4(s, at + 8);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return Escape{0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 12};
}

// "%2E": a URL's percent-encoding of an ASCII character.
std::optional<Escape> percent_escape_at(std::string_view s, std::size_t at) {
  if (at + 2 >= s.size()) return std::nullopt;
  const int high = hex_digit(s[at + 1]), low = hex_digit(s[at + 2]);
  if (high < 0 || high > 7 || low < 0) return std::nullopt;
  return Escape{static_cast<char32_t>(high * 16 + low), 3};
}

// "&#46;", "&#x2E;": an HTML character reference by number, its ";" optional as browsers read it.
std::optional<Escape> reference_at(std::string_view s, std::size_t at) {
  if (at + 2 >= s.size() || s[at + 1] != '#') return std::nullopt;
  const bool hex = s[at + 2] == 'x' || s[at + 2] == 'X';
  std::size_t i = at + (hex ? 3 : 2);
  const std::size_t digits_at = i;
  char32_t value = 0;
  for (; i < s.size(); ++i) {
    const int digit = hex ? hex_digit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (digit < 0) break;
    value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
  }
  if (i == digits_at || value == 0 || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  if (i < s.size() && s[i] == ';') ++i;
  return Escape{value, i - at};
}

// The escape of any kind a peer may write that begins at `at`. Each stands for a character in
// fewer bytes than it takes, so every decoding shortens the text.
std::optional<Escape> escape_at(std::string_view s, std::size_t at) {
  switch (s[at]) {
    case '\\': return json_escape_at(s, at);
    case '%': return percent_escape_at(s, at);
    case '&': return reference_at(s, at);
    default: return std::nullopt;
  }
}

// A reading of the original text: its bytes, each with the piece of the original it was read
// from, [begin, end).
struct Reading {
  std::string bytes;
  std::vector<std::size_t> begin, end;

  void add(char byte, std::size_t from, std::size_t to) {
    bytes += byte;
    begin.push_back(from);
    end.push_back(to);
  }
  // The bytes of `text`, all read from one piece.
  void add(std::string_view text, std::size_t from, std::size_t to) {
    for (const char byte : text) add(byte, from, to);
  }
};

Reading as_it_is(std::string_view bytes) {
  Reading reading;
  reading.bytes = bytes;
  reading.begin.resize(bytes.size());
  reading.end.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    reading.begin[i] = i;
    reading.end[i] = i + 1;
  }
  return reading;
}

// `in` read once more with every escape decoded; false when there was none to decode.
bool read_escapes(const Reading& in, Reading& out) {
  out = Reading();
  bool decoded = false;
  std::string character;
  for (std::size_t at = 0; at < in.bytes.size();) {
    const auto escape = escape_at(in.bytes, at);
    if (!escape) {
      out.add(in.bytes[at], in.begin[at], in.end[at]);
      ++at;
      continue;
    }
    decoded = true;
    character.clear();
    append_utf8(character, escape->code_point);
    out.add(character, in.begin[at], in.end[at + escape->length - 1]);
    at += escape->length;
  }
  return decoded;
}

// A character beyond ASCII as the comparison sees it: its compatibility form folded to lower case
// (a fullwidth "．" is ".", "Ａ" is "a"), and nothing for a character that draws nothing (direction
// marks, zero-width spaces and joiners, a soft hyphen): NFKC_Casefold, which drops those too.
std::string folded(char32_t c) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
  UChar source[2];
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
  UChar result[32];
  const int32_t units = U_SUCCESS(status) ? unorm2_normalize(fold, source, length, result, 32, &status) : 0;
  if (error || U_FAILURE(status)) {
    append_utf8(out, c);
    return out;
  }
  char utf8[4 * 32];
  int32_t bytes = 0;
  u_strToUTF8(utf8, sizeof utf8, &bytes, result, units, &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return out;
  }
  out.assign(utf8, static_cast<std::size_t>(bytes));
  return out;
}

// `in` as the comparison reads it: each character folded (ASCII letters to lower case), invalid
// bytes as they are.
Reading fold(const Reading& in) {
  Reading out;
  out.bytes.reserve(in.bytes.size());
  out.begin.reserve(in.bytes.size());
  out.end.reserve(in.bytes.size());
  for (std::size_t at = 0; at < in.bytes.size();) {
    if (const char c = in.bytes[at]; static_cast<unsigned char>(c) < 0x80) {
      out.add(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c, in.begin[at], in.end[at]);
      ++at;
      continue;
    }
    const auto decoded = decode_at(in.bytes, at);
    const std::size_t length = decoded ? decoded->length : 1;
    const std::size_t from = in.begin[at], to = in.end[at + length - 1];
    if (decoded) {
      out.add(folded(decoded->code_point), from, to);
    } else {
      out.add(in.bytes[at], from, to);
    }
    at += length;
  }
  return out;
}

// The secrets as the comparison reads them: the short ones whole, and every run of kWithheldRun
// bytes of the others.
class Secrets {
 public:
  explicit Secrets(std::span<const std::string> withheld) {
    for (const auto& secret : withheld) {
      if (secret.empty()) continue;
      std::string& text = folded_.emplace_back(fold(as_it_is(secret)).bytes);
      if (text.empty()) continue;
      if (text.size() < kWithheldRun) {
        whole_.push_back(text);
        continue;
      }
      for (std::size_t at = 0; at + kWithheldRun <= text.size(); ++at) {
        const std::string_view run = std::string_view(text).substr(at, kWithheldRun);
        runs_.insert(run);
        heads_.set(head(run));
      }
    }
  }
  bool empty() const { return whole_.empty() && runs_.empty(); }

  // Where a secret or a run of one stands in `reading`, as spans of the original.
  void find(const Reading& reading, std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
    const std::string_view bytes = reading.bytes;
    const auto found = [&](std::size_t at, std::size_t length) {
      spans.emplace_back(reading.begin[at], reading.end[at + length - 1]);
    };
    for (const std::string_view secret : whole_)
      for (auto at = bytes.find(secret); at != npos; at = bytes.find(secret, at + 1)) found(at, secret.size());
    if (runs_.empty()) return;
    for (std::size_t at = 0; at + kWithheldRun <= bytes.size(); ++at) {
      const std::string_view run = bytes.substr(at, kWithheldRun);
      if (heads_.test(head(run)) && runs_.contains(run)) found(at, kWithheldRun);
    }
  }

 private:
  // A few bits of a run's first eight bytes: nearly every place in a text is passed over on them,
  // without hashing its whole run.
  static std::size_t head(std::string_view run) {
    std::uint64_t word = 0;
    std::memcpy(&word, run.data(), sizeof word);
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15u) >> 52);
  }

  std::deque<std::string> folded_;  // never moves: the views below point into it
  std::vector<std::string_view> whole_;
  std::unordered_set<std::string_view> runs_;
  std::bitset<4096> heads_;
};

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of the original

// How many times over escapes are read: far deeper than anyone reads a message (the page decodes a
// body once, a body may hold a JSON text as a string), and few enough that a chain in which each
// decoding makes just one new escape ("\u005cu005cu005c…") costs a few passes over the text, not
// one pass per link.
constexpr int kReadings = 8;

// The spans of `bytes` that hold a secret or a run of one in any of its readings: the bytes as
// they are, and with their escapes decoded, again while any is left (an escape of an escape is read
// through too), up to kReadings times, each reading folded.
std::vector<Span> withheld_spans(std::string_view bytes, const Secrets& secrets) {
  std::vector<Span> spans;
  if (secrets.empty()) return spans;
  Reading reading = as_it_is(bytes), next;
  for (int read = 0; read < kReadings; ++read) {
    secrets.find(fold(reading), spans);
    if (reading.bytes.find_first_of("\\%&") == npos || !read_escapes(reading, next)) break;
    std::swap(reading, next);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

struct Kept {
  std::string bytes;
  bool more = false;  // something of the value was left out after `bytes`
};

// How many bytes of a peer's text a run of a secret may take for each byte of it, in the forms a
// server or a library writes it: a character escaped ("\u0041", "%41", "&#65;"), an escape of an
// escape ("\u005cu0041"), a character that draws nothing beside it. A run spread wider is a peer
// disguising a secret it already holds, which gains it nothing.
constexpr std::size_t kBytesPerRunByte = 32;
// How far past what a message shows the withholding reads, so that a secret astride the cut is
// found there as in the whole text.
constexpr std::size_t kMargin = kWithheldRun * kBytesPerRunByte;
// How much of a text the withholding reads at most, in multiples of what the message shows: a text
// that is nearly all secrets shows less, rather than be read to its end (a refusal may be megabytes).
constexpr std::size_t kReadFactor = 8;

// `bytes` with each withheld span put as kWithheld, as far as the first `limit` bytes of the
// result and one more: enough for a cut. Only what is shown is read, and the margin past it that a
// secret may cross; while spans put away more than their marker, more, up to kReadFactor times
// what is shown. A text still not read to the end there is shown up to where it was read.
Kept withholding(std::string_view bytes, std::span<const std::string> withheld, std::size_t limit) {
  const Secrets secrets(withheld);
  const std::size_t margin = secrets.empty() ? 0 : kMargin;
  const std::size_t most = (limit + 1) * kReadFactor + margin;
  std::size_t window = std::min(bytes.size(), limit + 1 + margin);
  for (;;) {
    const bool whole = window == bytes.size();
    // What may be shown: the window less the margin, never splitting a character.
    std::size_t shown = whole ? window : window - margin;
    while (!whole && shown > 0 && (static_cast<unsigned char>(bytes[shown]) & 0xC0) == 0x80) --shown;
    Kept kept;
    std::size_t at = 0;
    const auto copy_to = [&](std::size_t end) {
      const std::size_t room = limit + 1 - std::min(limit + 1, kept.bytes.size());
      const std::size_t take = std::min(end - at, room);
      kept.bytes.append(bytes.substr(at, take));
      at += take;
      return at == end;
    };
    for (const auto& [begin, end] : withheld_spans(bytes.substr(0, window), secrets)) {
      if (begin >= shown || !copy_to(begin) || kept.bytes.size() > limit) break;
      kept.bytes += kWithheld;
      at = end;
    }
    if (kept.bytes.size() <= limit && at < shown) copy_to(shown);
    if (kept.bytes.size() > limit || whole || window >= most) {
      kept.more = at < bytes.size();
      return kept;
    }
    window = std::min({bytes.size(), most, window * 2});
  }
}

}  // namespace

std::string excerpt_withholding(std::string_view bytes, std::span<const std::string> withheld, std::size_t max_chars) {
  const Kept kept = withholding(bytes, withheld, internal::excerpt_bytes(max_chars));
  return internal::excerpt_of(kept.bytes, kept.more, max_chars, true);
}

std::string refusal_withholding(std::string_view utf8, std::span<const std::string> withheld, std::size_t max_chars) {
  // The cut may split the last character kept; the characters shown never reach it.
  return refusal_cut(utf8_lossy(withholding(utf8, withheld, internal::excerpt_bytes(max_chars)).bytes), max_chars);
}

}  // namespace text
