#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace files {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, WriteError> write_private_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                     std::string_view fallback_name) {
  const auto parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(WriteError{Step::Mkdir, ec});
    if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(WriteError{Step::Chmod, last_error()});
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string file_name = path.filename().string();
  const std::string shown = text::is_utf8(file_name) ? file_name : std::string(fallback_name);
  const auto temp = (parent.empty() ? std::filesystem::path(".") : parent) /
                    ("." + shown + "." + std::to_string(::getpid()) + "." + std::to_string(nanos < 0 ? 0 : nanos) + ".tmp");

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteError{Step::Stage, last_error()});
  const auto abandon = [&](Step step) {
    const auto error = last_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(WriteError{step, error});
  };
  if (!write_all(fd, bytes)) return abandon(Step::Write);
  if (::fsync(fd) != 0) return abandon(Step::Sync);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(WriteError{Step::Commit, error});
  }
  return {};
}

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  auto sibling = path;
  sibling.replace_extension("next-" + std::to_string(::getpid()));
  {
    const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    const bool ok = write_all(fd, bytes);
    const auto error = last_error();
    ::close(fd);
    if (!ok) return std::unexpected(error);
  }
  if (::rename(sibling.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error_text(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(error_text(errno));
  return buffer.str();
}

std::string error_text(int errnum) { return std::strerror(errnum); }
std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace files
