// The built glassport-helper program: what the host and the application's smoke test see.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "helper/platform/libav/libav.h"
#include "helper_harness.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

process::Output run_helper(const std::vector<std::string>& args, const std::string& input,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv{VH_HELPER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.stdin_data = input;
  options.env_set = std::move(env);
  options.time_limit = std::chrono::seconds(30);
  auto out = process::run(argv, options);
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

TEST(HelperProgram, AnswersUntilEndOfInputThenExitsZero) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{}, "", ""},
      {{}, "{\"cmd\":\"ping\"}\n", "{\"type\":\"pong\"}\n"},
      {{}, "{\"cmd\":\"ping\"}", "{\"type\":\"pong\"}\n"},
      {{}, "nonsense\n\n{\"cmd\":\"ping\"}\n", "{\"type\":\"error\",\"error\":\"bad request\"}\n{\"type\":\"pong\"}\n"},
      {{"--serve", "--file-drop"}, "{\"cmd\":\"ping\"}\n", "{\"type\":\"pong\"}\n"},  // only the first argument counts
  };
  for (const auto& c : cases) {
    // A cancel descriptor naming standard input must not take request bytes away.
    const auto out = run_helper(c.args, c.input, {{"VANTOR_CONTROL_CANCEL_FD", "0"}});
    EXPECT_EQ(out.exit_code, 0) << c.input;
    EXPECT_EQ(out.out, c.out) << c.input;
    EXPECT_EQ(out.err, "") << c.input;
  }
}

// An X display that takes connections and never answers them, as a stopped X server does: a
// connection waits in its queue, where the test sees it.
class SilentDisplay {
 public:
  SilentDisplay() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Xlib looks for display N first at this abstract name; the first free number is ours.
    for (int n = 5000 + ::getpid() % 1000; fd_ >= 0 && n < 7000; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::memcpy(where.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&where), length) == 0 && ::listen(fd_, 8) == 0) {
        name_ = ":" + std::to_string(n);
        return;
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  // Empty when no display number was free.
  const std::string& name() const { return name_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// A helper that typed nothing has nothing to give back to the display as it ends: it ends without
// connecting to it, even when the display would never answer.
TEST(HelperProgram, EndsWithoutTheDisplayWhenNothingWasTyped) {
  SilentDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no free display number";
  std::vector<std::string> argv{VH_HELPER_BIN};
  process::Options options;
  options.stdin_data = "{\"cmd\":\"ping\"}\n";
  options.env_set = {{"DISPLAY", display.name()}};
  options.time_limit = std::chrono::seconds(20);  // a generous ceiling: stuck, it would never end
  const auto out = process::run(argv, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(out->out.starts_with("{\"type\":\"pong\"}\n")) << out->out;
  EXPECT_FALSE(display.connected());
}

// Xlib and its extensions, GLib, ICU, the encoders, the toolkit, GIO and GObject, the
// accessibility library, libcrypto and zlib are opened when first needed: linked, they made up
// nearly all of a helper's start-up, and a ping needs none of them. The C++ runtime and the
// formatting library are built in, and the JSON reader's keyed hash needs no libsodium: the helper
// starts with the C library and libm alone.
TEST(HelperProgram, StartsWithoutTheLibrariesItOpensOnDemand) {
  // The dynamic linker lists what it would load and runs nothing.
  const auto out = run_helper({}, "", {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_NE(out.out.find("libc.so"), std::string::npos) << out.out;
  for (const char* later :
       {"libX11",     "libxcb",    "libXext",     "libXtst",    "libXi.",   "libXcomposite", "libXdamage", "libXfixes",
        "libXrandr",  "libXRes",   "libglib-2.0", "libpcre2",   "libicuuc", "libicudata",    "libavcodec", "libswscale",
        "libavutil",  "libgtk-3",  "libgdk-3",    "libgio-2.0", "libatspi", "libcrypto",     "libz.so",    "libpng",
        "libgobject", "libstdc++", "libgcc_s",    "libfmt",     "libsodium"}) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own runtime, a shared library, links the unwinder's.
    if (std::string_view(later) == "libgcc_s") continue;
#endif
    EXPECT_EQ(out.out.find(later), std::string::npos) << later;
  }
}

// A system without the encoder libraries still has a working helper: the cast is refused with
// its error reply and every other request is answered as before.
TEST(HelperProgram, ACastWithoutTheEncoderLibrariesFailsCleanly) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  // An empty file under the encoder's name, found first, is a library the loader cannot open.
  test_support::TempDir libraries;
  test_support::write_text(libraries.path() / helper::platform::libav::libav_sonames().front(), "");
  const auto out = run_helper({},
                              "{\"cmd\":\"start_cast\"}\n{\"cmd\":\"ping\"}\n"
                              "{\"cmd\":\"grab_display\",\"max_px\":200}\n{\"cmd\":\"stop_cast\"}\n",
                              {{"LD_LIBRARY_PATH", libraries.path().string()}});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.err, "");
  const auto messages = helper_test::parse_stream(out.out);
  ASSERT_EQ(messages.size(), 4u) << out.out;
  EXPECT_EQ(messages[0].header["type"], "error");
  EXPECT_TRUE(messages[0].header["error"].get<std::string>().starts_with("VTCompressionSessionCreate h264 "))
      << messages[0].header;
  EXPECT_EQ(messages[1].header, nlohmann::json({{"type", "pong"}}));
  // The scaled picture needs the scaler alone.
  EXPECT_EQ(messages[2].header["type"], "frame");
  EXPECT_EQ(messages[2].header["w"], 200);
  EXPECT_FALSE(messages[2].payload.empty());
  EXPECT_EQ(messages[3].header, nlohmann::json({{"type", "cast_stopped"}}));
}

TEST(HelperProgram, AWatchRunsUntilEndOfInput) {
  // Without a display the watch sees no input and no application, and still starts and stops.
  const auto out = run_helper({}, "{\"cmd\":\"start_watch\"}\n{\"cmd\":\"ping\"}\n", {{"DISPLAY", ""}});
  EXPECT_EQ(out.exit_code, 0);
  const auto messages = helper_test::headers(helper_test::parse_stream(out.out));
  ASSERT_GE(messages.size(), 3u) << out.out;
  EXPECT_EQ(messages.front()["type"], "watch_started");
  EXPECT_EQ(messages.front()["input_tap"], false);
  EXPECT_EQ(messages.back(), nlohmann::json({{"type", "watch_stopped"}, {"reason", "stdin_closed"}}));
  EXPECT_NE(std::find(messages.begin(), messages.end(), nlohmann::json({{"type", "pong"}})), messages.end());
}

TEST(HelperProgram, FileDropChildPrintsOneResultLineAndExitsZero) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--file-drop"}, "{\"ok\":false,\"reason\":\"bad_arguments\"}\n"},
      {{"--file-drop", "10", "20"}, "{\"ok\":false,\"reason\":\"bad_arguments\"}\n"},
      {{"--file-drop", " 10", "20", "/tmp/x"}, "{\"ok\":false,\"reason\":\"bad_arguments\"}\n"},
      {{"--file-drop", "10px", "20", "/tmp/x"}, "{\"ok\":false,\"reason\":\"bad_arguments\"}\n"},
      {{"--file-drop", "10", "", "/tmp/x"}, "{\"ok\":false,\"reason\":\"bad_arguments\"}\n"},
      // Sound arguments without a display to drag on.
      {{"--file-drop", "10.5", "-2e1", "/tmp/x"}, "{\"ok\":false,\"reason\":\"drop_failed\"}\n"},
  };
  for (const auto& c : cases) {
    // No input: the child never reads it, and a write to a pipe nobody reads would end this test.
    const auto out = run_helper(c.args, "", {{"DISPLAY", ""}});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, c.out) << c.args.size();
    EXPECT_EQ(out.err, "");
  }
}

}  // namespace
