#pragma once
// A FUSE file system that never answers a lookup, as any user's application may mount one: it
// starts (answers the kernel's first request), then leaves every other request waiting, so that
// resolving a path below its folder blocks the caller, whatever the caller's flags, until the
// file system goes. Dropping it ends its connection (every request still waiting fails) and
// unmounts the folder. Mounting takes root; mounted() says whether it worked.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace helper_test {

class SilentFuse {
 public:
  explicit SilentFuse(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    const std::string options = "fd=" + std::to_string(device_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("silent", folder_.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    serving_ = std::thread([this] { serve(); });
  }
  ~SilentFuse() {
    if (serving_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      serving_.join();
    }
    // The last descriptor of the device gone, the kernel ends the connection.
    if (device_ >= 0) ::close(device_);
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    for (const int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentFuse(const SilentFuse&) = delete;
  SilentFuse& operator=(const SilentFuse&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void serve() {
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 4096);
    for (;;) {
      pollfd fds[] = {{device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const ssize_t n = ::read(device_, request.data(), request.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in{};
      std::memcpy(&in, request.data(), sizeof in);
      if (in.opcode != FUSE_INIT) continue;  // never answered
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } reply{};
      reply.header.len = sizeof reply;
      reply.header.unique = in.unique;
      reply.init.major = FUSE_KERNEL_VERSION;
      reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
      reply.init.max_write = 4096;
      (void)::write(device_, &reply, sizeof reply);
    }
  }

  std::filesystem::path folder_;
  int device_ = -1;
  int wake_[2] = {-1, -1};
  bool mounted_ = false;
  std::thread serving_;
};

}  // namespace helper_test
