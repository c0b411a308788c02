#pragma once
// The real glassport-helper as the host service runs it: a child process on pipes, with the
// environment in force (so a test's DISPLAY reaches it), read message by message as they arrive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "helper_harness.h"

namespace helper_test {

class HelperProcess {
 public:
  HelperProcess() {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    const auto environment = env::child_environment();
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VH_HELPER_BIN), nullptr};
    const int spawned = ::posix_spawn(&pid_, VH_HELPER_BIN, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the helper");
    to_ = std::exchange(in.write, -1);
    from_ = std::exchange(out.read, -1);
    errors_ = std::exchange(err.read, -1);
  }
  ~HelperProcess() {
    close_input();
    // A helper that does not end by itself after its input closed is a failure of the test, not
    // something to wait for.
    for (int i = 0; i < 500 && !reaped_; ++i) {
      reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped_) ::usleep(10000);
    }
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
    ::close(errors_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  void send(std::string_view line) { write_all(to_, std::string(line) + "\n"); }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next message, waiting up to `wait`; nothing when none came in time or output ended.
  std::optional<Message> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto m = take()) return m;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n > 0)
        buffer_.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0)
        closed_ = true;
    }
  }
  // The next message of this type, skipping (and keeping in `skipped`) the others.
  std::optional<Message> next_of(std::string_view type, std::chrono::milliseconds wait = std::chrono::seconds(10),
                                 std::vector<Message>* skipped = nullptr) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->header.value("type", "") == type) return m;
      if (skipped) skipped->push_back(std::move(*m));
    }
    return std::nullopt;
  }
  // Every message that arrives within `wait`.
  std::vector<Message> during(std::chrono::milliseconds wait) {
    std::vector<Message> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      if (auto m = next(left)) out.push_back(std::move(*m));
    }
  }
  // Closes the input and waits up to `wait` for the helper to end; false when it still runs.
  bool ends_within(std::chrono::milliseconds wait) {
    close_input();
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!reaped_ && std::chrono::steady_clock::now() < end) {
      reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped_) ::usleep(10000);
    }
    return reaped_;
  }
  // Standard error, once the helper has ended.
  std::string errors() {
    close_input();
    while (!closed_) next(std::chrono::seconds(5));
    if (!reaped_) reaped_ = ::waitpid(pid_, nullptr, 0) == pid_;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(errors_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  // One whole message from the buffer, if it holds one.
  std::optional<Message> take() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    Message m;
    m.header = nlohmann::json::parse(buffer_.substr(0, end));
    std::size_t len = 0;
    if (m.header.contains("len")) len = m.header["len"].get<std::size_t>();
    if (buffer_.size() < end + 1 + len) return std::nullopt;
    m.payload = buffer_.substr(end + 1, len);
    buffer_.erase(0, end + 1 + len);
    return m;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, errors_ = -1;
  std::string buffer_;
  bool closed_ = false;
  bool reaped_ = false;
};

}  // namespace helper_test
