#pragma once
// Runs the helper's request server in this process over pipes and reads back what it wrote,
// split into messages by the wire framing (a JSON line, then "len" raw bytes when announced).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.h"
#include "helper/serve.h"
#include "helper/state.h"
#include "tests/support/wait.h"

namespace helper_test {

struct Message {
  nlohmann::json header;
  std::string payload;  // the "len" bytes after the header, when it has "len"
};

// Splits the stream; a framing fault (a line that is not one JSON object, a payload cut short,
// bytes after the last line feed) throws with where it happened.
inline std::vector<Message> parse_stream(std::string_view bytes) {
  std::vector<Message> messages;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find('\n', at);
    if (end == std::string_view::npos) throw std::runtime_error("unterminated line at byte " + std::to_string(at));
    Message m;
    try {
      m.header = nlohmann::json::parse(bytes.substr(at, end - at));
    } catch (const std::exception& e) {
      throw std::runtime_error("line at byte " + std::to_string(at) + " is not JSON: " + e.what());
    }
    if (!m.header.is_object()) throw std::runtime_error("line at byte " + std::to_string(at) + " is not an object");
    at = end + 1;
    if (m.header.contains("len")) {
      const auto len = m.header["len"].get<std::size_t>();
      if (bytes.size() - at < len) throw std::runtime_error("payload cut short at byte " + std::to_string(at));
      m.payload = std::string(bytes.substr(at, len));
      at += len;
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

inline void write_all(int fd, std::string_view bytes) {
  if (files::write_all(fd, bytes) != 0) throw std::runtime_error("write failed");
}

// Reads a pipe into memory on a thread of its own until every writer has closed it.
class PipeDrain {
 public:
  explicit PipeDrain(int fd, std::size_t read_chunk = 65536)
      : reader_([this, fd, read_chunk] {
          std::vector<char> chunk(read_chunk);
          for (;;) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0) {
              std::lock_guard hold(mutex_);
              bytes_.append(chunk.data(), static_cast<std::size_t>(n));
            } else if (!(n < 0 && errno == EINTR))
              break;
          }
        }) {}
  ~PipeDrain() { join(); }
  const std::string& join() {
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }
  // What has arrived so far, while writers may still be writing.
  std::string so_far() {
    std::lock_guard hold(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  std::thread reader_;
};

// A fresh process state whose standard output and standard error are pipes that threads drain
// into memory.
class OutputCapture {
 public:
  explicit OutputCapture(std::size_t read_chunk = 65536)
      : scoped_(helper::StartupOptions{.output_fd = out_.write, .error_fd = err_.write}),
        out_reader_(out_.read, read_chunk),
        err_reader_(err_.read) {}
  ~OutputCapture() { finish(); }

  helper::HelperState& state() { return scoped_.get(); }
  int fd() const { return out_.write; }

  // Everything written so far, once every writer is done.
  const std::string& finish() {
    out_.close_write();
    err_.close_write();
    err_reader_.join();
    return out_reader_.join();
  }
  std::vector<Message> messages() { return parse_stream(finish()); }
  // Waits until the whole messages written so far satisfy `done` (a watch reports in its own
  // time); false when they still do not after `limit`.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return test_support::wait_until(
        [&] {
          const std::string bytes = out_reader_.so_far();
          std::vector<nlohmann::json> headers;
          try {
            for (auto& m : parse_stream(std::string_view(bytes).substr(0, bytes.rfind('\n') + 1)))
              headers.push_back(std::move(m.header));
          } catch (const std::runtime_error&) {
            return false;  // a payload still on its way
          }
          return done(headers);
        },
        limit);
  }
  // What went to standard error, once every writer is done.
  const std::string& errors() {
    finish();
    return err_reader_.join();
  }

 private:
  Pipe out_, err_;
  helper::ScopedState scoped_;
  PipeDrain out_reader_, err_reader_;
};

// Feeds `input` to `serve` through a pipe and returns what it wrote.
inline std::vector<Message> serve_input(OutputCapture& capture, const std::string& input,
                                        const helper::Handlers& handlers = {}) {
  Pipe in;
  std::thread feeder([&] {
    write_all(in.write, input);
    in.close_write();
  });
  helper::serve(in.read, handlers);
  feeder.join();
  return capture.messages();
}

inline std::vector<Message> serve_input(const std::string& input, const helper::Handlers& handlers = {}) {
  OutputCapture capture;
  return serve_input(capture, input, handlers);
}

inline std::vector<nlohmann::json> headers(const std::vector<Message>& messages) {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages) out.push_back(m.header);
  return out;
}

// Bytes as lower-case hexadecimal.
inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline nlohmann::json error_reply(const std::string& text) { return {{"type", "error"}, {"error", text}}; }

}  // namespace helper_test
