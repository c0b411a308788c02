#include "fuzz/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/env.h"
#include "common/text.h"
#include "common/thread.h"

namespace fuzz_support {
namespace {

struct Sandbox {
  std::filesystem::path folder;
  std::unique_ptr<env::ScopedHome> home;
  std::unique_ptr<env::ScopedSystemRoot> root;

  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vh-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "root");
    home = std::make_unique<env::ScopedHome>(folder / "home");
    root = std::make_unique<env::ScopedSystemRoot>(folder / "root");
  }
  ~Sandbox() {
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

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  return {std::move(listener), "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

std::string http_reply(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " Reason\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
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

void require_utf8(std::string_view text) {
  if (!text::is_utf8(text)) std::abort();
}

CannedPeer::CannedPeer(fd::Owned listener) : listener_(std::move(listener)) {
  threads::spawn("fuzz-peer", [this] { serve(); }).detach();
}

void CannedPeer::answer_with(std::string bytes) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(bytes);
}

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
      if (const auto end = got.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        need = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
      }
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    for (std::string_view rest = reply; !rest.empty();) {
      const ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace fuzz_support
