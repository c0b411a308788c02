// What a page (or anything else on this machine) sends to vh-serve: the request head that opens a
// connection, then WebSocket frames. The first byte picks the reader; the rest is its input, read
// once whole and once in two pieces split where the second byte says.
// Reader: tests/tools/websocket.cpp
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "fuzz/support.h"
#include "tests/tools/websocket.h"

namespace {

constexpr std::size_t kMaxMessage = 4096;

// Every event until the reader wants more or the stream ends.
std::string events(websocket::Reader& reader, bool& ended) {
  std::string out;
  for (;;) {
    const auto e = reader.next();
    using Kind = websocket::Event::Kind;
    if (e.kind == Kind::None) return out;
    if (e.kind == Kind::Text && (e.data.size() > kMaxMessage || !text::is_utf8(e.data))) std::abort();
    if ((e.kind == Kind::Ping || e.kind == Kind::Pong) && e.data.size() > 125) std::abort();
    out += std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.code) + ":" + e.data + "\n";
    if (e.kind == Kind::Close || e.kind == Kind::Fail) {
      // An ended stream stays ended.
      if (reader.next().kind != e.kind) std::abort();
      ended = true;
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes = fuzz_support::as_text(data + 2, size - 2);
  if (data[0] & 1) {
    const auto read = websocket::read_head(bytes);
    if (read.kind == websocket::HeadRead::Kind::Done) {
      if (read.head.size > bytes.size() || read.head.size > websocket::kMaxHead) std::abort();
      if (read.head.target.empty() || read.head.target.front() != '/') std::abort();
    }
    // More bytes after a whole head never change it.
    if (read.kind == websocket::HeadRead::Kind::Done) {
      const auto again = websocket::read_head(std::string(bytes) + "GET / HTTP/1.1\r\n\r\n");
      if (again.kind != read.kind || again.head.size != read.head.size || again.head.headers != read.head.headers)
        std::abort();
    }
    return 0;
  }
  bool ended = false;
  websocket::Reader whole(kMaxMessage);
  whole.append(bytes);
  const std::string all = events(whole, ended);
  // Split anywhere, the same events come (the first piece's, then the rest's).
  const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  websocket::Reader split(kMaxMessage);
  split.append(bytes.substr(0, cut));
  ended = false;
  std::string pieces = events(split, ended);
  if (!ended) {
    split.append(bytes.substr(cut));
    pieces += events(split, ended);
  }
  if (pieces != all) std::abort();
  return 0;
}
