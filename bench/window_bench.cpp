// The main window against a bare WebKitGTK 4.1 window loading the same built page, on the
// benchmark's own X display, in the same run, alternating sides round by round:
//   - start to first paint: from starting the process until its "Vantor Host" window is on screen
//     with the page drawn in it, the whole start counted on both sides;
//   - idle memory: proportional set size (PSS), summed over the process and every process it
//     started (the web content and network processes), after the window has been idle a while;
//   - idle CPU: the processor time the same processes use while the shown window sits idle, over
//     the last two thirds of that while, as CPU seconds a minute.
// The bare window is this program itself in its --bare mode: a GtkWindow with one WebKitWebView
// serving ui/dist through a custom scheme, with the application's settings (no hardware
// acceleration, the document viewer's cache model) and its timing: the page loads in the hidden
// window, which is shown 2 s later, as the application shows its own after the launch check's
// second look. It gives the page a stand-in of the application's bridge over the same kind of
// channel (a script message handler that replies), which answers each call once, with the reply
// the application gave to the same command with the same arguments: a page without a bridge
// would retry its reads for ever. The replies are recorded first, by a bare window that has each
// new call answered by the application's own router (tests/tools/vh-invoke, in a HOME of its own
// as fresh as each side's). Both sides thus do the same work in the same time; a wait taken off
// one side only would credit it with the page it loads meanwhile.
//
// Two runs: signed out, then signed in. Signed in, the computer is set up and at rest (the host
// service, played by a fake on the HOME's socket, answers healthy with a VM, no activity, no
// procedure run, the Agent's software ready and the Linux environment installed; the coordinator
// gives this computer its own Agent) and a session is in the keychain; the page's VM list then
// names each VM's Agent from the roster, which the application polls from a local TLS coordinator
// (tests/fakes, with a test CA of its own). Every read the page makes then has its answer: one
// that fails on both sides, where a screen waits on it, shows a spinner on both pages that costs
// more than either program, so each race prints the reads that fail. The application is then
// bench/window_bench_app, quorl-host-app pointed at that coordinator as the command-line test
// tools point the back end at one (its address and the CA it trusts), with the session in a
// keychain in memory; the bare window's replies are recorded against the same coordinator and
// host service. The coordinator's requests during the application's runs are counted and printed.
//
// Run: build with -DVH_BENCH=ON, then build/bench/window_bench [--rounds N] [--idle SECONDS]
// [--only signed-out|signed-in]. The recorded replies are printed first, command by command.
// It prints each round and the medians, and the ratios application / bare window (goals: 1.5 for
// the paint, 1.3 for the memory, 1.5 for the idle CPU).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench/bench_support.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/host_service.h"

// Last: Xlib defines macros (None, Status, Bool, …) that clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The application shows its window after the launch check's second look, this long after the first.
constexpr auto kLaunchCheckWait = 2000ms;
constexpr const char* kTitle = "Vantor Host";

// ---- The bare window -------------------------------------------------------------------------

std::string content_type(const std::string& path) {
  const auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* root = static_cast<const std::filesystem::path*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(*root / path.substr(1), std::ios::binary);
  if (!in) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string body = bytes.str();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type(path).c_str());
  g_object_unref(stream);
}

// The page's bridge, as the application gives it: invoke, listen, message and appVersion, each a
// message on the channel "vantor" whose reply settles the promise.
constexpr const char* kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.vantor;
  const post = (message) => channel.postMessage(JSON.stringify(message)).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
  const bridge = {
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen: () => Promise.resolve(() => {}),
    message: (text, options) => post({ kind: 'message', text: String(text), options: options || {} }),
    appVersion: () => post({ kind: 'appVersion' }),
  };
  Object.defineProperty(window, '__vantor', { value: Object.freeze(bridge) });
})();)JS";

// The replies the bare window gives, by command and arguments; with a HOME to record in, a call
// not yet known is answered by the application's own router there, and the table is saved.
struct Replies {
  std::filesystem::path file;
  std::optional<std::string> record_home;
  // What vh-invoke is given besides its HOME: the coordinator, its CA and the session, signed in.
  std::vector<std::string> invoke_options;
  nlohmann::json table = nlohmann::json::object();

  std::string answer(const nlohmann::json& message) {
    const std::string kind = message.value("kind", "");
    if (kind == "appVersion") return R"({"ok":true,"value":"0.0.0"})";
    if (kind != "invoke") return R"({"ok":true,"value":"Ok"})";
    const nlohmann::json args = message.value("args", nlohmann::json::object());
    const std::string key = message.value("command", "") + " " + args.dump();
    if (!table.contains(key) && record_home) {
      table[key] = invoke(message.value("command", ""), args.dump());
      std::ofstream(file) << table.dump(1);
    }
    return table.contains(key) ? table[key].dump() : R"({"ok":false,"error":"not recorded"})";
  }

  // {"ok":true,"value":…} or {"ok":false,"error":"…"}, as the application's router answers.
  nlohmann::json invoke(const std::string& command, const std::string& args) {
    // Made before the fork: the child of a threaded process only starts the program.
    std::vector<std::string> argv{VH_INVOKE_BIN, "--home", *record_home};
    argv.insert(argv.end(), invoke_options.begin(), invoke_options.end());
    argv.insert(argv.end(), {command, args});
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {{"ok", false}, {"error", "pipe"}};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(VH_INVOKE_BIN, pointers.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto drain = [](int fd) {
      std::string text;
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
      ::close(fd);
      return text;
    };
    const std::string answer = drain(out[0]), error = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      auto value = nlohmann::json::parse(answer, nullptr, false);
      if (!value.is_discarded()) return {{"ok", true}, {"value", value}};
    }
    std::string message = error;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return {{"ok", false}, {"error", message}};
  }
};

void on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& replies = *static_cast<Replies*>(data);
  gchar* text = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  const std::string answer = message.is_object() ? replies.answer(message) : R"({"ok":false,"error":"bad message"})";
  JSCValue* settled = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, settled);
  g_object_unref(settled);
}

// --bare DIST REPLIES [RECORD-HOME [VH-INVOKE OPTIONS...]]
int run_bare(const std::filesystem::path& dist, Replies replies) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  if (!replies.record_home) {
    std::ifstream in(replies.file);
    replies.table = nlohmann::json::parse(in, nullptr, false);
    if (!replies.table.is_object()) return 1;
  }
  static const std::filesystem::path root = dist;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "bench", &serve_file, const_cast<std::filesystem::path*>(&root),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vantor", G_CALLBACK(&on_bridge_message), &replies);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  g_timeout_add(
      static_cast<guint>(kLaunchCheckWait.count()),
      [](gpointer shown) -> gboolean {
        gtk_window_present(GTK_WINDOW(shown));
        return G_SOURCE_REMOVE;
      },
      window);
  gtk_main();
  return 0;
}

// ---- Measuring -------------------------------------------------------------------------------

// The process and every process below it.
std::vector<pid_t> family(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent;
      if (rest >> state >> parent) children.emplace(parent, pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

double pss_mib(pid_t root) {
  long kib = 0;
  for (const pid_t pid : family(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (!line.starts_with("Pss:")) continue;
      kib += std::atol(line.c_str() + 4);
      break;
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

// Processor time (user and system) used so far by the process and every process below it.
double cpu_seconds(pid_t root) {
  long ticks = 0;
  for (const pid_t pid : family(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state and ten more fields, then utime and stime.
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    if (rest >> utime >> stime) ticks += utime + stime;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<pid_t> window_owner(Display* display, Window window) {
  const Atom atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Whether `pid` has its window on screen with a page drawn in it (the frame alone is a few
// colours; text, cards and the mark are many).
bool painted(Display* display, pid_t pid) {
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  bool found = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (!XFetchName(display, children[i], &name) || name == nullptr) continue;
      const bool ours = std::string(name) == kTitle && window_owner(display, children[i]) == pid &&
                        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
      XFree(name);
      if (!ours) continue;
      XImage* image = XGetImage(display, children[i], 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      std::set<unsigned long> colours;
      for (int y = 0; y < image->height && colours.size() <= 50; y += 2)
        for (int x = 0; x < image->width && colours.size() <= 50; x += 2) colours.insert(XGetPixel(image, x, y));
      XDestroyImage(image);
      found = colours.size() > 50;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The benchmark's own X server and our connection to it.
class BenchDisplay {
 public:
  BenchDisplay() : server_("1280x800x24") {
    display_ = XOpenDisplay(server_.name().c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + server_.name());
    XSetErrorHandler(&ignore_x_errors);
  }
  ~BenchDisplay() { XCloseDisplay(display_); }
  const std::string& name() const { return server_.name(); }
  Display* get() const { return display_; }

 private:
  bench::Xvfb server_;
  Display* display_ = nullptr;
};

struct Figures {
  double paint_ms = 0;
  double pss_mib = 0;
  double cpu_per_minute = 0;  // CPU seconds a minute while idle
};

// What a side's HOME holds before it starts, and the peers that serve it while it runs.
using Prepare = std::function<std::shared_ptr<void>(const std::filesystem::path& home)>;

// One start of one side: the paint, then the memory after `idle`.
Figures measure(const BenchDisplay& display, const std::vector<std::string>& argv, std::chrono::seconds idle,
                const Prepare& prepare = {}) {
  const auto home = std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const auto serving = prepare ? prepare(home) : nullptr;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
        entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{{"HOME", ""},
                                                                                     {"XDG_DATA_HOME", ".local/share"},
                                                                                     {"XDG_CACHE_HOME", ".cache"},
                                                                                     {"XDG_CONFIG_HOME", ".config"},
                                                                                     {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(home / folder);
    env.push_back(name + "=" + (home / folder).string());
  }
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  env.push_back("DISPLAY=" + display.name());

  const auto start = Clock::now();
  const pid_t pid = bench::spawn(argv, env, -1, -1, true);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  Figures out;
  while (!painted(display.get(), pid)) {
    if (Clock::now() - start > 120s) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(argv[0] + " never painted its window");
    }
    std::this_thread::sleep_for(5ms);
  }
  out.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The first third lets the start's work (the page's first reads, its fonts) end.
  std::this_thread::sleep_for(idle / 3);
  const auto idle_from = Clock::now();
  const double cpu_from = cpu_seconds(pid);
  std::this_thread::sleep_for(idle - idle / 3);
  const double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_from).count();
  out.cpu_per_minute = idle_seconds > 0 ? (cpu_seconds(pid) - cpu_from) * 60.0 / idle_seconds : 0;
  out.pss_mib = pss_mib(pid);
  const auto all = family(pid);
  ::kill(-pid, SIGKILL);
  for (const pid_t p : all) ::kill(p, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return out;
}

double median(const std::vector<double>& values) { return bench::spread(values).median; }

// A computer set up and signed in: what its HOME holds, with the host service that answers it
// there and the coordinator that its session is for.
class SignedIn {
 public:
  static constexpr const char* kSession = "vses_bench";

  SignedIn() {
    coordinator_.on("GET", "/me", fakes::Reply{.body = "{}"});
    coordinator_.on("GET", "/me/hosts", fakes::Reply{.body = R"({"hosts":[{"host_id":"host_abc"}]})"});
    coordinator_.on(
        "GET", "/me/agents",
        fakes::Reply{.body = R"({"agents":[{"name":"agent-1","display_name":"Bench Agent","online":true}]})"});
    // This computer's record: its own Agent is the roster's, so the page has no Agent to set up.
    coordinator_.on(
        "GET", "/fleet/hosts/host_abc",
        fakes::Reply{.body = R"({"host_id":"host_abc","label":"Bench Mac","host_native_agent":"agent-1"})"});
  }
  // Options for the application's program and for vh-invoke.
  std::vector<std::string> options() const {
    return {"--coordinator", coordinator_.base_url(), "--ca", coordinator_.ca_file().string(), "--session", kSession};
  }
  Prepare prepare() const {
    return [](const std::filesystem::path& home) -> std::shared_ptr<void> {
      auto service = std::make_shared<fakes::FakeHostService>(home / ".quorl" / "host_daemon.sock");
      fakes::set_up_completely(home, *service);
      service->on(
          "GET", "/controls",
          fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1,"hostAgentEnabled":true})"));
      // What the page polls on a computer at rest: no activity, no procedure run, the Agent's
      // software ready and the Linux environment installed. Unanswered, each read is an error on
      // both sides, and the pages show a spinner that costs more than either program.
      service->on("GET", "/activity",
                  fakes::HostServiceReply::json(
                      200, R"({"version":1,"state":"idle","activities":[],"unavailable":[],"paused":false})"));
      service->on("GET", "/apprentice/run", fakes::HostServiceReply::json(200, R"({"state":"idle","run":null})"));
      service->on("GET", "/host-agent",
                  fakes::HostServiceReply::json(200, R"({"phase":"ready","runtime_ready":true,"detail":""})"));
      service->on("GET", "/environments",
                  fakes::HostServiceReply::json(
                      200, R"({"profiles":[{"guest_profile":"ubuntu-26.04-arm64","installed":true,"qualified":true,)"
                           R"("release":"2026.01","removable":false,"template_name":"ubuntu-26.04-arm64"}]})"));
      std::ofstream(home / ".quorl" / "host_app_network.json")
          << R"({"network_enrollment_host_id":"host_abc","network_enrollment_complete":true})";
      return service;
    };
  }
  fakes::FakeCoordinator& coordinator() { return coordinator_; }

 private:
  fakes::FakeCoordinator coordinator_;
};

// One race of the application against the bare window, signed out or signed in (`signed_in`).
void race(const BenchDisplay& display, const std::string& self, int rounds, int idle, SignedIn* signed_in) {
  std::printf("\n== %s ==\n", signed_in ? "signed in" : "signed out");
  std::vector<std::string> app{VH_APP_BIN};
  std::vector<std::string> invoke_options;
  Prepare prepare;
  if (signed_in) {
    app = {VH_BENCH_APP_BIN};
    invoke_options = signed_in->options();
    app.insert(app.end(), invoke_options.begin(), invoke_options.end());
    prepare = signed_in->prepare();
  }
  // The replies of the application's router to the page's calls, recorded by a first bare window.
  const auto temp = std::filesystem::temp_directory_path();
  const auto replies = temp / ("window-bench-replies-" + std::to_string(::getpid()) + ".json");
  const auto record_home = temp / ("window-bench-record-" + std::to_string(::getpid()));
  std::filesystem::remove_all(record_home);
  std::filesystem::create_directories(record_home);
  {
    const auto serving = prepare ? prepare(record_home) : nullptr;
    std::vector<std::string> recorder{self, "--bare", VH_UI_DIST, replies.string(), record_home.string()};
    recorder.insert(recorder.end(), invoke_options.begin(), invoke_options.end());
    measure(display, recorder, std::chrono::seconds(idle));
  }
  std::filesystem::remove_all(record_home);
  {
    std::ifstream in(replies);
    const auto table = nlohmann::json::parse(in, nullptr, false);
    if (!table.is_object() || table.empty()) throw std::runtime_error("no reply was recorded");
    std::printf("the application's replies to the page's calls, each answered once by the bare window:\n");
    std::size_t failed = 0;
    for (const auto& [call, reply] : table.items()) {
      if (reply.value("ok", false)) {
        std::printf("  %-60.60s answer\n", call.c_str());
      } else {
        ++failed;
        std::printf("  %-60.60s error: %.200s\n", call.c_str(), reply.value("error", nlohmann::json()).dump().c_str());
      }
    }
    if (failed > 0) {
      std::printf(
          "%zu of the page's reads failed on both sides: where a screen waits on one, both pages show a "
          "spinner, whose cost hides the programs' own\n",
          failed);
    }
  }
  const std::vector<std::string> bare{self, "--bare", VH_UI_DIST, replies.string()};
  std::vector<double> app_paint, bare_paint, app_pss, bare_pss, app_cpu, bare_cpu;
  std::size_t roster_reads = 0, coordinator_reads = 0;
  bench::print_load();
  std::printf("round  side         paint (ms)  PSS after %d s (MiB)  idle CPU (CPU-s a minute)\n", idle);
  for (int round = 1; round <= rounds; ++round) {
    // Alternate which side goes first, so neither always starts on a warmer machine.
    for (int turn = 0; turn < 2; ++turn) {
      const bool app_turn = (round + turn) % 2 == 0;
      if (signed_in) signed_in->coordinator().clear_requests();
      const auto f =
          measure(display, app_turn ? app : bare, std::chrono::seconds(idle), app_turn ? prepare : Prepare{});
      if (signed_in && app_turn) {
        roster_reads += signed_in->coordinator().requests("GET", "/me/agents").size();
        coordinator_reads += signed_in->coordinator().requests().size();
      }
      (app_turn ? app_paint : bare_paint).push_back(f.paint_ms);
      (app_turn ? app_pss : bare_pss).push_back(f.pss_mib);
      (app_turn ? app_cpu : bare_cpu).push_back(f.cpu_per_minute);
      std::printf("%5d  %-11s  %10.0f  %19.1f  %25.3f\n", round, app_turn ? "application" : "bare window", f.paint_ms,
                  f.pss_mib, f.cpu_per_minute);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(replies);
  if (signed_in) {
    std::printf("the coordinator had %zu requests from the application's %d runs, %zu of them for the roster\n",
                coordinator_reads, rounds, roster_reads);
  }
  const double ap = median(app_paint), bp = median(bare_paint), am = median(app_pss), bm = median(bare_pss);
  const double ac = median(app_cpu), bc = median(bare_cpu);
  std::printf("median application: paint %.0f ms, PSS %.1f MiB, idle CPU %.3f CPU-s a minute\n", ap, am, ac);
  std::printf(
      "median bare window: paint %.0f ms (shown %lld ms after its start, as the application), PSS %.1f MiB, idle CPU "
      "%.3f CPU-s a minute\n",
      bp, static_cast<long long>(kLaunchCheckWait.count()), bm, bc);
  std::printf(
      "ratio application / bare window: paint %.2fx (goal 1.5x), memory %.2fx (goal 1.3x), idle CPU %.2fx (goal "
      "1.5x)\n",
      ap / bp, am / bm, bc > 0 ? ac / bc : 0.0);
  bench::print_spread("application paint", app_paint, "ms");
  bench::print_spread("bare window paint", bare_paint, "ms");
  bench::print_spread("application idle CPU", app_cpu, "CPU-s a minute");
  bench::print_spread("bare window idle CPU", bare_cpu, "CPU-s a minute");
  bench::print_ratio("application / bare window paint", app_paint, bare_paint);
  bench::print_ratio("application / bare window memory", app_pss, bare_pss);
  bench::print_ratio("application / bare window idle CPU", app_cpu, bare_cpu);
  bench::print_load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--bare") {
    Replies replies{argv[3], argc >= 5 ? std::optional<std::string>(argv[4]) : std::nullopt};
    replies.invoke_options.assign(argv + std::min(argc, 5), argv + argc);
    return run_bare(argv[2], std::move(replies));
  }
  int rounds = 3;
  int idle = 30;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--idle") idle = std::max(0, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  BenchDisplay display;
  if (only != "signed-in") race(display, self, rounds, idle, nullptr);
  if (only != "signed-out") {
    SignedIn signed_in;
    race(display, self, rounds, idle, &signed_in);
  }
  return 0;
}
