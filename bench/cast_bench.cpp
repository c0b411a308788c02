// A live display cast against ffmpeg's screen grabber with x264 on the same display, in the same
// run, for the same time, in alternating rounds: the benchmark's own 1920 × 1080 Xvfb with a
// desktop-like picture and a block of content moving every frame (drawn about 120 times a
// second, so that every capture at 60 frames a second sees a change).
//
//   helper: {"cmd":"start_cast","fps":60,"max_px":0,"codec":"h264","bitrate":4000000}, counted in
//           "nal" messages
//   ffmpeg: -f x11grab -framerate 60 -video_size 1920x1080 -i :N, then libx264 with the helper's
//           own settings (preset ultrafast, tune zerolatency, High profile with the 8x8 transform,
//           no B-frames, a key frame every 2 s, 4 Mbit/s, forced IDR, repeated headers, Annex B),
//           written as an H.264 stream to a pipe that the benchmark reads, as it reads the
//           helper's, each frame as it is encoded (-flush_packets 1), counted in frames; only the frames it grabbed are
//           encoded, none repeated to keep the rate, as the helper does
//
// ffmpeg runs twice a round: as it converts by default (its bicubic scaler, inserted where the
// grabbed pixels meet the encoder's format), and with the helper's conversion asked explicitly
// ("-vf scale=flags=bilinear+full_chroma_inp,format=yuv420p": bilinear, with full chroma input),
// since -sws_flags does not reach the converter ffmpeg 5.1 inserts. The second is the equal race.
//
// Two pairs race: with threads as each decides by itself (x264 picks them from the processors it
// may use), and single-threaded: both pinned to one processor (taskset), where x264 picks one
// thread, ffmpeg also told -threads 1. Equal settings in each pair, so the CPU per frame compares
// the same work (with the same conversion: against ffmpeg with the same scaler).
//
// For each: frames per second, CPU time per frame of the process and of the X server beside it,
// all taken in the steady state: from one second after the side's first frame arrived, for the
// round's seconds (the CPU time read from the running process at both ends), so that neither
// side's start-up counts; and the time to the first frame: for both sides from the program's
// start to its first frame read (the helper answering one ping on the way, as the host checks it
// first), and for the helper also from start_cast written, on a helper that has answered a ping,
// to its first "nal" read. A side that has not finished its round
// well after its time is killed, and the benchmark stops with an error.
//
// Run: configure with -DVH_BENCH=ON, build cast_bench, then build/bench/cast_bench [SECONDS] [ROUNDS].
// It prints the load average, each side's figures as min / median / max over the rounds, and the
// ratios of the helper to each ffmpeg run of its pair.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using bench::environment_with_display;

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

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
        if (y < 32)
          p = 0x2b2b2b;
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
  double cpu = 0;                         // the process, seconds
  double server = 0;                      // the X server during the run, seconds
  double first_frame_ms = -1;             // from start_cast written (the helper only)
  double first_frame_from_start_ms = -1;  // from the program's start
};

constexpr long kBitrate = 4000000;
// How long past its cast time a side may take before it counts as hung.
constexpr auto kGrace = std::chrono::seconds(30);

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The processor a single-threaded side is pinned to: the last one we may use ("" when none can
// be told), away from the first ones where the system's own work tends to run.
std::string last_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  return "";
}

// `argv` as it runs on one processor, or as it is when `processor` is empty.
std::vector<std::string> pinned(const std::string& processor, std::vector<std::string> argv) {
  if (processor.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", processor});
  return argv;
}

// The steady state: both sides are measured from one second after their first frame, for the
// race's seconds, so that neither side's start-up (loading libraries, opening the display, setting
// up the encoder) counts as a frame's cost.
constexpr double kSettleSeconds = 1.0;

// What a running side has done up to now: its CPU seconds, the X server's, and its frames.
struct Mark {
  Clock::time_point at;
  double cpu = 0, server = 0;
  long frames = 0;
};

Mark mark(const BenchScreen& screen, pid_t pid, long frames) {
  return {Clock::now(), bench::cpu_seconds(pid), bench::cpu_seconds(screen.server()), frames};
}

// The figures between two marks.
Figures between(const Mark& from, const Mark& to) {
  Figures f;
  f.seconds = std::chrono::duration<double>(to.at - from.at).count();
  f.frames = to.frames - from.frames;
  f.cpu = to.cpu - from.cpu;
  f.server = to.server - from.server;
  return f;
}

// Marks a side as its frames arrive: the first frame's time, the mark one second later, and the
// last one once `seconds` more have passed.
class Window {
 public:
  explicit Window(double seconds) : seconds_(seconds) {}
  // A frame has arrived; answers true once the window is over.
  bool frame(const BenchScreen& screen, pid_t pid) {
    ++frames_;
    const auto now = Clock::now();
    if (frames_ == 1) first_ = now;
    if (!start_ && now - first_ >= std::chrono::duration<double>(kSettleSeconds)) start_ = mark(screen, pid, frames_);
    if (start_ && !end_ && now - start_->at >= std::chrono::duration<double>(seconds_))
      end_ = mark(screen, pid, frames_);
    return end_.has_value();
  }
  Clock::time_point first() const { return first_; }
  // The figures of the window; throws when `side` never got through it.
  Figures figures(const char* side) const {
    if (!end_) throw std::runtime_error(std::string(side) + " did not cast through its window");
    return between(*start_, *end_);
  }

 private:
  double seconds_;
  long frames_ = 0;
  Clock::time_point first_{};
  std::optional<Mark> start_, end_;
};

// The helper casting the display, on one processor when `processor` names one.
Figures run_helper(const BenchScreen& screen, double seconds, const std::string& processor = "") {
  const auto started = Clock::now();
  bench::Piped helper(pinned(processor, {VH_HELPER_BIN}), environment_with_display(screen.name()));
  const auto deadline = after(kSettleSeconds + seconds) + kGrace;
  // The helper runs when the host asks for a cast: its start-up is not part of the latency.
  std::string line;
  if (!helper.send("{\"cmd\":\"ping\"}\n") || !helper.line(line, deadline) || line != "{\"type\":\"pong\"}") {
    throw std::runtime_error("the helper did not answer");
  }
  const auto written = Clock::now();
  if (!helper.send(R"({"cmd":"start_cast","fps":60,"max_px":0,"codec":"h264","bitrate":)" + std::to_string(kBitrate) +
                   "}\n")) {
    throw std::runtime_error("cannot write to the helper");
  }
  Window window(seconds);
  bool over = false;
  auto& buffer = helper.output();
  while (helper.line(line, deadline)) {
    const auto header = nlohmann::json::parse(line, nullptr, false);
    if (!header.is_object()) continue;
    const std::size_t len = header.value("len", std::size_t{0});  // the payload after the line
    while (buffer.size() < len && helper.fill(deadline)) {
    }
    buffer.erase(0, std::min(len, buffer.size()));
    const std::string type = header.value("type", "");
    if (type == "nal" && !over) {
      over = window.frame(screen, helper.pid());
      if (over) {
        (void)helper.send("{\"cmd\":\"stop_cast\"}\n");
        helper.close_input();
      }
    } else if (type == "error" || type == "cast_error") {
      std::fprintf(stderr, "helper: %s\n", header.dump().c_str());
    }
  }
  Figures f = window.figures("the helper");
  f.first_frame_ms = std::chrono::duration<double, std::milli>(window.first() - written).count();
  f.first_frame_from_start_ms = std::chrono::duration<double, std::milli>(window.first() - started).count();
  helper.wait_cpu();
  return f;
}

// Counts the frames of an H.264 stream (Annex B) as it arrives in pieces: a frame begins with a
// slice whose first macroblock is 0 (x264 may cut a frame into several slices).
class FrameCounter {
 public:
  // Answers how many frames began in `bytes`.
  long feed(std::string_view bytes) {
    long frames = 0;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      switch (state_) {
        case State::Scan:
          if (b == 0) {
            ++zeros_;
          } else {
            if (b == 1 && zeros_ >= 2) state_ = State::Header;
            zeros_ = 0;
          }
          break;
        case State::Header:
          type_ = b & 0x1f;
          state_ = State::Slice;
          break;
        case State::Slice:
          // first_mb_in_slice is an Exp-Golomb number: 0 is the single bit 1.
          if ((type_ == 1 || type_ == 5) && (b & 0x80)) ++frames;
          state_ = State::Scan;
          zeros_ = b == 0 ? 1 : 0;
          break;
      }
    }
    return frames;
  }

 private:
  enum class State { Scan, Header, Slice };
  State state_ = State::Scan;
  int zeros_ = 0;
  int type_ = 0;
};

// ffmpeg grabbing the display and encoding with the helper's x264 settings, its stream read from
// a pipe as the helper's is; on one processor and with one thread when `processor` names one;
// converting to the encoder's format as the helper does with `same_scaler`, else by its default.
Figures run_ffmpeg(const BenchScreen& screen, double seconds, bool same_scaler, const std::string& processor = "") {
  char duration[32];  // a bound only: it is stopped once its window is over
  std::snprintf(duration, sizeof duration, "%.3f", kSettleSeconds + seconds + 10);
  std::vector<std::string> argv{"ffmpeg",
                                "-nostdin",
                                "-hide_banner",
                                "-nostats",
                                "-loglevel",
                                "error",
                                "-f",
                                "x11grab",
                                "-framerate",
                                "60",
                                "-video_size",
                                "1920x1080",
                                "-i",
                                screen.name(),
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-tune",
                                "zerolatency",
                                "-profile:v",
                                "high",
                                "-bf",
                                "0",
                                "-g",
                                "120",
                                "-b:v",
                                std::to_string(kBitrate),
                                "-forced-idr",
                                "1",
                                "-x264-params",
                                "repeat-headers=1:annexb=1:8x8dct=1",
                                "-pix_fmt",
                                "yuv420p",
                                "-fps_mode",
                                "passthrough",
                                "-t",
                                duration,
                                "-flush_packets",
                                "1",
                                "-f",
                                "h264",
                                "pipe:1"};
  if (!processor.empty()) argv.insert(std::find(argv.begin(), argv.end(), "libx264") + 1, {"-threads", "1"});
  if (same_scaler) {
    const auto format = std::find(argv.begin(), argv.end(), "-pix_fmt");
    *format = "-vf";
    *(format + 1) = "scale=flags=bilinear+full_chroma_inp,format=yuv420p";
  }
  const auto started = Clock::now();
  bench::Piped ffmpeg(pinned(processor, argv), environment_with_display(screen.name()));
  const auto deadline = after(kSettleSeconds + seconds) + kGrace;
  Window window(seconds);
  FrameCounter counter;
  bool over = false;
  while (!over && ffmpeg.fill(deadline)) {
    for (long n = counter.feed(ffmpeg.output()); n > 0 && !over; --n) over = window.frame(screen, ffmpeg.pid());
    ffmpeg.output().clear();
  }
  ::kill(ffmpeg.pid(), SIGKILL);  // its figures are taken
  Figures f = window.figures("ffmpeg");
  f.first_frame_from_start_ms = std::chrono::duration<double, std::milli>(window.first() - started).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!(seconds > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: cast_bench [SECONDS] [ROUNDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    const std::string processor = last_processor();
    if (processor.empty()) throw std::runtime_error("no processor to pin the single-threaded pair to");
    BenchScreen screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the background is painted
    std::vector<Figures> helper, ffmpeg, ffmpeg_same, helper_one, ffmpeg_one, ffmpeg_one_same;
    const auto side = [&](const char* name, std::vector<Figures>& into, auto run) {
      return bench::Side{name, [&into, run] {
                           into.push_back(run());
                           return 0.0;
                         }};
    };
    std::printf("%d rounds of %.1f s each side; the single-threaded pair on processor %s\n", rounds, seconds,
                processor.c_str());
    bench::print_load();
    // The sides keep their own figures; the race only sets the order.
    bench::alternate(
        rounds, {side("helper", helper, [&] { return run_helper(screen, seconds); }),
                 side("ffmpeg", ffmpeg, [&] { return run_ffmpeg(screen, seconds, false); }),
                 side("ffmpeg same scaler", ffmpeg_same, [&] { return run_ffmpeg(screen, seconds, true); }),
                 side("helper 1 thread", helper_one, [&] { return run_helper(screen, seconds, processor); }),
                 side("ffmpeg 1 thread", ffmpeg_one, [&] { return run_ffmpeg(screen, seconds, false, processor); }),
                 side("ffmpeg 1 thread same scaler", ffmpeg_one_same,
                      [&] { return run_ffmpeg(screen, seconds, true, processor); })});
    // Each figure of each side, round by round.
    const auto per = [](const std::vector<Figures>& runs, auto figure) {
      std::vector<double> out;
      for (const auto& f : runs) out.push_back(figure(f));
      return out;
    };
    const auto fps = [](const Figures& f) { return static_cast<double>(f.frames) / f.seconds; };
    const auto cpu = [](const Figures& f) { return 1000 * f.cpu / static_cast<double>(std::max(1L, f.frames)); };
    const auto server = [](const Figures& f) { return 1000 * f.server / static_cast<double>(std::max(1L, f.frames)); };
    const auto report = [&](const std::string& threads, const std::vector<Figures>& ours,
                            const std::vector<Figures>& theirs, const std::vector<Figures>& same) {
      std::printf("\n%s\n", threads.c_str());
      bench::print_spread("helper frames/s", per(ours, fps), "");
      bench::print_spread("ffmpeg frames/s", per(theirs, fps), "");
      bench::print_spread("ffmpeg same scaler frames/s", per(same, fps), "");
      bench::print_spread("helper CPU per frame", per(ours, cpu), "ms");
      bench::print_spread("ffmpeg CPU per frame", per(theirs, cpu), "ms");
      bench::print_spread("ffmpeg same scaler CPU per frame", per(same, cpu), "ms");
      bench::print_spread("helper X server per frame", per(ours, server), "ms");
      bench::print_spread("ffmpeg X server per frame", per(theirs, server), "ms");
      bench::print_spread("ffmpeg same scaler X server per frame", per(same, server), "ms");
      const auto from_start = [](const Figures& f) { return f.first_frame_from_start_ms; };
      bench::print_spread("helper first frame from start_cast",
                          per(ours, [](const Figures& f) { return f.first_frame_ms; }), "ms");
      bench::print_spread("helper first frame from its start", per(ours, from_start), "ms");
      bench::print_spread("ffmpeg first frame from its start", per(theirs, from_start), "ms");
      bench::print_spread("ffmpeg-same first frame from its start", per(same, from_start), "ms");
      bench::print_ratio("helper/ffmpeg frames/s", per(ours, fps), per(theirs, fps));
      bench::print_ratio("helper/ffmpeg CPU per frame", per(ours, cpu), per(theirs, cpu));
      bench::print_ratio("helper/ffmpeg-same frames/s", per(ours, fps), per(same, fps));
      bench::print_ratio("helper/ffmpeg-same CPU per frame", per(ours, cpu), per(same, cpu));
      bench::print_ratio("helper/ffmpeg first frame from start", per(ours, from_start), per(theirs, from_start));
      bench::print_ratio("helper/ffmpeg-same first frame from start", per(ours, from_start), per(same, from_start));
    };
    report("threads as each decides", helper, ffmpeg, ffmpeg_same);
    report("single-threaded, on one processor", helper_one, ffmpeg_one, ffmpeg_one_same);
    bench::print_load();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cast_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
