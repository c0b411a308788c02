/*
 * Builds the surroundings the fuzz targets run in: a throwaway folder tree, local sockets, replies
 * and JSON shaped from fuzzed bytes, and signed gzip archives. The folder tree and the signing key
 * are function-local statics, made on first call and shared by the whole run. A target passes
 * input through reply_from or decoded_object, which take bytes from the front, then hands the
 * reply to a CannedPeer. The peer's own thread sends it, and a mutex guards the answer the two
 * threads share.
 */
#include "fuzz/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/env.h"
#include "common/text.h"
#include "common/thread.h"
#include "tests/fakes/cell_signer.h"

namespace fuzz_support {
namespace {

// The destructor's body runs before the members are destroyed, so the tree is deleted first, then
// root and home go, in reverse order of declaration.
struct Sandbox {
  std::filesystem::path folder;
  std::unique_ptr<env::ScopedHome> home;
  std::unique_ptr<env::ScopedSystemRoot> root;

  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vh-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a mutable
    // string and is copied to folder only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "root");
    home = std::make_unique<env::ScopedHome>(folder / "home");
    root = std::make_unique<env::ScopedSystemRoot>(folder / "root");
  }
  ~Sandbox() {
    // With an error code a failed removal is ignored; the throwing overload would end the process
    // from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Sandbox& the_sandbox() {
  static Sandbox s;
  return s;
}

}  // namespace

const std::filesystem::path& sandbox() { return the_sandbox().folder; }
std::filesystem::path home() { return sandbox() / "home"; }
std::filesystem::path root() { return sandbox() / "root"; }

// The stream closes on return, so the bytes are handed to the system before a reader opens the
// file.
void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Call it once per path: bind creates the socket's file and refuses a name that exists, which
// aborts here. The parent folder's mode is replaced, not added to.
fd::Owned unix_listener(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  fd::Owned listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    std::abort();
  return listener;
}

std::pair<fd::Owned, std::string> loopback_listener() {
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero at bind, so the system picks a free one; getsockname then writes it
  // back into address, which is where the returned URL gets it.
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  return {std::move(listener), "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

// Each extra header must bring its own line end, or the Content-Length that follows would run into
// it.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " Reason\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

namespace {

constexpr int kStatuses[16] = {200, 201, 202, 204, 400, 401, 403, 404, 409, 410, 422, 429, 500, 502, 503, 302};

// For example, form 0x13 has low bits 3 and framing 1: a chunked 204. The top two bits are
// ignored, so 0x53 gives the same. Framings 0 and 3 both send a Content-Length and differ only in
// the HTTP version.
std::string framed(std::uint8_t form, std::string_view body) {
  const int status = kStatuses[form & 0x0f];
  const int framing = (form >> 4) & 0x03;
  std::string out = framing == 3 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status) + " Reason\r\nContent-Type: application/json\r\n";
  switch (framing) {
    case 1: {
      out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // Uneven pieces, so that a chunk boundary falls inside tokens.
      constexpr std::size_t kPieces[] = {1, 7, 300, 4093};
      std::size_t n = 0;
      for (std::string_view rest = body; !rest.empty(); ++n) {
        // A body of 10 bytes goes out as chunks of 1, 7 and 2. A piece is never empty, as a chunk
        // of size zero would end the body early.
        const std::size_t take = std::min(rest.size(), kPieces[n % std::size(kPieces)]);
        // Room for 16 hex digits, the line end and the closing NUL.
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", take);
        out += size;
        out.append(rest.substr(0, take));
        out += "\r\n";
        rest.remove_prefix(take);
      }
      return out + "0\r\n\r\n";
    }
    // No length is given, so the body ends only when the peer closes the connection.
    case 2: return out + "Connection: close\r\n\r\n" + std::string(body);
    default:
      return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             std::string(body);
  }
}

}  // namespace

std::string framed_reply(std::uint8_t form, std::string_view body, Cap cap) {
  constexpr std::uint8_t kPadded = 0xfd;
  // A cap of zero means no limit to aim at; such forms are framed like the rest, which also keeps
  // the subtraction below from wrapping.
  if (form < kPadded || cap.bytes == 0) return framed(form, body);
  const std::size_t target = cap.bytes - 1 + (form - kPadded);
  form = 0;  // 200 with a Content-Length
  // Leading white space leaves a JSON body's meaning alone. The length's digits may grow with
  // the padding, so the whole reply is measured again until it settles.
  std::size_t pad = 0;
  std::string out;
  // Say 5 body bytes need 100 more: the length goes from "5" to "105", two digits longer, so the
  // next round takes 2 off and "103" fits. Some totals can't be met, since going from 9 to 10
  // bytes adds two to the reply; the round limit ends those.
  for (int round = 0; round < 4; ++round) {
    out = framed(form, std::string(pad, ' ') + std::string(body));
    const std::size_t measured = cap.whole_reply ? out.size() : pad + body.size();
    if (measured == target) break;
    if (measured < target) {
      pad += target - measured;
    } else if (measured - target <= pad) {
      pad -= measured - target;
    } else {
      break;  // already past it without padding
    }
  }
  return out;
}

std::string reply_from(std::string_view input, Cap cap) {
  // An empty input stays an empty reply: the peer closes without sending anything.
  if (input.empty() || input.starts_with("HTTP/")) return std::string(input);
  return framed_reply(static_cast<std::uint8_t>(input[0]), input.substr(1), cap);
}

namespace {

// Bytes that have run out read as zero, so the decoders below need no failure path.
std::uint8_t take_byte(std::string_view& bytes) {
  if (bytes.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(bytes.front());
  bytes.remove_prefix(1);
  return b;
}

// Big-endian, so a lone last byte of 1 gives 2 to the 56th, not 1.
std::uint64_t take_u64(std::string_view& bytes) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | take_byte(bytes);
  return n;
}

// A value of the kind, from the bytes.
std::string value_of(Kind kind, std::string_view& bytes) {
  const std::uint8_t pick = take_byte(bytes);
  switch (kind) {
    case Kind::Text: {
      const std::size_t length = std::min<std::size_t>(pick, bytes.size());
      const std::string text(bytes.substr(0, length));
      bytes.remove_prefix(length);
      // Invalid UTF-8 becomes the replacement character; the default handler would throw.
      return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Kind::Unsigned: {
      constexpr std::uint64_t kEdges[] = {
          0, 1, 255, 65535, 4294967295ull, 4294967296ull, 9223372036854775807ull, 18446744073709551615ull};
      // Picks 0 to 7 choose an edge, 8 to 127 stand for themselves, and higher ones read eight
      // more bytes.
      return std::to_string(pick < 8 ? kEdges[pick] : pick < 128 ? pick : take_u64(bytes));
    }
    case Kind::Signed: {
      constexpr std::int64_t kEdges[] = {0, -1, 1, INT64_MIN, INT64_MAX, -4294967296ll};
      // Here picks 6 to 127 give -58 to 63.
      return std::to_string(pick < 6     ? kEdges[pick]
                            : pick < 128 ? pick - 64
                                         : static_cast<std::int64_t>(take_u64(bytes)));
    }
    case Kind::Flag: return pick & 1 ? "true" : "false";
  }
  return "null";
}

// A value of some other kind than `kind`.
std::string other_than(Kind kind, std::string_view& bytes) {
  const std::uint8_t pick = take_byte(bytes);
  constexpr const char* kOthers[] = {"\"7\"", "7", "-7", "7.0", "1e400", "true", "[]", "{}"};
  for (std::uint8_t i = 0; i < std::size(kOthers); ++i) {
    // Starts at the picked entry and walks on past those of the field's own kind: pick 1 for
    // Unsigned skips "7" and gives "-7". The brackets suit no kind, so the walk always finds one.
    const std::string_view other = kOthers[(pick + i) % std::size(kOthers)];
    const bool same = (kind == Kind::Text && other.starts_with('"')) || (kind == Kind::Unsigned && other == "7") ||
                      (kind == Kind::Signed && (other == "7" || other == "-7")) ||
                      (kind == Kind::Flag && other == "true");
    if (!same) return std::string(other);
  }
  return "null";
}

}  // namespace

// Fields use up varying numbers of bytes, so reordering them changes what a saved input means.
// Keys are written unescaped.
std::string decoded_object(std::string_view& bytes, std::initializer_list<Field> fields) {
  std::string out = "{";
  const auto add = [&](std::string_view key, const std::string& value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  for (const auto& field : fields) {
    // Remainders 0 to 3 take the default, so half of the byte values give a plain member. The
    // doubled case decodes two values in turn, which may differ.
    switch (take_byte(bytes) % 8) {
      case 4: break;  // absent
      case 5: add(field.key, "null"); break;
      case 6: add(field.key, other_than(field.kind, bytes)); break;
      case 7: add(field.key, value_of(field.kind, bytes)); [[fallthrough]];
      default: add(field.key, value_of(field.kind, bytes));
    }
  }
  return out + "}";
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound covers the worst case, so one deflate call with Z_FINISH must reach the end of
  // the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

// The id must stay 8 bytes and the seed 32: minisign's key and signature blobs have fixed layouts,
// and Ed25519 takes a seed of that size.
constexpr std::string_view kKeyId = "fuzzkey1";
constexpr std::string_view kSeed = "fuzz-signing-key-seed-0123456789";

const fakes::Ed25519Signer& signer() {
  static const fakes::Ed25519Signer s{std::string(kSeed)};
  return s;
}

}  // namespace

const SigningKey& signing_key() {
  // The key blob is marked "Ed", while sign marks its signatures "ED", minisign's mark for a
  // signature over a BLAKE2b-512 hash.
  static const SigningKey key{crypto::base64("Ed" + std::string(kKeyId) + crypto::ed25519_public_key(kSeed).value())};
  return key;
}

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment) const {
  crypto::Blake2b512 hash;
  hash.update(data);
  const auto digest = hash.finish();
  const std::string signature =
      signer().sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // The second signature covers the raw first one and the comment's text, without the key id or
  // the line's prefix. The comment must hold no line feed, or the four-line form breaks.
  const std::string global = signer().sign(signature + std::string(trusted_comment));
  return "untrusted comment: fuzz\n" + crypto::base64("ED" + std::string(kKeyId) + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + crypto::base64(global) + "\n";
}

void require_utf8(std::string_view text) {
  if (!text::is_utf8(text)) std::abort();
}

CannedPeer::CannedPeer(fd::Owned listener) : listener_(std::move(listener)) {
  // The thread starts in the body, once every member is initialised, and keeps using this object.
  threads::spawn("fuzz-peer", [this] { serve(); }).detach();
}

void CannedPeer::answer_with(std::string bytes) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(bytes);
  // serve prefers a responder, so a fixed reply shows only once the responder is cleared.
  respond_ = nullptr;
}

void CannedPeer::answer_by(Responder respond) {
  std::lock_guard lock(mutex_);
  respond_ = std::move(respond);
}

// Takes one connection at a time and one request on each; client closes at the end of each round,
// as the replies' "Connection: close" says.
void CannedPeer::serve() {
  for (;;) {
    fd::Owned client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::string got;
    char buffer[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      // Searches all that has come so far, so a blank line split between two reads is still found.
      if (const auto end = got.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        // The comparison rejects both a missing header and the same text inside the body; 16 is
        // the length of the searched name with its colon and space.
        need = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      // Runs under the lock, so a responder needs no locking for state only it uses, but must not
      // call answer_with or answer_by itself.
      reply = respond_ ? respond_(got) : reply_;
    }
    for (std::string_view rest = reply; !rest.empty();) {
      // A client that hung up makes send fail rather than raise SIGPIPE, which would end the run.
      const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace fuzz_support
