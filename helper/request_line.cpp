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
// The four hex digits after "\u" at `p`; -1 when they are not there.
int code_unit(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = ascii::hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A string's text between its quotes, as read by scan_string: valid, escapes still in place.
struct RawString {
  std::string_view text;
  bool escaped = false;
};

// The text of a valid raw string with its escapes decoded.
std::string decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char kind = raw[++i];
    switch (kind) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto code = static_cast<std::uint32_t>(code_unit(raw.data() + i + 1, raw.data() + raw.size()));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {  // the low half follows as "\uXXXX"
          const auto low = static_cast<std::uint32_t>(code_unit(raw.data() + i + 3, raw.data() + raw.size()));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, code);
        break;
      }
      default: out += kind;  // '"', '\\' and '/'
    }
  }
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
  void skip_space() {
    const char* p = p_;
    while (p != end_ && is_space(*p)) ++p;
    p_ = p;
  }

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
      const bool is_cmd = depth == 0 && (key->escaped ? decode(key->text) == "cmd" : key->text == "cmd");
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
        if (!escape()) return std::nullopt;
      } else if (!utf8_sequence()) {
        return std::nullopt;
      }
    }
  }

  // At a backslash.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': p_ += 2; return true;
      case 'u': break;
      default: return false;
    }
    const int code = code_unit(p_ + 2, end_);
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    p_ += 6;
    if (code < 0xD800 || code > 0xDBFF) return true;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    const int low = code_unit(p_ + 2, end_);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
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

}  // namespace

std::optional<std::string_view> request_command(std::string_view line, std::string& storage) {
  ObjectReader reader(line);
  if (!reader.run() || !reader.cmd()) return std::nullopt;
  const RawString& cmd = *reader.cmd();
  if (!cmd.escaped) return cmd.text;
  storage = decode(cmd.text);
  return storage;
}

}  // namespace helper
