#pragma once
// Text helpers: UTF-8 decoding, cutting by characters, white space and ASCII case.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// One Unicode scalar value and the number of bytes that encode it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
// The character that begins at byte `at`, or nullopt when no valid UTF-8 sequence begins there.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at);

bool is_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view utf8);
// The first `max_chars` characters of valid UTF-8, never splitting a character.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);
// How much of an outside value a message repeats.
inline constexpr std::size_t kExcerptChars = 200;
// Any bytes as UTF-8 (invalid sequences replaced), cut to their first `max_chars` characters with
// "…" in place of the rest, control characters replaced (tab, line feed and carriage return by a
// space, the others by U+FFFD): how a message repeats a value that came from outside, so that a
// garbage reply can neither flood a message nor put terminal controls into it.
std::string excerpt(std::string_view bytes, std::size_t max_chars = kExcerptChars);
// excerpt() with every span that holds a text of `withheld` (empty ones ignored), or any run of
// kWithheldRun characters of one, put as kWithheld first, spans that overlap as one: a peer that
// echoes a secret of ours, whole or in part, never gets a run of it into a message. A span is
// found in the bytes as they are and in every reading of the escapes a peer may write (JSON
// string escapes such as "\u002e", "\/" or a surrogate pair, "%2E", "&#46;", "&#x2e;", and an
// escape of an escape), each compared with its characters folded as NFKC_Casefold folds them:
// case and compatibility forms ("．" is ".") set aside, characters that draw nothing (direction
// marks, zero-width spaces, a soft hyphen) taken out. So no decoding of the message gives a secret
// back, however the peer wrote it, and a page that drops invisible characters finds none to join.
// Only what the message shows is read, with the margin past it that a secret written as a server
// or a library writes it may cross, and more only while withheld spans shorten what is shown, up
// to a few times as much: a text still not read to its end there ends with "…" where it was read.
// A refusal of megabytes costs about what a plain excerpt of it costs.
inline constexpr std::string_view kWithheld = "[withheld]";
inline constexpr std::size_t kWithheldRun = 16;
std::string excerpt_withholding(std::string_view bytes, std::span<const std::string> withheld,
                                std::size_t max_chars = kExcerptChars);
// The first `max_chars` characters of valid UTF-8 with control characters replaced as excerpt()
// replaces them, and no "…": a peer's refusal cut where its protocol says.
std::string refusal_cut(std::string_view utf8, std::size_t max_chars);
// refusal_cut() with the texts of `withheld` withheld as excerpt_withholding() withholds them.
std::string refusal_withholding(std::string_view utf8, std::span<const std::string> withheld, std::size_t max_chars);
// excerpt() with control characters kept: for a value that is then quoted with escapes.
std::string shortened(std::string_view bytes, std::size_t max_chars = kExcerptChars);
// The last `max_chars` characters of valid UTF-8, never splitting a character.
std::string last_chars(std::string_view utf8, std::size_t max_chars);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view utf8);
// The lines of `text`, split at LF with one CR before it dropped; a final LF ends the last line
// and starts no empty one.
std::vector<std::string_view> lines(std::string_view text);
// The words of valid UTF-8 text separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view utf8);
// A-Z to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// A SHA-256 digest written as 64 hexadecimal digits, in either case or in lower case only.
bool is_hex_digest(std::string_view text);
bool is_lower_hex_digest(std::string_view text);

// `text` as one single-quoted shell word: 'it'"'"'s'.
std::string shell_quote(std::string_view text);
// `text` as XML character data or attribute text: "&", "<", ">", '"' and "'" become entity
// references, so that a value can never close or open an element.
std::string xml_escape(std::string_view text);
// Replaces every `marker` in `text` with `with`, left to right, never looking again inside what it
// put in. An empty marker marks nothing: the text stays as it is.
void replace_all(std::string& text, std::string_view marker, std::string_view with);

// `text` as it is when the shell takes it as one plain word (letters, digits and "/._-+:,@%="),
// else shell_quote(text).
std::string shell_word(std::string_view text);

}  // namespace text
