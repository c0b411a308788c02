#include "fuzz/support.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/env.h"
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
