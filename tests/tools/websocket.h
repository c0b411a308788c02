#pragma once
// The server side of a WebSocket (RFC 6455) as vh-serve needs it: the opening HTTP request, the
// handshake's accept key, and a reader of the client's frames (masked, text only, fragments
// joined, ping and close). Everything a page sends is outside input: the readers never trust a
// length, and every breach of the protocol ends in a close code.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace websocket {

// ---- The opening request -----------------------------------------------------------------

struct RequestHead {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps the first
  std::size_t size = 0;                        // bytes up to and including the blank line
};

struct HeadRead {
  enum class Kind { NeedMore, Done, Bad } kind = Kind::NeedMore;
  RequestHead head;  // for Done
  std::string why;   // for Bad
};

inline constexpr std::size_t kMaxHead = 16 * 1024;

// Reads an HTTP/1.1 request head from the start of `bytes`.
HeadRead read_head(std::string_view bytes);

// Whether the comma-separated header value holds `token`, in any case.
bool has_token(std::string_view value, std::string_view token);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

// ---- Frames ------------------------------------------------------------------------------

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the server sends.
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupported = 1003;
inline constexpr std::uint16_t kInvalidData = 1007;  // a text that is not UTF-8
inline constexpr std::uint16_t kTooBig = 1009;

// One unmasked frame from the server, FIN set.
std::string frame(Opcode opcode, std::string_view payload);
// A close frame with its code (and no reason).
std::string close_frame(std::uint16_t code);

// What the client said, one event at a time.
struct Event {
  enum class Kind {
    None,  // nothing complete yet
    Text,  // a whole text message
    Ping,  // answer with a pong carrying `data`
    Pong,
    Close,  // the client closes: echo `code` and end
    Fail,   // a protocol breach: close with `code` and end
  } kind = Kind::None;
  std::string data;
  std::uint16_t code = kNormal;
};

class Reader {
 public:
  explicit Reader(std::size_t max_message) : max_message_(max_message) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next event of what was appended so far. After Close or Fail it returns the same again.
  Event next();

 private:
  Event fail(std::uint16_t code, std::string why);
  Event text_message(std::string message);

  std::size_t max_message_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::string message_;  // a text message whose fragments are still coming
  bool in_message_ = false;
  std::optional<Event> ended_;  // the Close or Fail that ended the stream
};

}  // namespace websocket
