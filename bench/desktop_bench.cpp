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
// Each side is timed twice: wall time, and CPU time, of its own process and of the X server
// beside it. The helper compresses on up to as many threads as there are processors and import on
// one, so wall time alone would credit the helper with the other processors' work.
//
// Run: build with -DVH_BENCH=ON, then build/bench/desktop_bench [ROUNDS]. It prints each side's
// milliseconds per picture (wall, CPU, the X server's CPU) as min / median / max, the PNG sizes,
// and the ratios of the helper process to import at each effort and of the running helper to
// import at the helper's effort, in wall and in CPU time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/resource.h>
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
  pid_t server() const { return server_.pid(); }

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
  pid_t pid() const { return piped_.pid(); }
  // Ends the helper and answers the CPU seconds it used in all.
  double finish() { return piped_.wait_cpu(); }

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

// What one picture cost: milliseconds of wall time, of the side's CPU and of the X server's CPU.
struct Cost {
  double wall = 0, cpu = 0, server = 0;
};
// The figures of one side, round by round.
struct Costs {
  std::vector<double> wall, cpu, server;
  double add(const Cost& c) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
    server.push_back(c.server);
    return c.wall;
  }
};

double server_ms() { return 1000 * bench::cpu_seconds(screen().server()); }

// One picture by import into `path` with the extra arguments. Its size goes to `bytes`.
Cost import_once(const std::vector<std::string>& extra, const std::string& path, std::size_t& bytes) {
  std::vector<std::string> argv{"import", "-window", "root"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("png:" + path);
  const double server_before = server_ms();
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, environment_with_display(screen().name()));
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("import failed (is imagemagick installed?)");
  }
  Cost cost{ms_since(start), 0, server_ms() - server_before};
  cost.cpu = 1000.0 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  struct stat info {};
  bytes = ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return cost;
}

void print_costs(const std::string& name, const Costs& c) {
  bench::print_spread(name + " wall", c.wall, "ms");
  bench::print_spread(name + " CPU", c.cpu, "ms");
  bench::print_spread(name + " X server CPU", c.server, "ms");
}

// The ratios of two sides in wall time, in CPU time and in CPU time with the X server's.
void print_ratios(const std::string& name, const Costs& a, const Costs& b) {
  const auto with_server = [](const Costs& c) {
    std::vector<double> out;
    for (std::size_t i = 0; i < c.cpu.size(); ++i) out.push_back(c.cpu[i] + c.server[i]);
    return out;
  };
  bench::print_ratio(name + " wall", a.wall, b.wall);
  bench::print_ratio(name + " CPU", a.cpu, b.cpu);
  bench::print_ratio(name + " CPU+X", with_server(a), with_server(b));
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
    Costs process, import_default, import_level1, running_helper;
    const std::vector<bench::Side> sides = {
        {"helper process",
         [&] {
           const double server_before = server_ms();
           const auto start = Clock::now();
           Helper helper;
           if (helper.frame(kGrab) == 0) throw std::runtime_error("the helper gave no picture");
           Cost cost{ms_since(start), 0, 0};
           cost.cpu = 1000 * helper.finish();  // its whole life, as import's
           cost.server = server_ms() - server_before;
           return process.add(cost);
         }},
        {"import default", [&] { return import_default.add(import_once({}, path, default_bytes)); }},
        {"import level 1", [&] { return import_level1.add(import_once(kHelperEffort, path, level1_bytes)); }},
        {"running helper", [&] {
           const double server_before = server_ms(), cpu_before = 1000 * bench::cpu_seconds(running.pid());
           const auto start = Clock::now();
           if (running.frame(kGrab) == 0) throw std::runtime_error("the helper gave no picture");
           const double wall = ms_since(start);
           return running_helper.add(
               {wall, 1000 * bench::cpu_seconds(running.pid()) - cpu_before, server_ms() - server_before});
         }}};
    (void)bench::alternate(rounds, sides);
    ::unlink(path);
    std::printf("%d rounds, milliseconds per %dx%d picture\n", rounds, kWidth, kHeight);
    bench::print_load();
    print_costs("helper process", process);
    print_costs("import default", import_default);
    print_costs("import level 1", import_level1);
    print_costs("running helper", running_helper);
    std::printf("PNG bytes: helper %zu, import default %zu, import level 1 %zu\n", helper_bytes, default_bytes,
                level1_bytes);
    print_ratios("helper process / import default", process, import_default);
    print_ratios("helper process / import level 1", process, import_level1);
    // What the host waits for on every picture after the first.
    print_ratios("running helper / import level 1", running_helper, import_level1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
