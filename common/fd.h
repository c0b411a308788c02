#pragma once
// An owned file descriptor: closed exactly once, when dropped or reset, so that no early return
// leaks one. Closing keeps errno, so a failure can still be read after the guard went away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fd {

class Owned {
 public:
  Owned() = default;
  explicit Owned(int fd) noexcept : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of a new pipe (close-on-exec unless `flags` say otherwise); false with errno set.
inline bool make_pipe(Owned& read_end, Owned& write_end, int flags = O_CLOEXEC) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

}  // namespace fd
