/*
 * Runs an HTTP/1.1 server for tests on loopback TCP, with or without TLS, or on a Unix socket. An
 * acceptor thread starts one worker per connection; the worker reads a request, records it, gets a
 * Reply from the matching route and writes it with the delays, cuts and stalls it asks for. One
 * mutex guards routes, records, worker tables and unasked bytes, and a condition variable wakes
 * whoever waits on them. Shutdown ends the acceptor before the workers, since only the acceptor
 * adds workers.
 */
#include "tests/fakes/coordinator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fakes {
namespace {

// ---- test certificates -------------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Returns false if OpenSSL cannot build the extension from the text. The certificate takes a copy,
// so the extension is freed here either way.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed certificate, and issuer_key must then be its own key. Name and
// public key are set before the extensions because the key identifiers are worked out from them;
// the signature comes last because it covers everything else. Any failed extension or signature
// gives null.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the serial within eight bytes when encoded, with no extra zero byte
  // to mark it positive.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // base_url connects by address, and clients match an address against an IP entry, not a DNS
    // one; hence both kinds of name.
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted. The result of fclose
// counts too, since buffered bytes may fail to reach the disk only then.
bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// ---- connection I/O ----------------------------------------------------------------------------

class Stream {
 public:
  // Takes over the SSL object but not the descriptor, which serve closes after the Stream is gone.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Bytes read, 0 at the end of the stream or on an error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      std::size_t got = 0;
      return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? got : 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  // Loops because one send may take only part of the data. After false, some of the bytes may
  // already have gone out. Empty data succeeds without touching the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      std::size_t sent = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &sent) != 1) return false;
      } else {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent = static_cast<std::size_t>(n);
      }
      data.remove_prefix(sent);
    }
    return true;
  }
  void close_tls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads requests off a stream, keeping what was read beyond the current request.
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}

  // The header block up to and without its blank line; nullopt at the end of the stream.
  std::optional<std::string> head() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        // Removes the block and its four-byte end mark. Anything after it, such as the start of a
        // body, stays buffered for the next call.
        buffer_.erase(0, end + 4);
        return head;
      }
      // Gives up once more than 1 MiB is buffered without an end mark. The check comes before the
      // read, so the buffer can pass the limit by one chunk.
      if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }
  // Reads until n bytes are buffered and leaves any surplus for the next request. A stream that
  // ends early gives nullopt, not a short result.
  std::optional<std::string> exactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  std::optional<std::string> line() {
    for (;;) {
      const auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }
  // Bytes read beyond the requests taken so far.
  bool holds_bytes() const { return !buffer_.empty(); }
  // Joins the chunks into one body. Each size line is hexadecimal up to an optional semicolon, so
  // "1a;x=y" announces 26 bytes; those bytes and a line end must follow. A size of 0 ends the
  // data. A malformed size, a missing line end or an early end of the stream gives nullopt.
  std::optional<std::string> chunked() {
    std::string body;
    for (;;) {
      auto size_line = line();
      if (!size_line) return std::nullopt;
      std::size_t size = 0;
      try {
        size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
      } catch (...) {
        return std::nullopt;
      }
      if (size == 0) break;
      auto data = exactly(size);
      if (!data || exactly(2) != "\r\n") return std::nullopt;
      body += *data;
    }
    for (;;) {  // trailer fields up to the blank line
      auto trailer = line();
      if (!trailer) return std::nullopt;
      if (trailer->empty()) return body;
    }
  }

 private:
  static constexpr std::size_t kMaxHead = 1 << 20;
  bool fill() {
    char chunk[16384];
    const std::size_t n = stream_.read(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer_.append(chunk, n);
    return true;
  }
  Stream& stream_;
  std::string buffer_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks for the token among the comma-separated items of a header, comparing whole trimmed items:
// in "gzip, chunked" the second is found. An absent header holds no token.
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (http::iequals(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses "bytes=a-b", "bytes=a-" and "bytes=-n" against a body of `size` bytes into [first, last].
// nullopt: no usable single range (serve everything); {size, size}: not satisfiable.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view value, std::size_t size) {
  value = trim(value);
  if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::size_t> {
    s = trim(s);
    // Eighteen digits at most keep the sum below 10^18, so it cannot overflow 64 bits. An empty
    // part gives nullopt, which is how "-n" is told from "a-b" below.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1));
  if (!first) {
    if (!last || *last == 0) return std::nullopt;
    // The last n bytes: of 100, "bytes=-30" gives 70 to 99, and "bytes=-500" the whole body. Only
    // an empty body makes n zero here.
    const std::size_t n = std::min(*last, size);
    if (n == 0) return std::pair{size, size};
    return std::pair{size - n, size - 1};
  }
  // A range whose end lies before its start is ignored, so the whole body is served instead of an
  // error.
  if (last && *last < *first) return std::nullopt;
  // Of 100 bytes, "bytes=100-" cannot be satisfied, while "bytes=90-200" is trimmed to 90 to 99.
  // This test also catches an empty body, so size - 1 below cannot wrap around.
  if (*first >= size) return std::pair{size, size};
  return std::pair{*first, std::min(last.value_or(size - 1), size - 1)};
}

// Sends the reply's file span in blocks, never holding more than one in memory.
bool send_file(Stream& stream, const Reply& reply) {
  FILE* f = std::fopen(reply.body_file->c_str(), "rb");
  if (f == nullptr) return false;
  // A cut lowers the number of bytes to send, so a reply cut on purpose still returns true.
  std::uint64_t left =
      reply.cut_after ? std::min<std::uint64_t>(*reply.cut_after, reply.file_length) : reply.file_length;
  bool ok = ::fseeko(f, static_cast<off_t>(reply.file_offset), SEEK_SET) == 0;
  std::vector<char> block(1 << 18);
  while (ok && left > 0) {
    const std::size_t n =
        std::fread(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())), f);
    // The file ended before the promised length. The result is then false and serve closes the
    // connection, so the client does not wait for bytes that will not come.
    if (n == 0) break;
    ok = stream.write(std::string_view(block.data(), n));
    left -= n;
  }
  std::fclose(f);
  return ok && left == 0;
}

}  // namespace

// Makes a self-signed CA and a server certificate signed by it. The CA's private key is not
// written out, so nothing more can be signed with it once this returns.
Result<TestCertificates> make_test_certificates(const std::filesystem::path& folder) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail("test certificates: key generation failed");
  Cert ca = make_cert(ca_key.get(), "Vantor Host Test CA", nullptr, ca_key.get(), true);
  if (!ca) return fail("test certificates: CA certificate failed");
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!server) return fail("test certificates: server certificate failed");
  TestCertificates out{folder / "test-ca.pem", folder / "server.pem", folder / "server-key.pem"};
  if (!write_pem(out.ca_cert, ca.get(), nullptr) || !write_pem(out.server_cert, server.get(), nullptr) ||
      !write_pem(out.server_key, nullptr, server_key.get())) {
    return fail("test certificates: could not write the files");
  }
  return out;
}

FakeCoordinator::FakeCoordinator() : FakeCoordinator(Options{}) {}

FakeCoordinator::FakeCoordinator(Options options) : options_(std::move(options)) {
  // A client that hangs up while we write must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // A Unix socket speaks plain HTTP, whatever the TLS option says.
  if (options_.unix_socket) options_.tls = false;
  if (options_.tls) {
    auto certs = make_test_certificates(dir_.path());
    if (!certs) throw std::runtime_error(certs.error());
    certs_ = *certs;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certs_.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs_.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("fake coordinator: TLS set-up failed");
    }
    ssl_ctx_ = ctx;
  }

  if (options_.unix_socket) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = options_.unix_socket->string();
    // The path needs room for its terminator, so a length equal to the array is already too long.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake coordinator: socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at this path would make bind fail.
    std::filesystem::remove(*options_.unix_socket);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("fake coordinator: bind failed");
    }
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("fake coordinator: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The unasked pipe is non-blocking because it is read with the mutex held: finding it empty must
  // not stop every other thread.
  if (::listen(listen_fd_, 64) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0 ||
      ::pipe2(unasked_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("fake coordinator: listen failed");
  }
  // Started last, because the new thread uses the listener and the pipes at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCoordinator::~FakeCoordinator() {
  {
    // Under the lock, so that a worker about to wait out a reply's delay cannot miss it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // This byte is not read by anyone, so the pipe stays readable and wakes every poll on it: the
  // acceptor's, those of idle workers and those of stalled ones.
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  // Once the acceptor has ended, no worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Unblocks workers waiting for a request on a kept-alive connection.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without the lock: each worker needs it to finish.
    workers.swap(workers_);
  }
  changed_.notify_all();
  for (auto& [id, w] : workers) w.join();
  // Closed only now, because until the joins above a thread could still be polling these
  // descriptors.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : {wake_pipe_[0], wake_pipe_[1], unasked_pipe_[0], unasked_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (options_.unix_socket) {
    std::error_code ec;
    std::filesystem::remove(*options_.unix_socket, ec);
  }
}

std::string FakeCoordinator::base_url() const {
  if (options_.unix_socket) return "http://localhost";
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeCoordinator::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

// Serves the replies in order and then repeats the last: with A and B, three requests get A, B, B.
// An empty list acts as one default Reply.
void FakeCoordinator::on(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply{});
  auto next = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
  // Called under no lock of ours but possibly from several workers: guard the position.
  auto guard = std::make_shared<std::mutex>();
  on(std::move(method), std::move(path), Handler([next, shared, guard](const RecordedRequest&) {
       std::lock_guard lock(*guard);
       const std::size_t i = std::min(*next, shared->size() - 1);
       ++*next;
       return (*shared)[i];
     }));
}

// Setting the same method and path again replaces the earlier handler, also for connections
// already open.
void FakeCoordinator::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

namespace {

// Status, Content-Range and the served span [first, first + length) of a GET of `size` bytes.
struct Span {
  int status = 200;
  std::optional<std::string> content_range;
  std::uint64_t first = 0, length = 0;
};

Span span_of(const RecordedRequest& request, std::uint64_t size) {
  const auto range_header = request.headers.get("Range");
  const auto range = range_header ? parse_range(*range_header, size) : std::nullopt;
  // A range that can be served begins below size, so a start equal to size can only be the mark
  // for one that cannot.
  if (range && range->first == size) return Span{416, "bytes */" + std::to_string(size), 0, 0};
  if (range) {
    // The end is inclusive, hence the + 1: "bytes=10-19" of 100 gives first 10 and length 10.
    return Span{
        206, "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) + "/" + std::to_string(size),
        range->first, range->second - range->first + 1};
  }
  return Span{200, std::nullopt, 0, size};
}

// The span decides the status, so any status set in the base reply is overwritten.
Reply with_span(Reply reply, const Span& span) {
  reply.status = span.status;
  reply.headers.add("Accept-Ranges", "bytes");
  if (span.content_range) reply.headers.add("Content-Range", *span.content_range);
  return reply;
}

}  // namespace

Reply range_reply(const RecordedRequest& request, std::string_view bytes, Reply base) {
  const Span span = span_of(request, bytes.size());
  Reply reply = with_span(std::move(base), span);
  reply.body = std::string(bytes.substr(span.first, span.length));
  return reply;
}

// The bytes are held once and shared by both handlers. HEAD gets the same reply as GET; serve
// leaves out its body but still states the length.
void FakeCoordinator::serve_bytes(std::string path, std::string bytes, Reply base) {
  auto body = std::make_shared<const std::string>(std::move(bytes));
  Handler handler = [body, base](const RecordedRequest& request) { return range_reply(request, *body, base); };
  on("GET", path, handler);
  on("HEAD", std::move(path), handler);
}

void FakeCoordinator::serve_file(std::string path, std::filesystem::path file, Reply base) {
  Handler handler = [file, base](const RecordedRequest& request) {
    std::error_code ec;
    // The size is read for each request, so a file may appear or change after the route is set.
    // Until it exists the answer is 404.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return Reply{.status = 404, .body = "no such file"};
    const Span span = span_of(request, size);
    Reply reply = with_span(base, span);
    reply.body_file = file;
    reply.file_offset = span.first;
    reply.file_length = span.length;
    return reply;
  };
  on("GET", path, handler);
  on("HEAD", std::move(path), handler);
}

// Includes threads that have ended but are not joined yet; the acceptor collects those at the next
// connection.
std::size_t FakeCoordinator::connection_threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::vector<RecordedRequest> FakeCoordinator::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::vector<RecordedRequest> FakeCoordinator::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : recorded_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeCoordinator::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return recorded_.size() >= count; });
}

// Waits for count stalls to end in any way, then returns how many of all ended stalls the client
// ended. A lower number means that some ran out or that the limit passed first.
std::size_t FakeCoordinator::stalls_ended_by_client(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return stalls_ended_ >= count; });
  return stalls_ended_by_client_;
}

void FakeCoordinator::clear_requests() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

// True if the delay passed in full, false as soon as the coordinator stops.
bool FakeCoordinator::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

// True only if the client closes, or shuts its sending side, before the limit. Incoming data is
// not polled for, so a further request does not end the wait. The time left is worked out from a
// fixed deadline, so an interrupted poll does not lengthen it.
bool FakeCoordinator::hung_up_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The wake pipe turns readable when the coordinator stops.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return false;
  }
  return false;
}

bool FakeCoordinator::wait_for_unasked_writes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return unasked_writes_ >= count; });
}

void FakeCoordinator::count_unasked_write(int fd) {
  // Nothing left in the send queue: the client's kernel has acknowledged every byte. (A Unix
  // socket hands its bytes over as they are written.)
  for (int i = 0; i < 500 && !options_.unix_socket; ++i) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex_);
    ++unasked_writes_;
  }
  changed_.notify_all();
}

// Leaves the bytes for one idle kept connection and waits until its worker has written and counted
// them. Only one set can be pending: a second call meanwhile returns false. False after the limit
// can also mean that a worker took the bytes but had not counted them yet.
bool FakeCoordinator::write_unasked(std::string bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (unasked_pending_) return false;
  const std::size_t before = unasked_writes_;
  unasked_pending_ = std::move(bytes);
  (void)!::write(unasked_pipe_[1], "x", 1);
  const bool delivered = changed_.wait_for(lock, limit, [&] { return !unasked_pending_ && unasked_writes_ > before; });
  // Takes the offer back along with its wake-up byte; otherwise a connection going idle later
  // would send stale bytes or keep waking for nothing.
  if (unasked_pending_) {  // nobody took them
    unasked_pending_.reset();
    char drained = 0;
    (void)!::read(unasked_pipe_[0], &drained, 1);
  }
  return delivered;
}

// False means only that the idle time ran out. True tells the caller to read on, which also covers
// a hang-up, a poll error, a failed unasked write and stopping: the reader then meets the end of
// the stream.
bool FakeCoordinator::await_request(int fd, void* ssl, const std::function<bool(std::string_view)>& write) {
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait for
  // them in vain.
  if (ssl != nullptr && SSL_pending(static_cast<SSL*>(ssl)) > 0) return true;
  const bool timed = options_.idle_timeout.count() > 0;
  const auto until = std::chrono::steady_clock::now() + options_.idle_timeout;
  while (!stopping_) {
    // Without an idle timeout, -1 makes poll wait until something happens. With one, the deadline
    // was fixed before the loop, so unasked writes do not extend it.
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}, {unasked_pipe_[0], POLLIN, 0}};
    // A new connection waits for its first request only: unasked bytes go on kept ones.
    const int ready = ::poll(fds, write ? 3 : 2, wait_ms);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    // A request, a hang-up or the coordinator stopping: the reader sees which.
    if (fds[0].revents != 0 || fds[1].revents != 0) return true;
    std::optional<std::string> bytes;
    {
      // Taken and the pipe drained under one lock: another waiting connection woken by the same
      // byte finds nothing to take and waits on.
      std::lock_guard lock(mutex_);
      bytes.swap(unasked_pending_);
      char drained = 0;
      if (bytes) (void)!::read(unasked_pipe_[0], &drained, 1);
    }
    if (!bytes) continue;
    if (!write(*bytes)) return true;
    count_unasked_write(fd);
  }
  return true;
}

void FakeCoordinator::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock, under which the destructor sets the flag, so no worker
      // starts once stopping has begun.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // A thread cannot join itself, so each worker leaves its id in finished_ and is collected
      // here when the next connection arrives.
      for (const std::uint64_t id : finished_) {
        ended.push_back(std::move(workers_.at(id)));
        workers_.erase(id);
      }
      finished_.clear();
      open_fds_.push_back(fd);
      const std::uint64_t id = next_worker_++;
      // Added under the lock that the worker needs to report its end, so an id in finished_
      // already has its entry in workers_.
      workers_.emplace(id, std::thread([this, fd, id] {
                         serve(fd);
                         std::lock_guard done(mutex_);
                         finished_.push_back(id);
                       }));
    }
    for (auto& thread : ended) thread.join();  // each has only its return left
  }
}

// The handler is copied and then run without the lock, so it may itself add routes or read the
// records. The path must match exactly, without the query. An exception becomes a 500 reply, since
// one escaping the worker thread would end the test program.
Reply FakeCoordinator::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return Reply{.status = 404, .body = "no such route"};
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Reply{.status = 500, .body = std::string("handler failed: ") + e.what()};
  } catch (...) {
    return Reply{.status = 500, .body = "handler failed"};
  }
}

void FakeCoordinator::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    // After a failed handshake ready stays false: no request is read and no TLS shutdown is tried,
    // only the clean-up runs.
    ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  {
    // This block ends the Stream, and with it the SSL object, before the descriptor is closed
    // below.
    Stream stream(fd, ssl);
    Reader reader(stream);
    std::size_t served = 0;
    const std::function<bool(std::string_view)> write_on_kept = [&stream](std::string_view bytes) {
      return stream.write(bytes);
    };
    while (ready && !stopping_) {
      // Bytes the Reader already holds would not wake poll, so a request sent right behind the
      // last one skips the wait. The writer is passed only once a request has been served.
      if (!reader.holds_bytes() && !await_request(fd, ssl, served > 0 ? write_on_kept : nullptr)) {
        if (!options_.idle_farewell.empty() && stream.write(options_.idle_farewell)) count_unasked_write(fd);
        break;
      }
      auto head = reader.head();
      if (!head) break;
      RecordedRequest request;
      std::string_view rest = *head;
      const auto first_end = rest.find("\r\n");
      const std::string_view request_line = rest.substr(0, first_end);
      rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end + 2);
      // Splits at the first and last space: "GET /a?x=1 HTTP/1.1" gives method GET and target
      // /a?x=1, then path /a and query x=1. With fewer than two spaces the connection ends
      // unanswered.
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) break;
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      const std::string_view version = request_line.substr(sp2 + 1);
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.add(std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1))));
      }
      // A client that sends this header may hold its body back until it gets the interim reply, so
      // that must go out before the body is read.
      if (has_token(request.headers.get("Expect"), "100-continue") && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      // Chunked framing takes precedence; Content-Length is looked at only without it. With
      // neither, the body is empty.
      if (has_token(request.headers.get("Transfer-Encoding"), "chunked")) {
        auto body = reader.chunked();
        if (!body) break;
        request.body = std::move(*body);
      } else if (auto length = request.headers.get("Content-Length")) {
        std::size_t n = 0;
        try {
          n = std::stoul(*length);
        } catch (...) {
          break;
        }
        auto body = reader.exactly(n);
        if (!body) break;
        request.body = std::move(*body);
      }
      // False for the first request on a connection, true for those after it.
      request.kept_connection = served++ > 0;
      const auto connection = request.headers.get("Connection");
      // HTTP/1.0 closes unless asked to keep the connection; later versions keep it unless asked
      // to close.
      const bool keep_alive =
          version == "HTTP/1.0" ? has_token(connection, "keep-alive") : !has_token(connection, "close");
      {
        std::lock_guard lock(mutex_);
        // Recorded once the body is complete but before the answer, so a test can see a request
        // whose reply is delayed, dropped or stalled.
        recorded_.push_back(request);
      }
      changed_.notify_all();

      Reply reply = answer(request);
      // The delay comes first, so it also applies to a dropped or raw reply. Both of those end the
      // connection.
      if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) break;
      if (reply.drop) break;
      if (reply.raw) {
        (void)stream.write(*reply.raw);
        break;
      }
      const bool no_body = request.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                           (reply.status >= 100 && reply.status < 200);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers.fields()) out += name + ": " + value + "\r\n";
      if (!reply.unsized && !reply.headers.contains("Content-Length") && reply.status != 204 && reply.status != 304) {
        // The full length is stated even when cut_after shortens the body: with 10 bytes cut after
        // 4, the client is promised 10, gets 4 and then sees the connection close. The reply to a
        // HEAD states its length here too.
        const std::uint64_t length = reply.body_file ? reply.file_length : reply.body.size();
        out += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      // An unsized reply has no length, so only the closed connection marks its end. After a cut
      // one the client still expects bytes, so the connection cannot be used again.
      const bool closing = !keep_alive || reply.cut_after.has_value() || reply.unsized;
      if (closing) out += "Connection: close\r\n";
      out += "\r\n";
      std::string body;
      if (!no_body && !reply.body_file) {
        body = reply.cut_after ? reply.body.substr(0, std::min(*reply.cut_after, reply.body.size())) : reply.body;
      }
      // Normally head and body go out in one write. With a trickle the head goes alone and the
      // body follows one byte per pause; a body from a file is not trickled.
      if (reply.trickle.count() == 0) out += body;
      if (!stream.write(out)) break;
      if (reply.trickle.count() > 0) {
        bool sent = true;
        for (std::size_t i = 0; sent && i < body.size(); ++i) {
          sent = wait_or_stop(reply.trickle) && stream.write(std::string_view(&body[i], 1));
        }
        if (!sent) break;
      }
      if (!no_body && reply.body_file && !send_file(stream, reply)) break;
      if (!reply.stray.empty()) {
        if (!stream.write(reply.stray)) break;
        count_unasked_write(fd);
      }
      if (reply.stall.count() > 0) {
        // The reply has been sent, but the connection is held open without reading until the
        // client leaves, the time runs out or the coordinator stops. It is closed in each case.
        const bool hung_up = hung_up_within(fd, reply.stall);
        {
          std::lock_guard lock(mutex_);
          ++stalls_ended_;
          stalls_ended_by_client_ += hung_up ? 1 : 0;
        }
        changed_.notify_all();
        break;
      }
      if (closing) break;
    }
    if (ready) stream.close_tls();
  }
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has since been given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace fakes
