/*
 * Parses a client's opening HTTP request, computes the handshake reply key, builds unmasked server
 * frames and turns the client's byte stream into events. The free functions keep no state, while
 * Reader carries unread bytes, a half-joined message and its final event from call to call. Bytes
 * go in through append, and next consumes whole frames until it has an event to return. One append
 * may complete several frames, so next must be called until it returns None.
 */
#include "tests/tools/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/text.h"

namespace websocket {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A code a peer may put in its close frame: those defined for the protocol's own use, and the
// ranges left to libraries and applications. 1005, 1006 and 1015 stand for a missing or broken
// close and never travel; the rest below 3000 is reserved.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

HeadRead read_head(std::string_view bytes) {
  HeadRead out;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // With no blank line in the first kMaxHead bytes, a head that ends later must exceed the
    // limit, so waiting for more is pointless.
    if (bytes.size() >= kMaxHead) return {HeadRead::Kind::Bad, {}, "request head too large"};
    return out;
  }
  if (end + 4 > kMaxHead) return {HeadRead::Kind::Bad, {}, "request head too large"};
  // Keeps the last line's own CRLF but drops the blank line, so each search for a line end below
  // succeeds and the header loop stops exactly at empty.
  std::string_view rest = bytes.substr(0, end + 2);
  auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);

  const auto first = request_line.find(' ');
  // Splitting at the first and last space leaves extra spaces inside the target: "GET /a b
  // HTTP/1.1" gives "/a b", which the target check rejects.
  const auto second = request_line.rfind(' ');
  if (first == std::string_view::npos || first == second) return {HeadRead::Kind::Bad, {}, "bad request line"};
  out.head.method = std::string(request_line.substr(0, first));
  out.head.target = std::string(request_line.substr(first + 1, second - first - 1));
  const auto version = request_line.substr(second + 1);
  if (out.head.method.empty() ||
      !std::ranges::all_of(out.head.method, [](unsigned char c) { return is_token_char(c); }))
    return {HeadRead::Kind::Bad, {}, "bad method"};
  if (out.head.target.empty() || out.head.target.front() != '/' ||
      out.head.target.find_first_of(" \t") != std::string::npos)
    return {HeadRead::Kind::Bad, {}, "bad target"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {HeadRead::Kind::Bad, {}, "bad version"};

  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {HeadRead::Kind::Bad, {}, "bad header line"};
    const auto name = line.substr(0, colon);
    // A space is not a token character, so "Host : x" and indented continuation lines containing a
    // colon are refused here.
    if (!std::ranges::all_of(name, [](unsigned char c) { return is_token_char(c); }))
      return {HeadRead::Kind::Bad, {}, "bad header name"};
    const auto value = trim(line.substr(colon + 1));
    if (std::ranges::any_of(value, [](unsigned char c) { return c < 0x20 && c != '\t'; }))
      return {HeadRead::Kind::Bad, {}, "bad header value"};
    out.head.headers.emplace(lower(name), std::string(value));
  }
  // Bytes of the input past this count are not part of the head and remain for the caller to
  // handle.
  out.head.size = end + 4;
  out.kind = HeadRead::Kind::Done;
  return out;
}

bool has_token(std::string_view value, std::string_view token) {
  const std::string wanted = lower(token);
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Whole trimmed items are compared, so "keep-alive, Upgrade" holds "upgrade" but "upgraded"
    // does not. Without a comma, substr takes the whole rest.
    if (lower(trim(value.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string accept_key(std::string_view client_key) {
  // The key is joined as the text received, not base64-decoded, with the fixed GUID the protocol
  // defines.
  const std::string joined = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters. The extra byte holds the NUL that
  // EVP_EncodeBlock writes but leaves out of its returned length.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(126);
    // Lengths go out high byte first: 300 becomes 126, 0x01, 0x2c.
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  }
  out.append(payload);
  return out;
}

std::string close_frame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  // The explicit length is needed because the two bytes have no terminator and either may be zero;
  // code 1000 is 0x03 0xe8.
  return frame(Opcode::Close, std::string_view(payload, 2));
}

Event Reader::fail(std::uint16_t code, std::string why) {
  // Storing the event makes the failure final: later calls to next return it without parsing more
  // bytes.
  ended_ = Event{Event::Kind::Fail, std::move(why), code};
  return *ended_;
}

// A whole text message: fragments may split a character, so only the joined message is judged.
Event Reader::text_message(std::string message) {
  if (!text::is_utf8(message)) return fail(kInvalidData, "text message not UTF-8");
  return Event{Event::Kind::Text, std::move(message)};
}

Event Reader::next() {
  if (ended_) return *ended_;
  for (;;) {
    const std::string_view bytes = std::string_view(buffer_).substr(offset_);
    // Each break for missing bytes leaves offset_ alone, so the next call parses the same frame
    // again from its first byte.
    if (bytes.size() < 2) break;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    const bool fin = (b0 & 0x80) != 0;
    if ((b0 & 0x70) != 0) return fail(kProtocolError, "reserved bits set");
    const auto opcode = static_cast<Opcode>(b0 & 0x0f);
    // A client must mask every frame.
    if ((b1 & 0x80) == 0) return fail(kProtocolError, "unmasked frame");
    std::uint64_t length = b1 & 0x7f;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() < header + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[header + i]);
      header += extra;
      if (extra == 8 && (length >> 63) != 0) return fail(kProtocolError, "length with the top bit set");
    }
    // Opcodes 8 to 15 have this bit set. Control frames may arrive between fragments, so they must
    // be whole and short, and they leave message_ untouched.
    const bool control = (static_cast<std::uint8_t>(opcode) & 0x08) != 0;
    if (control && (!fin || length > 125)) return fail(kProtocolError, "bad control frame");
    // Judged from the announced length, before waiting for the payload, so an oversized frame is
    // refused without being buffered. Fragments count together with what message_ already holds.
    if (length > max_message_ || (!control && message_.size() + length > max_message_))
      return fail(kTooBig, "message too large");
    // The 4 is the mask key: a short frame carrying "Hello" needs 2 + 4 + 5 = 11 bytes.
    if (bytes.size() < header + 4 + length) break;

    const std::string_view mask = bytes.substr(header, 4);
    // The payload must be a copy: it is unmasked in place, and the erase below invalidates the
    // views into buffer_.
    std::string payload(bytes.substr(header + 4, static_cast<std::size_t>(length)));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    offset_ += header + 4 + static_cast<std::size_t>(length);
    // Erasing only when everything is consumed or the used prefix passes 64 KiB avoids shifting
    // the remaining bytes after every small frame.
    if (offset_ == buffer_.size() || offset_ > 64 * 1024) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }

    switch (opcode) {
      case Opcode::Ping: return Event{Event::Kind::Ping, std::move(payload)};
      case Opcode::Pong: return Event{Event::Kind::Pong, std::move(payload)};
      case Opcode::Close: {
        // An empty payload is a valid close without a code, but a single byte cannot hold the
        // two-byte code.
        if (payload.size() == 1) return fail(kProtocolError, "close payload of one byte");
        if (payload.size() >= 2) {
          const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                       static_cast<std::uint8_t>(payload[1]));
          if (!valid_close_code(code)) return fail(kProtocolError, "invalid close code");
          if (!text::is_utf8(std::string_view(payload).substr(2))) return fail(kInvalidData, "close reason not UTF-8");
        }
        ended_ = Event{Event::Kind::Close, {}, kNormal};
        return *ended_;
      }
      // Failing on the first binary frame means a continuation can only ever extend a text
      // message.
      case Opcode::Binary: return fail(kUnsupported, "binary messages are not read");
      case Opcode::Text:
        if (in_message_) return fail(kProtocolError, "new message inside a fragmented one");
        if (fin) return text_message(std::move(payload));
        in_message_ = true;
        message_ = std::move(payload);
        continue;
      case Opcode::Continuation:
        if (!in_message_) return fail(kProtocolError, "continuation without a message");
        message_ += payload;
        if (!fin) continue;
        in_message_ = false;
        // The exchange empties message_, so the size check for the next message starts from zero.
        return text_message(std::exchange(message_, {}));
      default: return fail(kProtocolError, "unknown opcode");
    }
  }
  return Event{};
}

}  // namespace websocket
