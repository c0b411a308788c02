// The accessibility snapshot against a walk written with libatspi's own calls, on the same GTK
// window in the same run: the test application with a tab of rows (250 rows: about 1,000
// elements, 2,500: about 10,000, 12,500: about 50,000, almost all of them in one container), on a
// desktop of the benchmark's own (Xvfb, openbox, a session bus, the accessibility bus). Both
// sides read at most 512 elements, 48 levels deep, 256 children of each, as the snapshot keeps.
//
//   helper:   {"cmd":"semantic_snapshot","window":W,"generation":N} to the real glassport-helper,
//             timed from the request written to the reply read
//   libatspi: the same elements read in the same order: role, name, description (and the
//             attributes of an element without either), states, the extents, the action names, a
//             text's characters or a value, the children
//
// Four races, each in alternating rounds:
//   warm       libatspi with its cache filled by an earlier walk, as a long-lived client has it
//   cold       libatspi with its cache cleared (atspi_accessible_clear_cache) before each walk, so
//              that every read is a call to the application
//   no client  nothing else listens to the application when the helper first reads it; libatspi's
//              side is what a client that starts then does: a process of its own starts libatspi,
//              finds the window and walks it. Each side of each round has an application started
//              for it on the same desktop, before anything in this process starts libatspi, and
//              the helper's snapshot is its first of that application. An application sets itself
//              up for clients (it goes through all its elements and keeps a picture of them) once
//              one joins it: libatspi joins as it finds the window, and that join, the set-up it
//              costs the application and the walk are libatspi's figure (the process's own start
//              is not); the helper does not join an application it has not found small.
//   later      the same applications, each side's next read of its own: the helper's second
//              snapshot (which joins an application its first found small, the set-up counted)
//              against the same libatspi process's second walk, its cache filled by the first
// In the first two a client listens (libatspi in this process), and the helper's figures are the
// same for both. Each side is timed in wall time and in CPU: its reader's, the application's,
// which answers it, and the accessibility bus daemon's, which passes on whatever goes through it.
// Prints each side's figures as min / median / max and the ratios, round by round, and how many
// of the helper's snapshots were shorter than the window's whole snapshot, and how many of those
// said they were partial.
//
// Run: configure with -DVH_BENCH=ON, build snapshot_bench, then
// build/bench/snapshot_bench [ROUNDS] [ROWS]; without ROWS it runs 250 rows, then 2,500, then
// 12,500.
#include <atspi/atspi.h>
#include <dirent.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/helper/ax_app_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxNodes = 512;
// Starting the application with tens of thousands of elements takes a toolkit half a minute or
// more on a busy machine.
constexpr auto kAppStart = std::chrono::seconds(180);
constexpr int kMaxDepth = 48;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU milliseconds this process has used so far, all its threads (libatspi's included).
double own_cpu_ms() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return 1000.0 * static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e6;
}

// libatspi's walk: what the snapshot reads of each element, through the library's own calls.
struct AtspiWalk {
  std::size_t nodes = 0;

  void visit(AtspiAccessible* e, int depth) {
    if (depth > kMaxDepth || nodes >= kMaxNodes) return;
    ++nodes;
    const AtspiRole role = atspi_accessible_get_role(e, nullptr);
    gchar* name = atspi_accessible_get_name(e, nullptr);
    gchar* description = atspi_accessible_get_description(e, nullptr);
    // Without a name or a description, the placeholder text names the element.
    if ((!name || !*name) && (!description || !*description)) {
      if (GHashTable* attributes = atspi_accessible_get_attributes(e, nullptr)) g_hash_table_unref(attributes);
    }
    g_free(name);
    g_free(description);
    if (AtspiStateSet* states = atspi_accessible_get_state_set(e)) {
      (void)atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
      (void)atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
      (void)atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
      (void)atspi_state_set_contains(states, ATSPI_STATE_EXPANDED);
      g_object_unref(states);
    }
    if (AtspiComponent* component = atspi_accessible_get_component_iface(e)) {
      g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr));
      g_object_unref(component);
    }
    if (AtspiAction* action = atspi_accessible_get_action_iface(e)) {
      const gint n = atspi_action_get_n_actions(action, nullptr);
      for (gint i = 0; i < n && i < 32; ++i) g_free(atspi_action_get_action_name(action, i, nullptr));
      g_object_unref(action);
    }
    if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
        role == ATSPI_ROLE_LABEL) {
      if (AtspiText* text = atspi_accessible_get_text_iface(e)) {
        const gint count = atspi_text_get_character_count(text, nullptr);
        g_free(atspi_text_get_text(text, 0, count, nullptr));
        g_object_unref(text);
      }
    } else if (AtspiValue* value = atspi_accessible_get_value_iface(e)) {
      (void)atspi_value_get_current_value(value, nullptr);
      g_object_unref(value);
    }
    const gint children = atspi_accessible_get_child_count(e, nullptr);
    for (gint i = 0; i < children && i < 256; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(e, i, nullptr)) {
        visit(child, depth + 1);
        g_object_unref(child);
      }
    }
  }
};

// The application's top-level window as libatspi sees it.
AtspiAccessible* atspi_window(int pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  for (gint i = 0; i < atspi_accessible_get_child_count(desktop, nullptr) && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      for (gint j = 0; j < atspi_accessible_get_child_count(app, nullptr) && !found; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
        if (window && atspi_accessible_get_role(window, nullptr) == ATSPI_ROLE_FRAME)
          found = window;
        else if (window)
          g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// A client that starts and walks, in a process of its own (this program with --cold-walk PID): it
// says "ready", and on a line from us starts libatspi, finds the window (joining the application)
// and walks once, then answers "<wall ms> <own CPU ms> <nodes>" for all of that.
int cold_walk_process(int pid) {
  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  const double cpu_before = own_cpu_ms();
  const auto start = Clock::now();
  if (atspi_init() < 0) return 1;
  // An application of tens of thousands of elements sets itself up for a client for half a minute
  // or more, answering nothing meanwhile: libatspi waits for it rather than giving up.
  atspi_set_timeout(static_cast<int>(std::chrono::milliseconds(kAppStart).count()), -1);
  // On a busy machine such an application may not show its window on the bus yet: it is looked
  // for again, as long as it may take to start.
  AtspiAccessible* window = nullptr;
  for (const auto end = Clock::now() + kAppStart; !window && Clock::now() < end;) {
    window = atspi_window(pid);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!window) return 1;
  AtspiWalk walk;
  walk.visit(window, 0);
  const double ms = ms_since(start);
  std::printf("%f %f %zu\n", ms, own_cpu_ms() - cpu_before, walk.nodes);
  std::fflush(stdout);
  // On a second line, a later walk, as the same client makes it: its cache filled by the first.
  if (std::getline(std::cin, go)) {
    const double cpu_again = own_cpu_ms();
    const auto again = Clock::now();
    AtspiWalk later;
    later.visit(window, 0);
    std::printf("%f %f %zu\n", ms_since(again), own_cpu_ms() - cpu_again, later.nodes);
    std::fflush(stdout);
  }
  g_object_unref(window);
  return 0;
}

// The real helper on pipes, in the desktop's environment.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& environment) : piped_({VH_HELPER_BIN}, environment) {}
  pid_t pid() const { return piped_.pid(); }

  nlohmann::json ask(const nlohmann::json& request) {
    std::string reply;
    if (!piped_.send(request.dump() + "\n")) throw std::runtime_error("write");
    if (!piped_.line(reply)) throw std::runtime_error("the helper ended");
    return nlohmann::json::parse(reply);
  }

 private:
  bench::Piped piped_;
};

// The accessibility bus daemon: the dbus-daemon the bus launcher started.
pid_t bus_daemon_of(pid_t launcher) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold spaces, so read after its closing parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == launcher && line.substr(open + 1, close - open - 1) == "dbus-daemon") found = pid;
  }
  ::closedir(proc);
  return found;
}

// Asks the application directly whether it has set itself up for clients: then its cache interface
// (the picture of itself it keeps) is among the objects it describes. Asking for the picture
// itself would cost a large application as much as the set-up.
class PictureProbe {
 public:
  explicit PictureProbe(int pid) {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) throw std::runtime_error("no session bus");
    GVariant* address =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (!address) throw std::runtime_error("no accessibility bus");
    const gchar* text = nullptr;
    g_variant_get(address, "(&s)", &text);
    bus_ = g_dbus_connection_new_for_address_sync(
        text,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(address);
    if (!bus_) throw std::runtime_error("cannot join the accessibility bus");
    GVariant* apps = call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                          "GetChildren", nullptr, "(a(so))");
    if (!apps) throw std::runtime_error("no applications on the bus");
    GVariantIter* list = nullptr;
    g_variant_get(apps, "(a(so))", &list);
    const gchar *name = nullptr, *path = nullptr;
    while (g_variant_iter_loop(list, "(&s&o)", &name, &path)) {
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!owner) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<int>(owner_pid) == pid) app_ = name;
    }
    g_variant_iter_free(list);
    g_variant_unref(apps);
    if (app_.empty()) throw std::runtime_error("the application is not on the accessibility bus");
  }
  ~PictureProbe() { g_object_unref(bus_); }
  PictureProbe(const PictureProbe&) = delete;
  PictureProbe& operator=(const PictureProbe&) = delete;

  bool offered() {
    GVariant* described = call(app_.c_str(), "/org/a11y/atspi/cache", "org.freedesktop.DBus.Introspectable",
                               "Introspect", nullptr, "(s)");
    if (!described) return false;
    const gchar* xml = nullptr;
    g_variant_get(described, "(&s)", &xml);
    const bool set_up = xml && std::string_view(xml).find("org.a11y.atspi.Cache") != std::string_view::npos;
    g_variant_unref(described);
    return set_up;
  }
  // Waits until the application has set itself up, which takes one with tens of thousands of
  // elements half a minute or more.
  void await_offer() {
    const auto end = Clock::now() + kAppStart;
    while (!offered()) {
      if (Clock::now() > end) throw std::runtime_error("no client is seen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* params,
                 const char* reply) {
    return g_dbus_connection_call_sync(bus_, name, path, interface, method, params,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
                                       nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  std::string app_;
};

// Another instance of the test application on the session's desktop, ended with this.
class FreshApp {
 public:
  FreshApp(const helper_test::AxAppSession& session, int rows)
      : piped_({VH_AX_TEST_APP_BIN, "--rows", std::to_string(rows)}, session.environment()) {
    std::string line;
    while (piped_.line(line, Clock::now() + kAppStart)) {
      if (line.starts_with("ready ")) {
        std::istringstream(line.substr(6)) >> window_;
        return;
      }
    }
    throw std::runtime_error("the test application did not start");
  }
  ~FreshApp() { ::kill(piped_.pid(), SIGTERM); }
  FreshApp(const FreshApp&) = delete;
  FreshApp& operator=(const FreshApp&) = delete;

  unsigned long window() const { return window_; }
  pid_t pid() const { return piped_.pid(); }

 private:
  bench::Piped piped_;
  unsigned long window_ = 0;
};

// Wall time and CPU of one side, round by round.
struct Figures {
  std::vector<double> ms, cpu;
  // The CPU's three shares: the reader's, the application's, the bus daemon's.
  std::vector<double> reader, app, bus;
  void add(double wall, double reader_ms, double app_ms, double bus_ms) {
    ms.push_back(wall);
    reader.push_back(reader_ms);
    app.push_back(app_ms);
    bus.push_back(bus_ms);
    cpu.push_back(reader_ms + app_ms + bus_ms);
  }
};

void print_race(const std::string& title, const Figures& helper, const Figures& atspi) {
  std::printf("\n%s\n", title.c_str());
  bench::print_spread("helper", helper.ms, "ms");
  bench::print_spread("libatspi", atspi.ms, "ms");
  bench::print_ratio("helper / libatspi", helper.ms, atspi.ms);
  bench::print_spread("helper CPU, app and bus daemon", helper.cpu, "ms");
  bench::print_spread("libatspi CPU, app and bus daemon", atspi.cpu, "ms");
  bench::print_ratio("helper / libatspi CPU", helper.cpu, atspi.cpu);
  for (const auto& [side, f] : {std::pair<const char*, const Figures&>{"helper", helper}, {"libatspi", atspi}}) {
    bench::print_spread(std::string(side) + ": reader CPU", f.reader, "ms");
    bench::print_spread(std::string(side) + ": application CPU", f.app, "ms");
    bench::print_spread(std::string(side) + ": bus daemon CPU", f.bus, "ms");
  }
}

int run(int rounds, int rows) {
  helper_test::AxAppSession app({"--rows", std::to_string(rows)});
  // libatspi and the probe find the buses through these, as the application's toolkit did.
  for (const auto& e : app.environment()) {
    if (e.starts_with("DISPLAY=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) ::putenv(strdup(e.c_str()));
  }
  const pid_t bus_daemon = bus_daemon_of(app.launcher_pid());
  if (bus_daemon <= 0) throw std::runtime_error("no accessibility bus daemon");
  Helper helper(app.environment());
  // Every CPU reading of another process is taken while it sleeps (see bench::await_idle).
  const auto idle = [](std::initializer_list<pid_t> pids) {
    for (const pid_t pid : pids) bench::await_idle(pid);
  };

  int generation = 1;
  std::size_t helper_nodes = 0, their_nodes = 0;
  // The whole snapshot's node count once known, and the helper's snapshots in the races that
  // came back with fewer nodes, and of those the ones that said they were partial.
  std::size_t whole = 0, short_snapshots = 0, said_partial = 0;
  // The helper's snapshot of a window: its reply's node count, and into `into` its time and the
  // CPU of the helper and of what answers it (the application and the bus daemon).
  const auto snapshot = [&](unsigned long window, pid_t app_pid, Figures* into) {
    idle({helper.pid(), app_pid, bus_daemon});
    const double reader = bench::cpu_seconds(helper.pid()), answering = bench::cpu_seconds(app_pid),
                 passing = bench::cpu_seconds(bus_daemon);
    const auto start = Clock::now();
    const auto r = helper.ask({{"cmd", "semantic_snapshot"}, {"window", window}, {"generation", generation++}});
    const double ms = ms_since(start);
    const std::size_t nodes = r.value("nodes", nlohmann::json::array()).size();
    if (into) {
      idle({helper.pid(), app_pid, bus_daemon});
      into->add(ms, 1000 * (bench::cpu_seconds(helper.pid()) - reader),
                1000 * (bench::cpu_seconds(app_pid) - answering), 1000 * (bench::cpu_seconds(bus_daemon) - passing));
      if (nodes < whole) ++short_snapshots;
      if (nodes < whole && r.value("partial", false)) ++said_partial;
    }
    return nodes;
  };
  // Waits for the tree to have reached the bus: two snapshots alike, with every row in them or as
  // many nodes as a snapshot keeps.
  const auto settle = [&](unsigned long window, pid_t app_pid) {
    std::size_t nodes = 0, last = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      nodes = snapshot(window, app_pid, nullptr);
      if ((nodes > static_cast<std::size_t>(rows) * 4 || nodes == kMaxNodes) && nodes == last) return nodes;
      last = nodes;
      ::usleep(100000);
    }
    throw std::runtime_error("the tree did not settle");
  };

  // The whole tree, as a client sees it.
  whole = settle(app.window(), app.app_pid());
  // An application started for a side of the no-client race, with time for its tree to reach the
  // bus: nothing may ask it anything before the side's own reader does.
  const auto fresh_app = [&] {
    auto fresh = std::make_unique<FreshApp>(app, rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (PictureProbe(fresh->pid()).offered()) throw std::runtime_error("a client is seen");
    return fresh;
  };
  // No client: each side on an application of its own that no client has joined, its first
  // snapshot or walk, then a later one.
  Figures alone, apart, alone_later, apart_later;
  bench::alternate(
      rounds,
      {{"helper, no client",
        [&] {
          const auto fresh = fresh_app();
          snapshot(fresh->window(), fresh->pid(), &alone);
          snapshot(fresh->window(), fresh->pid(), &alone_later);
          return alone.ms.back();
        }},
       {"libatspi in a process of its own", [&] {
          const auto fresh = fresh_app();
          bench::Piped walker({"/proc/self/exe", "--cold-walk", std::to_string(fresh->pid())}, app.environment());
          std::string line;
          if (!walker.line(line) || line != "ready") throw std::runtime_error("no cold walk");
          idle({fresh->pid(), bus_daemon});
          const double answering = bench::cpu_seconds(fresh->pid()), passing = bench::cpu_seconds(bus_daemon);
          if (!walker.send("go\n") || !walker.line(line)) throw std::runtime_error("no cold walk");
          double ms = 0, cpu = 0;
          std::istringstream(line) >> ms >> cpu >> their_nodes;
          // The set-up the join started is the application's, whether or not the walk waited for
          // all of it.
          PictureProbe(fresh->pid()).await_offer();
          idle({fresh->pid(), bus_daemon});
          apart.add(ms, cpu, 1000 * (bench::cpu_seconds(fresh->pid()) - answering),
                    1000 * (bench::cpu_seconds(bus_daemon) - passing));
          const double answering_later = bench::cpu_seconds(fresh->pid()),
                       passing_later = bench::cpu_seconds(bus_daemon);
          if (!walker.send("again\n") || !walker.line(line)) throw std::runtime_error("no later walk");
          idle({fresh->pid(), bus_daemon});
          double later_ms = 0, later_cpu = 0;
          std::istringstream(line) >> later_ms >> later_cpu;
          apart_later.add(later_ms, later_cpu, 1000 * (bench::cpu_seconds(fresh->pid()) - answering_later),
                          1000 * (bench::cpu_seconds(bus_daemon) - passing_later));
          walker.wait_cpu();
          return ms;
        }}});

  // A client listens from here on: libatspi in this process.
  if (atspi_init() < 0) throw std::runtime_error("libatspi could not start");
  atspi_set_timeout(static_cast<int>(std::chrono::milliseconds(kAppStart).count()), -1);
  AtspiAccessible* window = atspi_window(app.pid());
  if (!window) throw std::runtime_error("libatspi does not see the window");
  PictureProbe(app.pid()).await_offer();
  AtspiWalk first;
  first.visit(window, 0);  // fills the library's cache once, as a long-lived client has it
  Figures listened, warm, cold;
  const auto walk = [&](Figures& into, bool clear) {
    if (clear) atspi_accessible_clear_cache(window);
    idle({app.app_pid(), bus_daemon});
    const double reader = own_cpu_ms(), answering = bench::cpu_seconds(app.app_pid()),
                 passing = bench::cpu_seconds(bus_daemon);
    const auto start = Clock::now();
    AtspiWalk w;
    w.visit(window, 0);
    const double ms = ms_since(start), reader_ms = own_cpu_ms() - reader;
    idle({app.app_pid(), bus_daemon});
    into.add(ms, reader_ms, 1000 * (bench::cpu_seconds(app.app_pid()) - answering),
             1000 * (bench::cpu_seconds(bus_daemon) - passing));
    their_nodes = w.nodes;
    return ms;
  };
  bench::alternate(rounds, {{"helper",
                             [&] {
                               helper_nodes = snapshot(app.window(), app.app_pid(), &listened);
                               return listened.ms.back();
                             }},
                            {"libatspi warm", [&] { return walk(warm, false); }},
                            {"libatspi cold", [&] { return walk(cold, true); }}});
  g_object_unref(window);

  std::printf("%d rows, %d rounds; milliseconds per snapshot (%zu nodes from the helper, %zu from libatspi)\n", rows,
              rounds, helper_nodes, their_nodes);
  std::printf("%zu of the helper's %d snapshots found fewer than %zu nodes, %zu of them saying they were partial\n",
              short_snapshots, 3 * rounds, whole, said_partial);
  print_race("warm: a client listens, libatspi's cache filled", listened, warm);
  print_race("cold: a client listens, libatspi's cache cleared before each walk", listened, cold);
  print_race("no client listening: libatspi starting, joining and walking, in a process of its own", alone, apart);
  print_race("no other client, later: the helper's next snapshot, libatspi's next walk in the same process",
             alone_later, apart_later);
  bench::print_load();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--cold-walk") return cold_walk_process(std::atoi(argv[2]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  try {
    if (argc > 2) return run(rounds, std::max(1, std::atoi(argv[2])));
    // libatspi keeps to the first accessibility bus it joined: each size in a process of its own.
    int failed = 0;
    for (const int rows : {250, 2500, 12500}) {
      const pid_t size = bench::spawn({"/proc/self/exe", std::to_string(rounds), std::to_string(rows)},
                                      bench::environment_with_display(""), -1, STDOUT_FILENO);
      int status = 0;
      if (size < 0 || ::waitpid(size, &status, 0) != size || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      std::printf("\n");
      std::fflush(stdout);
    }
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    // On standard output: a size's own process has its standard error on the null device.
    std::printf("snapshot_bench: %s\n", e.what());
    return 1;
  }
}
