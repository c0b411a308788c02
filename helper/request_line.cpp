#include "helper/request_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "common/ascii.h"
#include "common/json.h"
#include "common/text.h"

namespace helper {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past JSON's white space from `p` on. Most requests have none: one look at a byte above the space
// settles that.
const char* past_space(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_space(*p)) ++p;
  return p;
}

// The bytes that end a run of plain bytes in a string: the quote, the backslash, control
// characters, and the bytes of characters beyond ASCII, which are looked at more closely.
constexpr auto kStringStops = [] {
  std::array<bool, 256> stops{};
  for (std::size_t c = 0; c < 0x20; ++c) stops[c] = true;
  for (std::size_t c = 0x80; c < stops.size(); ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// Each byte's value as a hexadecimal digit; -1 for a byte that is none.
constexpr auto kHexDigits = [] {
  std::array<std::int8_t, 256> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    values[c] = static_cast<std::int8_t>(ascii::hex_value(static_cast<char>(c)));
  }
  return values;
}();

// The four hex digits after "\u" at `p`; -1 when they are not there.
[[gnu::always_inline]] inline int code_unit(const char* p, const char* end) {
  if (end - p < 4) return -1;
  const auto digit = [&](int i) { return static_cast<int>(kHexDigits[static_cast<unsigned char>(p[i])]); };
  const int a = digit(0), b = digit(1), c = digit(2), d = digit(3);
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// Past the escape whose backslash is at `p`: one of JSON's own, a "\u" surrogate only in a proper
// pair. Null when it is not one.
const char* escape_end(const char* p, const char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return p + 2;
    case 'u': break;
    default: return nullptr;
  }
  const int code = code_unit(p + 2, end);
  if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return nullptr;
  p += 6;
  if (code < 0xD800 || code > 0xDBFF) return p;
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
  const int low = code_unit(p + 2, end);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  return p + 6;
}

// Writes `code` as UTF-8 at `out`; answers the end of what it wrote.
char* put_utf8(char* out, std::uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// A string's text between its quotes: valid, escapes still in place.
struct RawString {
  std::string_view text;
  bool escaped = false;
};

// The text of a valid raw string with its escapes decoded, into `out`. What an escape stands for
// is never longer than the escape, so the text fits in the raw string's length.
void decode(std::string_view raw, std::string& out) {
  out.resize_and_overwrite(raw.size(), [raw](char* const first, std::size_t) {
    char* o = first;
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p != end) {
      if (*p != '\\') {
        *o++ = *p++;
        continue;
      }
      const char kind = p[1];
      p += 2;
      switch (kind) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
          auto code = static_cast<std::uint32_t>(code_unit(p, end));
          p += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {  // the low half follows as "\uXXXX"
            const auto low = static_cast<std::uint32_t>(code_unit(p + 2, end));
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
          o = put_utf8(o, code);
          break;
        }
        default: *o++ = kind;  // '"', '\\' and '/'
      }
    }
    return static_cast<std::size_t>(o - first);
  });
}

std::string decoded(std::string_view raw) {
  std::string out;
  decode(raw, out);
  return out;
}

// The quick reading of the requests a host writes: one object of texts, whole numbers, true,
// false and null, whose names are plain and whose texts hold printable ASCII and escapes. Any
// other line (a nested value, another number, other bytes, an escaped name, anything wrong) is
// left to ObjectReader: what this reading takes, that one takes too, finding the same "cmd".
struct FlatReading {
  bool sure = false;  // the line is such an object
  // Its last "cmd", when that is a text.
  const char* cmd = nullptr;
  std::size_t cmd_size = 0;
  bool cmd_escaped = false;
};

// Past the text whose opening quote is at `p`, `escaped` telling whether it holds escapes; null
// for a text that holds other bytes than printable ASCII, or is no whole text.
const char* flat_text(const char* p, const char* end, bool& escaped) {
  escaped = false;
  for (++p;;) {
    while (p != end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || !(p = escape_end(p, end))) return nullptr;
    escaped = true;
  }
}

// Past the value at `p` when it is true, false, null or an integer of at most 18 digits (which no
// reader takes for too large); null for any other.
const char* flat_scalar(const char* p, const char* end) {
  const auto word = [&](std::string_view w) -> const char* {
    return static_cast<std::size_t>(end - p) >= w.size() && std::string_view(p, w.size()) == w ? p + w.size() : nullptr;
  };
  switch (*p) {
    case 't': return word("true");
    case 'f': return word("false");
    case 'n': return word("null");
    case '-': ++p; break;
    default: break;
  }
  const char* const digits = p;
  if (p != end && *p == '0') {
    ++p;
  } else {
    while (p != end && ascii::digit(*p)) ++p;
    if (p == digits || p - digits > 18) return nullptr;
  }
  if (p != end && (ascii::digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return nullptr;
  return p;
}

FlatReading read_flat(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  if (end - p >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF') p += 3;  // a byte order mark
  p = past_space(p, end);
  if (p == end || *p != '{') return {};
  p = past_space(p + 1, end);
  FlatReading out;
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return {};
      const char* const name = p + 1;
      bool escaped = false;
      if (!(p = flat_text(p, end, escaped)) || escaped) return {};
      const bool cmd = p - name == 4 && name[0] == 'c' && name[1] == 'm' && name[2] == 'd';
      p = past_space(p, end);
      if (p == end || *p != ':') return {};
      p = past_space(p + 1, end);
      if (p == end) return {};
      if (*p == '"') {
        const char* const value = p + 1;
        if (!(p = flat_text(p, end, escaped))) return {};
        if (cmd) {
          out.cmd = value;
          out.cmd_size = static_cast<std::size_t>(p - 1 - value);
          out.cmd_escaped = escaped;
        }
      } else {
        if (!(p = flat_scalar(p, end))) return {};
        if (cmd) out.cmd = nullptr;
      }
      p = past_space(p, end);
      if (p == end) return {};
      const char c = *p++;
      if (c == '}') break;
      if (c != ',') return {};
      p = past_space(p, end);
    }
  }
  p = past_space(p, end);
  // The tree reader takes a NUL byte for the end of its input.
  if (p != end && *p != '\0') return {};
  out.sure = true;
  return out;
}

// Reads the one JSON value of a line by the tree reader's rules, remembering the top-level "cmd".
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool run() {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(kByteOrderMark)) p_ += 3;
    skip_space();
    if (p_ == end_ || *p_ != '{' || !object(0)) return false;
    skip_space();
    // The tree reader takes a NUL byte for the end of its input.
    return p_ == end_ || *p_ == '\0';
  }

  // The last top-level "cmd" when it was a string.
  const std::optional<RawString>& cmd() const { return cmd_; }

 private:
  void skip_space() { p_ = past_space(p_, end_); }

  bool next_is(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // `depth` containers are open around this value.
  bool value(int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return scan_string().has_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth >= json_text::kMaxDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      const auto key = scan_string();
      if (!key || !next_is(':')) return false;
      const bool is_cmd = depth == 0 && (key->escaped ? decoded(key->text) == "cmd" : key->text == "cmd");
      if (is_cmd) {
        skip_space();
        if (p_ != end_ && *p_ == '"') {
          cmd_ = scan_string();
          if (!cmd_) return false;
        } else {
          cmd_.reset();
          if (!value(depth + 1)) return false;
        }
      } else if (!value(depth + 1)) {
        return false;
      }
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(int depth) {
    if (depth >= json_text::kMaxDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // At the opening quote. Control characters must be escaped, escapes must be JSON's own (a
  // "\u" surrogate in a proper pair), and other bytes must be UTF-8 without overlong forms or
  // surrogates. A string of plain bytes, as names and most values are, is read here in one loop.
  std::optional<RawString> scan_string() {
    const char* const start = p_ + 1;
    const char* p = start;
    while (p != end_ && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
    if (p != end_ && *p == '"') {
      p_ = p + 1;
      return RawString{std::string_view(start, static_cast<std::size_t>(p - start)), false};
    }
    p_ = p;
    return scan_rest(start);
  }

  // The rest of a string that began at `start`, from a byte that needs a closer look.
  [[gnu::noinline]] std::optional<RawString> scan_rest(const char* start) {
    bool escaped = false;
    for (;;) {
      const char* p = p_;  // a local the loop keeps in a register
      while (p != end_ && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
      p_ = p;
      if (p_ == end_) return std::nullopt;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        RawString raw{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
        ++p_;
        return raw;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        escaped = true;
        p_ = escape_end(p_, end_);
        if (!p_) return std::nullopt;
      } else if (!utf8_sequence()) {
        return std::nullopt;
      }
    }
  }

  // At a byte of 0x80 or more.
  bool utf8_sequence() {
    const auto decoded = text::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (!decoded) return false;
    p_ += decoded->length;
    return true;
  }

  // JSON's number form. The tree reader also refuses a number too large for a double (a float,
  // or an integer beyond 64 bits, that rounds to infinity).
  bool number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !ascii::digit(*p_)) return false;
    // The decimal exponent of the first significant digit, when there is one.
    std::int64_t leading = 0;
    bool significant = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      significant = true;
      while (p_ != end_ && ascii::digit(*p_)) {
        ++p_;
        ++leading;
      }
      --leading;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !ascii::digit(*p_)) return false;
      for (std::int64_t place = -1; p_ != end_ && ascii::digit(*p_); ++p_, --place) {
        if (!significant && *p_ != '0') {
          significant = true;
          leading = place;
        }
      }
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !ascii::digit(*p_)) return false;
      for (; p_ != end_ && ascii::digit(*p_); ++p_) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      }
      if (negative) exponent = -exponent;
    }
    if (!significant) return true;
    // Below 10^308 every number is finite, from 10^309 up none is; between, the conversion says.
    const std::int64_t magnitude = leading + exponent;
    if (magnitude != 308) return magnitude < 308;
    double converted;
    const auto [at, error] = std::from_chars(start, p_, converted);
    return at == p_ && error == std::errc();
  }

  const char* p_;
  const char* end_;
  std::optional<RawString> cmd_;
};

std::string_view command_text(std::string_view raw, bool escaped, std::string& storage) {
  if (!escaped) return raw;
  decode(raw, storage);
  return storage;
}

}  // namespace

std::optional<std::string_view> request_command(std::string_view line, std::string& storage) {
  // The requests a host writes are read quickly; only other lines need the whole reader.
  if (const FlatReading flat = read_flat(line); flat.sure) {
    if (!flat.cmd) return std::nullopt;
    return command_text(std::string_view(flat.cmd, flat.cmd_size), flat.cmd_escaped, storage);
  }
  ObjectReader reader(line);
  if (!reader.run() || !reader.cmd()) return std::nullopt;
  return command_text(reader.cmd()->text, reader.cmd()->escaped, storage);
}

}  // namespace helper
