// A live display cast against ffmpeg's screen grabber with x264 on the same display, in the same
// run, for the same time: the benchmark's own 1920 × 1080 Xvfb with a desktop-like picture and a
// block of content moving every frame (drawn about 120 times a second, so that every capture at
// 60 frames a second sees a change).
//
//   helper: {"cmd":"start_cast","fps":60,"max_px":0,"codec":"h264"}, counted in "nal" messages
//   ffmpeg: -f x11grab -framerate 60 -video_size 1920x1080 -i :N -c:v libx264 -preset ultrafast
//           -tune zerolatency -f null -   (with -t for the duration)
//
// For each: frames per second, CPU time per frame of the process and of the X server beside it;
// for the helper also the first-frame latency (start_cast written to the first "nal" read, on a
// helper that has answered a ping).
//
// Run: configure with -DVH_BENCH=ON, build cast_bench, then build/bench/cast_bench [SECONDS].
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using bench::environment_with_display;
using bench::spawn;

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

// CPU seconds (user and system) a running process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a child that has ended, from its resource use.
double wait_cpu_seconds(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The benchmark's own X server, with a desktop-like background and a block that moves.
class BenchScreen {
 public:
  BenchScreen() : server_(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24") {
    mover_ = std::thread([this] { move(); });
  }
  ~BenchScreen() {
    stop_ = true;
    mover_.join();
  }
  const std::string& name() const { return server_.name(); }
  pid_t server() const { return server_.pid(); }

 private:
  // Paints the background once, then moves a 480 × 320 block of "text" across it, restoring what
  // it covered, about 120 times a second.
  void move() {
    Display* d = XOpenDisplay(server_.name().c_str());
    if (!d) return;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        auto& p = pixels[static_cast<std::size_t>(y) * kWidth + x];
        if (y < 32) p = 0x2b2b2b;
        else if (x >= 1100 && y >= 300) {
          const std::uint32_t n = random() % 24;
          p = ((x / 8 + n) & 0xff) << 16 | ((y / 5 + n) & 0xff) << 8 | ((x + y) / 12 & 0xff);
        } else {
          p = ((y * 255 / kHeight) << 8) | (x * 255 / kWidth);
        }
      }
    }
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                 kWidth, kHeight, 32, 0);
    const Pixmap background = XCreatePixmap(d, root, kWidth, kHeight, 24);
    GC gc = XCreateGC(d, background, 0, nullptr);
    XPutImage(d, background, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    image->data = nullptr;
    XDestroyImage(image);
    // The block: a light page with lines of dark "glyphs".
    const int bw = 480, bh = 320;
    const Pixmap block = XCreatePixmap(d, root, bw, bh, 24);
    XSetForeground(d, gc, 0xf6f6f6);
    XFillRectangle(d, block, gc, 0, 0, bw, bh);
    XSetForeground(d, gc, 0x202020);
    for (int line = 0; line < bh / 22; ++line) {
      for (int x = 20; x < bw - 20; x += 7) {
        if (random() % 3) XFillRectangle(d, block, gc, x, line * 22 + 8, 5, 10);
      }
    }
    XCopyArea(d, background, root, gc, 0, 0, kWidth, kHeight, 0, 0);
    int x = 0, y = 40, dx = 9, dy = 5;
    auto next = Clock::now();
    while (!stop_) {
      XCopyArea(d, background, root, gc, x, y, bw, bh, x, y);
      x += dx;
      y += dy;
      if (x < 0 || x + bw > kWidth) dx = -dx, x += 2 * dx;
      if (y < 32 || y + bh > kHeight) dy = -dy, y += 2 * dy;
      XCopyArea(d, block, root, gc, 0, 0, bw, bh, x, y);
      XSync(d, False);
      next += std::chrono::microseconds(8333);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }

  bench::Xvfb server_;
  std::thread mover_;
  std::atomic<bool> stop_ = false;
};

struct Figures {
  double seconds = 0;
  long frames = 0;
  double cpu = 0;     // the process, seconds
  double server = 0;  // the X server during the run, seconds
  double first_frame_ms = -1;
};

// The helper casting the display for `seconds` after its first unit.
Figures run_helper(const BenchScreen& screen, double seconds) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn({VH_HELPER_BIN}, environment_with_display(screen.name()), in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) throw std::runtime_error("cannot start the helper");
  Figures f;
  // The helper runs when the host asks for a cast: its start-up is not part of the latency.
  const std::string ping = "{\"cmd\":\"ping\"}\n";
  std::string pong;
  char byte;
  if (::write(in[1], ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) {
    throw std::runtime_error("cannot write to the helper");
  }
  while (pong.find('\n') == std::string::npos && ::read(out[0], &byte, 1) == 1) pong += byte;
  if (pong != "{\"type\":\"pong\"}\n") throw std::runtime_error("the helper did not answer");
  const double server_before = cpu_seconds(screen.server());
  const std::string request = R"({"cmd":"start_cast","fps":60,"max_px":0,"codec":"h264"})" "\n";
  const auto written = Clock::now();
  if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot write to the helper");
  }
  std::string buffer;
  std::size_t skip = 0;  // payload bytes still to pass over
  Clock::time_point first{}, end{};
  bool stopping = false;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      if (skip > 0) {
        const std::size_t take = std::min(skip, buffer.size());
        buffer.erase(0, take);
        skip -= take;
        if (skip > 0) break;
      }
      const auto line_end = buffer.find('\n');
      if (line_end == std::string::npos) break;
      const auto header = nlohmann::json::parse(buffer.substr(0, line_end), nullptr, false);
      buffer.erase(0, line_end + 1);
      if (!header.is_object()) continue;
      skip = header.value("len", std::size_t{0});
      const std::string type = header.value("type", "");
      if (type == "nal" && !stopping) {
        const auto now = Clock::now();
        if (f.frames == 0) {
          first = now;
          end = first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
          f.first_frame_ms = std::chrono::duration<double, std::milli>(now - written).count();
        }
        ++f.frames;
        if (now >= end) {
          stopping = true;
          const std::string stop = "{\"cmd\":\"stop_cast\"}\n";
          (void)::write(in[1], stop.data(), stop.size());
          ::close(in[1]);
        }
      } else if (type == "error" || type == "cast_error") {
        std::fprintf(stderr, "helper: %s\n", header.dump().c_str());
      }
    }
  }
  ::close(out[0]);
  f.seconds = std::chrono::duration<double>(end - first).count();
  f.cpu = wait_cpu_seconds(pid);
  f.server = cpu_seconds(screen.server()) - server_before;
  return f;
}

// ffmpeg grabbing the display with x264 for `seconds`.
Figures run_ffmpeg(const BenchScreen& screen, double seconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const double server_before = cpu_seconds(screen.server());
  const auto started = Clock::now();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  const pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate",
                           "60", "-video_size", "1920x1080", "-i", screen.name(), "-c:v", "libx264", "-preset",
                           "ultrafast", "-tune", "zerolatency", "-t", duration, "-progress", "pipe:1", "-f", "null",
                           "-"},
                          environment_with_display(screen.name()), -1, out[1]);
  ::close(out[1]);
  if (pid < 0) throw std::runtime_error("cannot start ffmpeg (is it installed?)");
  Figures f;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  f.cpu = wait_cpu_seconds(pid);
  f.server = cpu_seconds(screen.server()) - server_before;
  f.seconds = std::min(seconds, std::chrono::duration<double>(Clock::now() - started).count());
  if (const auto at = text.rfind("frame="); at != std::string::npos) f.frames = std::stol(text.substr(at + 6));
  return f;
}

void print(const char* name, const Figures& f) {
  const double frames = static_cast<double>(std::max(1L, f.frames));
  std::printf("%-8s %6ld frames in %5.2f s = %6.2f frames/s; CPU %7.3f s = %6.2f ms/frame; X server %6.2f ms/frame",
              name, f.frames, f.seconds, frames / f.seconds, f.cpu, 1000 * f.cpu / frames, 1000 * f.server / frames);
  if (f.first_frame_ms >= 0) std::printf("; first frame %.1f ms", f.first_frame_ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: cast_bench [SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    BenchScreen screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the background is painted
    const Figures helper = run_helper(screen, seconds);
    const Figures ffmpeg = run_ffmpeg(screen, seconds);
    print("helper", helper);
    print("ffmpeg", ffmpeg);
    const double helper_fps = static_cast<double>(helper.frames) / helper.seconds;
    const double ffmpeg_fps = static_cast<double>(ffmpeg.frames) / ffmpeg.seconds;
    const double helper_cpu = helper.cpu / static_cast<double>(std::max(1L, helper.frames));
    const double ffmpeg_cpu = ffmpeg.cpu / static_cast<double>(std::max(1L, ffmpeg.frames));
    std::printf("ratio helper/ffmpeg: frames/s %.2f, CPU per frame %.2f (goal: at least 1.00, at most 1.00)\n",
                helper_fps / ffmpeg_fps, helper_cpu / ffmpeg_cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cast_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
