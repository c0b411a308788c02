// A whole-display picture as the host asks for it ("grab_display"), against ImageMagick's
// `import -window root` on the same 1920 × 1080 X display, in alternating rounds. The display is
// the benchmark's own Xvfb, painted with a desktop-like mix (gradients, flat panels, lines of
// "text" and a noisy photo) so that the PNG encoders have real work.
//
// The helper writes its PNG as 8-bit RGB at zlib level 1 with the Sub filter; ImageMagick's default
// is level 7 with adaptive filtering. So import runs twice: at its default, and at the helper's
// effort (-quality 11: level 1, Sub; 8-bit RGB). Sides, one picture each a round:
//   helper process    a helper started for one picture and ended, as import is
//   import default    import -window root, ImageMagick's default PNG effort
//   import level 1    import -window root -depth 8 -define png:color-type=2 -quality 11
//   running helper    one picture from a helper that is already running (what the host does)
//
// Run: build with -DVH_BENCH=ON, then build/bench/desktop_bench [ROUNDS]. It prints each side's
// milliseconds per picture as min / median / max, the PNG sizes, and the ratios of the helper
// process to import at each effort and of the running helper to import at the helper's effort.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  Helper() : piped_({VH_HELPER_BIN}, environment_with_display(screen().name())) {}

  // Sends one request and reads its reply with the payload; the payload's size (0 for none).
  std::size_t frame(const std::string& request) {
    std::string header;
    if (!piped_.send(request + "\n") || !piped_.line(header)) return 0;
    const auto parsed = nlohmann::json::parse(header, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("len")) return 0;
    const auto len = parsed["len"].get<std::size_t>();
    auto& out = piped_.output();
    while (out.size() < len && piped_.fill()) {
    }
    if (out.size() < len) return 0;
    out.erase(0, len);
    return len;
  }

 private:
  bench::Piped piped_;
};

const std::string kGrab = R"({"cmd":"grab_display","max_px":0})";
// The helper's PNG: 8-bit RGB, zlib level 1, the Sub filter.
const std::vector<std::string> kHelperEffort = {"-depth", "8", "-define", "png:color-type=2", "-quality", "11"};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One picture by import into `path` with the extra arguments; milliseconds. Its size goes to `bytes`.
double import_once(const std::vector<std::string>& extra, const std::string& path, std::size_t& bytes) {
  std::vector<std::string> argv{"import", "-window", "root"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("png:" + path);
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, environment_with_display(screen().name()));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("import failed (is imagemagick installed?)");
  }
  const double ms = ms_since(start);
  struct stat info {};
  bytes = ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  try {
    char path[] = "/tmp/vh-import-XXXXXX.png";
    const int fd = ::mkstemps(path, 4);
    if (fd < 0) throw std::runtime_error("no temporary file");
    ::close(fd);
    Helper running;
    std::size_t helper_bytes = running.frame(kGrab), default_bytes = 0, level1_bytes = 0;
    if (helper_bytes == 0) throw std::runtime_error("the helper gave no picture");
    const std::vector<bench::Side> sides = {
        {"helper process",
         [&] {
           const auto start = Clock::now();
           Helper helper;
           if (helper.frame(kGrab) == 0) throw std::runtime_error("the helper gave no picture");
           return ms_since(start);
         }},
        {"import default", [&] { return import_once({}, path, default_bytes); }},
        {"import level 1", [&] { return import_once(kHelperEffort, path, level1_bytes); }},
        {"running helper", [&] {
           const auto start = Clock::now();
           if (running.frame(kGrab) == 0) throw std::runtime_error("the helper gave no picture");
           return ms_since(start);
         }}};
    const auto figures = bench::alternate(rounds, sides);
    ::unlink(path);
    std::printf("%d rounds, milliseconds per %dx%d picture\n", rounds, kWidth, kHeight);
    for (std::size_t i = 0; i < sides.size(); ++i) bench::print_spread(sides[i].name, figures[i], "ms");
    std::printf("PNG bytes: helper %zu, import default %zu, import level 1 %zu\n", helper_bytes, default_bytes,
                level1_bytes);
    bench::print_ratio("helper process / import default", figures[0], figures[1]);
    bench::print_ratio("helper process / import level 1", figures[0], figures[2]);
    // What the host waits for on every picture after the first.
    bench::print_ratio("running helper / import level 1", figures[3], figures[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
