// vh-serve: its WebSocket readers on their own, then the tool as the browser tests use it, a
// separate process spoken to over a real socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/websocket.h"

namespace {

using websocket::Event;
using websocket::Opcode;

// A frame as a client sends it: masked, with the given FIN bit.
std::string client_frame(Opcode opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // FIN is the top bit and the opcode the low bits: a whole text frame starts with 0x81, the first
  // fragment of a text with 0x01.
  out += static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint64_t size = payload.size();
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // length, high byte first. A payload of 300 gives 126, then 0x01 0x2c. The 0x80 beside each is
  // the mask bit.
  if (size < 126) {
    out += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(mask, 4);
  // The four mask bytes repeat over the payload: "hi" goes out as 0x68 ^ 0x12 = 0x7a and 0x69 ^
  // 0x34 = 0x5d.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// Flattens an event to one string so that a case can list what it expects. A Fail keeps its code,
// but a Close drops its own, so the tables can't tell one accepted close code from another.
std::string describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::None: return "none";
    case Event::Kind::Text: return "text " + e.data;
    case Event::Kind::Ping: return "ping " + e.data;
    case Event::Kind::Pong: return "pong " + e.data;
    case Event::Kind::Close: return "close";
    case Event::Kind::Fail: return "fail " + std::to_string(e.code);
  }
  return "?";
}

// Every event the reader gives for `bytes`, up to the first None, Close or Fail.
std::vector<std::string> events_of(const std::string& bytes, std::size_t max_message = 1024,
                                   bool byte_by_byte = false) {
  websocket::Reader reader(max_message);
  std::vector<std::string> out;
  // Takes events until the reader needs more bytes (false) or the stream is over (true). Stopping
  // at Close or Fail matters: an ended reader goes on giving its end event and never None, so the
  // loop would not finish.
  const auto drain = [&] {
    for (;;) {
      const auto e = reader.next();
      if (e.kind == Event::Kind::None) return false;
      out.push_back(describe(e));
      if (e.kind == Event::Kind::Close || e.kind == Event::Kind::Fail) return true;
    }
  };
  // Draining after each single byte makes the reader stop at every possible split, inside headers,
  // lengths, masks and characters.
  if (byte_by_byte) {
    for (const char c : bytes) {
      reader.append(std::string_view(&c, 1));
      if (drain()) return out;
    }
    return out;
  }
  reader.append(bytes);
  drain();
  return out;
}

TEST(WebSocketReader, ReadsMaskedTextControlFramesAndFragments) {
  // Longer than 125 bytes, so client_frame has to use the 16-bit length.
  const std::string long_text(300, 'x');
  // The server's own frames carry no mask, and the reader must refuse such a frame from a client
  // with 1002.
  std::string unmasked = websocket::frame(Opcode::Text, "hi");
  // Each case gives the bytes, the events they must produce and, for the size cases, a limit of 10
  // in place of 1024. Close codes are two bytes, high byte first: \x03\xe8 is 1000. The limit
  // holds for the joined message, so fragments of 6 and 6 bytes fail together, and UTF-8 is
  // likewise judged across fragments. The last case claims 2^32 bytes and must fail on its header
  // alone. Strings with zero bytes need an explicit length, or they would end at the first one.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
    std::size_t max_message = 1024;
  } cases[] = {
      {"text", client_frame(Opcode::Text, "hi"), {"text hi"}},
      {"16-bit length", client_frame(Opcode::Text, long_text), {"text " + long_text}},
      {"fragments with a ping between",
       client_frame(Opcode::Text, "he", false) + client_frame(Opcode::Ping, "p") +
           client_frame(Opcode::Continuation, "llo"),
       {"ping p", "text hello"}},
      {"pong, then close",
       client_frame(Opcode::Pong, "") + client_frame(Opcode::Close, "\x03\xe8"),
       {"pong ", "close"}},
      {"half a frame", client_frame(Opcode::Text, "hello").substr(0, 5), {}},
      {"unmasked", unmasked, {"fail 1002"}},
      {"binary", client_frame(Opcode::Binary, "b"), {"fail 1003"}},
      {"continuation first", client_frame(Opcode::Continuation, "x"), {"fail 1002"}},
      {"text inside a fragmented text",
       client_frame(Opcode::Text, "a", false) + client_frame(Opcode::Text, "b"),
       {"fail 1002"}},
      {"long ping", client_frame(Opcode::Ping, std::string(126, 'p')), {"fail 1002"}},
      {"fragmented ping", client_frame(Opcode::Ping, "p", false), {"fail 1002"}},
      {"reserved bit", std::string("\xc1\x80\0\0\0\0", 6), {"fail 1002"}},
      {"unknown opcode", client_frame(static_cast<Opcode>(3), "x"), {"fail 1002"}},
      {"one-byte close", client_frame(Opcode::Close, "x"), {"fail 1002"}},
      {"close with a reason", client_frame(Opcode::Close, std::string("\x0f\xa0") + "bye"), {"close"}},  // 4000
      {"close code 0", client_frame(Opcode::Close, std::string("\0\0", 2)), {"fail 1002"}},
      {"close code 999", client_frame(Opcode::Close, "\x03\xe7"), {"fail 1002"}},
      {"close code 1005, which never travels", client_frame(Opcode::Close, "\x03\xed"), {"fail 1002"}},
      {"close code 2999, reserved", client_frame(Opcode::Close, "\x0b\xb7"), {"fail 1002"}},
      {"close reason not UTF-8", client_frame(Opcode::Close, "\x03\xe8\xff"), {"fail 1007"}},
      {"text not UTF-8", client_frame(Opcode::Text, "ok\xc3"), {"fail 1007"}},
      {"a surrogate in text", client_frame(Opcode::Text, "\xed\xa0\x80"), {"fail 1007"}},
      {"a character split between fragments",
       client_frame(Opcode::Text, "caf\xc3", false) + client_frame(Opcode::Continuation, "\xa9"),
       {"text caf\xc3\xa9"}},
      {"fragments that join into no character",
       client_frame(Opcode::Text, "caf\xc3", false) + client_frame(Opcode::Continuation, "e"),
       {"fail 1007"}},
      {"too large", client_frame(Opcode::Text, std::string(11, 'x')), {"fail 1009"}, 10},
      {"too large in fragments",
       client_frame(Opcode::Text, "123456", false) + client_frame(Opcode::Continuation, "789012"),
       {"fail 1009"},
       10},
      {"64-bit length with the top bit", std::string("\x81\xff\x80\0\0\0\0\0\0\0", 10), {"fail 1002"}},
      {"a claimed length beyond the limit fails before its bytes come",
       std::string("\x81\xff\0\0\0\x01\0\0\0\0", 10),
       {"fail 1009"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events_of(c.bytes, c.max_message), c.events) << c.name;
    // The same list is expected however the bytes are cut up, so a failure here alone points to
    // how the reader keeps partial input.
    EXPECT_EQ(events_of(c.bytes, c.max_message, true), c.events) << c.name << " (byte by byte)";
  }
}

TEST(WebSocketReader, AnEndedStreamStaysEnded) {
  websocket::Reader reader(1024);
  // Both frames arrive in one append, so the text is already buffered when the close is read; it
  // must still never come out.
  reader.append(client_frame(Opcode::Close, "") + client_frame(Opcode::Text, "after"));
  EXPECT_EQ(reader.next().kind, Event::Kind::Close);
  EXPECT_EQ(reader.next().kind, Event::Kind::Close);
}

TEST(WebSocketHandshake, AcceptKeyAndRequestHead) {
  // The worked example of the protocol's definition.
  EXPECT_EQ(websocket::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // The head is followed by "rest", which must not count towards its size: a caller uses that size
  // to find where the frames begin. Header names are lowercased, values trimmed, and of two Host
  // lines the first is kept.
  const auto good =
      websocket::read_head("GET /x?y HTTP/1.1\r\nHost: a:1\r\nUpgrade:  WebSocket \r\nHOST: b\r\n\r\nrest");
  ASSERT_EQ(good.kind, websocket::HeadRead::Kind::Done) << good.why;
  EXPECT_EQ(good.head.method, "GET");
  EXPECT_EQ(good.head.target, "/x?y");
  EXPECT_EQ(good.head.headers.at("host"), "a:1");
  EXPECT_EQ(good.head.headers.at("upgrade"), "WebSocket");
  EXPECT_EQ(good.head.size,
            std::string("GET /x?y HTTP/1.1\r\nHost: a:1\r\nUpgrade:  WebSocket \r\nHOST: b\r\n\r\n").size());
  // A token matches whole and without regard to case, so "upgraded" doesn't pass for "upgrade".
  EXPECT_TRUE(websocket::has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(websocket::has_token("upgraded", "upgrade"));

  // A head without its blank line asks for more bytes, but only up to kMaxHead: the last case has
  // no end either and is Bad because of its size, which bounds what a server has to buffer.
  const struct {
    std::string bytes;
    websocket::HeadRead::Kind kind;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a", websocket::HeadRead::Kind::NeedMore},
      {"GET / HTTP/2\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"GET x HTTP/1.1\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"G(T / HTTP/1.1\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"GET /\r\n\r\n", websocket::HeadRead::Kind::Bad},
      {"GET / HTTP/1.1\r\nX: " + std::string(websocket::kMaxHead, 'x'), websocket::HeadRead::Kind::Bad},
  };
  // The name is cut to 40 characters because the last case is longer than kMaxHead.
  for (const auto& c : cases) EXPECT_EQ(websocket::read_head(c.bytes).kind, c.kind) << c.bytes.substr(0, 40);
}

// ---- The tool ------------------------------------------------------------------------------

// vh-serve as a child with a pipe on each of standard input and output.
class Served {
 public:
  explicit Served(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec matters for the ends the child does not use. If it kept the write end of its
    // own standard input, it would never see end of file when the test closes its side. The copies
    // made by dup2 lose the flag and survive the exec.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // execv wants mutable pointers with a null at the end; they point into the child's own copy
      // of `args`. Should the exec fail, the child leaves through _exit, so it never runs on into
      // the test program.
      std::vector<char*> argv{const_cast<char*>(VH_SERVE_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VH_SERVE_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    const std::string line = next_line();
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (line.starts_with(prefix)) port_ = std::stoi(line.substr(prefix.size()));
  }
  // Ends a child that a test left running, for instance after a failed ASSERT. Once `status_` is
  // set the child has been reaped, and its pid may belong to another process, so it must not be
  // signalled.
  ~Served() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The next line of its standard output; empty once it ended.
  std::string next_line() {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe and lost
    // to the next call.
    std::string line;
    char c = 0;
    while (::read(stdout_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Closes its standard input and waits for it to end.
  int close_input_and_wait() {
    // The input has to be closed before the wait: end of file is what tells the tool to finish,
    // and waiting first would block both sides.
    stdin_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    // A child killed by a signal has no exit status; -1 keeps that from passing as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  // The test's ends of the pipes: the one that writes to the child's input and the one that reads
  // its output.
  fd::Owned stdin_, stdout_;
  std::optional<int> status_;
};

fd::Owned connect_to(int port) {
  fd::Owned s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A failed connect is only recorded; the socket is still returned, and the first send on it then
  // fails too.
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

void send_all(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
    // closed connection into an error instead of a SIGPIPE that would kill the whole test run.
    const auto sent = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // ASSERT leaves this function only; the caller carries on with its next step.
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything until the server closes the connection.
std::string read_to_end(int s) {
  std::string out;
  char buffer[4096];
  for (;;) {
    // Blocks while the connection stays open, so this suits only requests after which the server
    // closes. An error ends the reading like a close does, with whatever came before it.
    const auto got = ::recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// `headers` must be whole lines, each ending in \r\n, since the \r\n added here then forms the
// blank line that ends the head. Empty `headers` gives a valid head with no Host at all.
std::string get(int port, const std::string& target, const std::string& headers) {
  auto s = connect_to(port);
  send_all(s.get(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  return read_to_end(s.get());
}

// The key is the one from the handshake test, so the accept value in the answer is known
// beforehand. An empty `origin` leaves the header out. The blank line is left to the caller.
std::string upgrade_headers(const std::string& host, const std::string& origin) {
  std::string out = "Host: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) out += "Origin: " + origin + "\r\n";
  return out;
}

// A page's WebSocket: reads the server's frames (unmasked, unfragmented).
class Page {
 public:
  explicit Page(int port) : socket_(connect_to(port)) {
    // The origin repeats the server's own host and port; the server refuses an upgrade with any
    // other, or with none.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    send_all(socket_.get(),
             "GET / HTTP/1.1\r\n" + upgrade_headers("127.0.0.1:" + std::to_string(port), origin) + "\r\n");
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    // Frames may arrive in the same chunk as the head, so only the head and its blank line are
    // removed and the rest stays for next().
    const auto end = buffer_.find("\r\n\r\n");
    head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
  }
  void send(Opcode opcode, std::string_view payload) { send_all(socket_.get(), client_frame(opcode, payload)); }
  void send_raw(std::string_view bytes) { send_all(socket_.get(), bytes); }
  // `message` is pasted in as raw JSON, so it must already be valid. The id comes back in the
  // reply and ties the two together.
  void call(int id, const std::string& message) {
    send(Opcode::Text, R"({"id":)" + std::to_string(id) + R"(,"message":)" + message + "}");
  }

  // The next frame: opcode and payload; none when the connection ended.
  std::optional<std::pair<int, std::string>> next() {
    for (;;) {
      if (buffer_.size() >= 2) {
        // Masking with 0x7f leaves the 7-bit length; 126 or 127 means that the real length follows
        // in 2 or 8 bytes, high byte first, so 0x01 0x2c is 300.
        std::size_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7f, header = 2;
        if (length == 126 && buffer_.size() >= 4) {
          length = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
          header = 4;
        } else if (length == 127 && buffer_.size() >= 10) {
          length = 0;
          for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[i]);
          header = 10;
        }
        // A length still at 126 or 127 with a 2-byte header means the longer length has not fully
        // arrived. After 0x81 0x7e 0x01, for example, it must read on rather than take 126 as the
        // size.
        if (length < 126 || header > 2) {
          if (buffer_.size() >= header + length) {
            std::pair<int, std::string> frame{static_cast<std::uint8_t>(buffer_[0]) & 0x0f,
                                              buffer_.substr(header, length)};
            buffer_.erase(0, header + length);
            return frame;
          }
        }
      }
      // Also reached with part of a frame in the buffer; if the connection ends there, that part
      // is dropped and the caller gets none.
      if (!fill()) return std::nullopt;
    }
  }
  // The next text frame's JSON, skipping nothing.
  nlohmann::json next_json() {
    auto frame = next();
    // Opcode 1 is text, so a ping or close in between counts as a failure. The test then goes on
    // with a null JSON value, which fails its later comparisons instead of crashing.
    EXPECT_TRUE(frame && frame->first == 1) << (frame ? frame->second : "closed");
    auto parsed = json_text::parse(frame ? frame->second : "null");
    return parsed ? *parsed : nlohmann::json();
  }

  std::string head;

 private:
  // Waits for the next chunk, which may hold part of a frame or several; false means the
  // connection closed or failed.
  bool fill() {
    char chunk[4096];
    const auto got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  fd::Owned socket_;
  // Bytes received but not yet handed out. Once the constructor has removed the head, it starts at
  // a frame boundary, and next() keeps it so by erasing whole frames only.
  std::string buffer_;
};

class VhServeTest : public test_support::TempHomeTest {};

TEST_F(VhServeTest, ServesThePageWithItsPolicyOnlyToItsOwnHost) {
  Served served({"--home", home().string()});
  const std::string host = "127.0.0.1:" + std::to_string(served.port());
  const auto page = get(served.port(), "/index.html?apprentice=1", "Host: " + host + "\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html")) << page.substr(0, 200);
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);

  // Each request breaks one rule and keeps the others: the foreign host has the right port, and
  // the upgrades have the right Host but a wrong or absent Origin. The bad target gets 400, not
  // 403.
  const struct {
    const char* name;
    std::string target, headers, status_line;
  } refused[] = {
      {"another host", "/", "Host: evil.test:" + std::to_string(served.port()) + "\r\n", "HTTP/1.1 403 "},
      {"no host", "/", "", "HTTP/1.1 403 "},
      {"upgrade from another origin", "/", upgrade_headers(host, "http://127.0.0.1:1"), "HTTP/1.1 403 "},
      {"upgrade without an origin", "/", upgrade_headers(host, ""), "HTTP/1.1 403 "},
      {"a target that is no path", "*", "Host: " + host + "\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(get(served.port(), c.target, c.headers).starts_with(c.status_line)) << c.name;
  }
  EXPECT_EQ(served.close_input_and_wait(), 0);
}

TEST_F(VhServeTest, AnswersCommandsOverTheWebSocketAsTheShellsChannelDoes) {
  test_support::write_text(home() / ".quorl" / "host_daemon.json", R"({"slot_capacity":1})");
  Served served({"--home", home().string()});
  Page page(served.port());
  // Nothing below can work without the upgrade, so the test stops here; the destructor of `served`
  // then ends the child.
  ASSERT_TRUE(page.head.starts_with("HTTP/1.1 101 ")) << page.head;
  EXPECT_NE(page.head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  page.call(1, R"({"kind":"invoke","command":"host_controls","args":{}})");
  auto answer = page.next_json();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["reply"]["ok"], true);
  EXPECT_EQ(answer["reply"]["value"]["slotCapacity"], 1);

  page.call(2, R"({"kind":"invoke","command":"Host_status"})");
  // Compares the whole message, so an additional key in an error reply would fail too.
  EXPECT_EQ(page.next_json(),
            (nlohmann::json{{"id", 2}, {"reply", {{"ok", false}, {"error", "Command Host_status not found"}}}}));
  page.call(3, R"({"kind":"appVersion"})");
  answer = page.next_json();
  EXPECT_TRUE(answer["reply"]["value"].is_string()) << answer;
  page.call(4, R"({"kind":"teleport"})");
  EXPECT_EQ(page.next_json()["reply"]["error"], "unknown message kind teleport");
  // A message without an id has nobody to answer; the next one still is.
  page.send(Opcode::Text, R"({"message":{"kind":"appVersion"}})");
  page.send(Opcode::Ping, "are you there");
  // Opcode 10 is a pong with the ping's payload. That it is the very next frame shows the message
  // without an id drew no reply.
  EXPECT_EQ(page.next(), (std::pair<int, std::string>{10, "are you there"}));

  // A frame without a mask breaks the protocol: the server closes with 1002.
  page.send_raw(websocket::frame(Opcode::Text, "{}"));
  // Opcode 8 is a close, and 0x03 0xea is 1002.
  EXPECT_EQ(page.next(), (std::pair<int, std::string>{8, "\x03\xea"}));
  EXPECT_EQ(page.next(), std::nullopt);
  EXPECT_EQ(served.close_input_and_wait(), 0);
}

TEST_F(VhServeTest, AWindowTheBackEndOpensIsAnnouncedOnStandardOutput) {
  Served served({"--home", home().string()});
  Page page(served.port());
  page.call(1, R"({"kind":"invoke","command":"apprentice_open_overlay","args":{}})");
  EXPECT_EQ(page.next_json()["reply"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The constructor already took the first line, the address, so this is the first announcement.
  // Text that doesn't parse becomes null and fails the comparison.
  EXPECT_EQ(json_text::parse(served.next_line()).value_or(nlohmann::json()),
            (nlohmann::json{{"window", "apprentice"}, {"page", "/index.html?apprentice=1"}}));
  EXPECT_EQ(served.close_input_and_wait(), 0);
}

TEST_F(VhServeTest, TheNewestPageGetsTheEventsAndTheOneBeforeIsClosed) {
  // A signed-in session, a computer that can check the packs' signatures, and a coordinator that
  // knows no runtime pack: the runtime-pack retry fails and tells the page so.
  fakes::FakeCoordinator coordinator;
  // Started after the coordinator, whose address and certificate file it is given, and therefore
  // destroyed before it.
  Served served({"--home", home().string(), "--coordinator", coordinator.base_url(), "--ca",
                 coordinator.ca_file().string(), "--session", "vses_test", "--tool",
                 "codesign=" + fakes::fake_bin("codesign").string()});
  Page first(served.port());
  Page second(served.port());
  // 0x03 0xe9 is close code 1001. Waiting for it here also ensures that the second page has taken
  // over before it sends its command.
  EXPECT_EQ(first.next(), (std::pair<int, std::string>{8, "\x03\xe9"}));

  second.call(1, R"({"kind":"invoke","command":"retry_runtime_packs"})");
  std::vector<std::string> seen;
  // Events carry no id and share the socket with replies, so each message is sorted by its "event"
  // key. The exact list below also fixes the order: both events come before the reply to the
  // command that caused them.
  for (int i = 0; i < 3; ++i) {
    const auto message = second.next_json();
    seen.push_back(message.contains("event") ? message["event"].get<std::string>() : "reply");
    if (message.contains("event")) {
      EXPECT_TRUE(message["payload"].is_array()) << message;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"runtime-pack://changed", "runtime-pack://failed", "reply"}));
  EXPECT_EQ(served.close_input_and_wait(), 0);
}

}  // namespace
