// A whole-display picture as the host asks for it ("grab_display"), against ImageMagick's
// `import -window root` on the same 1920 × 1080 X display. The display is the benchmark's own
// Xvfb, painted with a desktop-like mix (gradients, flat panels, lines of "text" and a noisy photo)
// so that the PNG encoders have real work.
//
// Run: build with -DVH_BENCH=ON, then build/bench/desktop_bench. Compare
//   BM_HelperRunning/0     the running helper, full size (what import produces)
//   BM_HelperRunning/1600  the running helper with the default cap
//   BM_HelperProcess/0     a helper started for one picture, like import
//   BM_ImportWindowRoot    import -window root, one process per picture
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using bench::environment_with_display;
using bench::spawn;

constexpr int kWidth = 1920, kHeight = 1080;

// The benchmark's own X server, painted once.
class Screen {
 public:
  Screen() : server_(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24") {
    display_ = XOpenDisplay(server_.name().c_str());
    if (!display_) throw std::runtime_error("cannot open " + server_.name());
    paint();
  }
  ~Screen() { XCloseDisplay(display_); }
  const std::string& name() const { return server_.name(); }

 private:
  void paint() {
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint32_t& p = pixels[static_cast<std::size_t>(y) * kWidth + x];
        if (y < 32) {
          p = 0x2b2b2b;  // a panel
        } else if (x < 1100 && y < 700) {
          // A window: light background with lines of dark "glyphs".
          const bool text_line = (y % 22) > 6 && (y % 22) < 18 && x > 40 && x < 1060;
          p = text_line && (random() % 3 == 0) ? 0x202020 : 0xf6f6f6;
        } else if (x >= 1100 && y >= 300) {
          // A photo: smooth colour with noise.
          const std::uint32_t n = random() % 24;
          p = ((x / 8 + n) & 0xff) << 16 | ((y / 5 + n) & 0xff) << 8 | ((x + y) / 12 & 0xff);
        } else {
          p = ((y * 255 / kHeight) << 8) | (x * 255 / kWidth);  // a wallpaper gradient
        }
      }
    }
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
    const Pixmap pixmap = XCreatePixmap(display_, root, kWidth, kHeight, 24);
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(display_, gc);
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

  bench::Xvfb server_;
  Display* display_ = nullptr;
};

Screen& screen() {
  static Screen s;
  return s;
}

// A helper on pipes, answering requests one at a time.
class Helper {
 public:
  Helper() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({VH_HELPER_BIN}, environment_with_display(screen().name()), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Helper() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends one request and reads its reply with the payload; the payload's size.
  std::size_t frame(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
    std::string header;
    while (true) {
      fill();
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        header = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        break;
      }
      if (closed_) return 0;
    }
    const auto parsed = nlohmann::json::parse(header, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("len")) return 0;
    const auto len = parsed["len"].get<std::size_t>();
    while (buffer_.size() < len && !closed_) fill();
    if (buffer_.size() < len) return 0;
    buffer_.erase(0, len);
    return len;
  }

 private:
  void fill() {
    char chunk[1 << 16];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) closed_ = true;
    else buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

std::string grab_request(std::int64_t max_px) {
  return "{\"cmd\":\"grab_display\",\"max_px\":" + std::to_string(max_px) + "}";
}

void BM_HelperRunning(benchmark::State& state) {
  Helper helper;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = helper.frame(grab_request(state.range(0)));
    if (bytes == 0) return state.SkipWithError("no frame");
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HelperRunning)->Arg(0)->Arg(1600)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HelperProcess(benchmark::State& state) {
  for (auto _ : state) {
    Helper helper;
    if (helper.frame(grab_request(state.range(0))) == 0) return state.SkipWithError("no frame");
  }
}
BENCHMARK(BM_HelperProcess)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ImportWindowRoot(benchmark::State& state) {
  const auto env = environment_with_display(screen().name());
  char path[] = "/tmp/vh-import-XXXXXX.png";
  const int fd = ::mkstemps(path, 4);
  if (fd < 0) return state.SkipWithError("no temporary file");
  ::close(fd);
  for (auto _ : state) {
    const pid_t pid = spawn({"import", "-window", "root", std::string("png:") + path}, env);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ::unlink(path);
      return state.SkipWithError("import failed (is imagemagick installed?)");
    }
  }
  ::unlink(path);
}
BENCHMARK(BM_ImportWindowRoot)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
