// The accessibility snapshot against a walk written with libatspi's own calls (with the library's
// cache of roles, names, states and children, filled from the application's cache interface), on
// the same GTK window in the same run: the test application with a tab of rows, about 260
// elements, on a desktop of the benchmark's own (Xvfb, openbox, a session bus, the accessibility
// bus).
//
//   helper:   {"cmd":"semantic_snapshot","window":W,"generation":N} to the real glassport-helper,
//             timed from the request written to the reply read
//   libatspi: the same elements read in the same order: role, name, description (and the
//             attributes of an element without either), states, the extents, the action names, a
//             text's characters or a value, the children
//
// The sides take turns at going first, round by round. Prints each side's time per snapshot as
// min / median / max, the elements each saw, and the ratio.
//
// An application keeps its cache interface only while a client listens for its events, as
// libatspi does once started. Before libatspi starts, the helper's snapshots are timed alone too:
// its walk without the application's picture of itself, as on a desktop with no other client.
// Each side is also timed in CPU: its reader's and the application's, which answers it.
//
// Run: configure with -DVH_BENCH=ON, build snapshot_bench, then build/bench/snapshot_bench [ROUNDS].
#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/helper/ax_app_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 60;
constexpr std::size_t kMaxNodes = 512;
constexpr int kMaxDepth = 48;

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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU milliseconds this process has used so far, all its threads (libatspi's included).
double own_cpu_ms() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return 1000.0 * static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  helper_test::AxAppSession app({"--rows", std::to_string(kRows)});
  // libatspi finds the accessibility bus through these, as the application's toolkit did.
  for (const auto& e : app.environment()) {
    if (e.starts_with("DISPLAY=") || e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) ::putenv(strdup(e.c_str()));
  }
  Helper helper(app.environment());

  // Both sides wait for the whole tree to have reached the bus.
  std::size_t helper_nodes = 0;
  for (int attempt = 0; attempt < 100 && helper_nodes < 200; ++attempt) {
    const auto r = helper.ask({{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", 1}});
    helper_nodes = r.value("nodes", nlohmann::json::array()).size();
    if (helper_nodes < 200) ::usleep(100000);
  }
  std::vector<double> alone;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    (void)helper.ask({{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", 1}});
    alone.push_back(ms_since(start));
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "libatspi could not start\n");
    return 1;
  }
  AtspiAccessible* window = atspi_window(app.pid());
  if (!window) {
    std::fprintf(stderr, "libatspi does not see the window\n");
    return 1;
  }
  AtspiWalk warm;
  warm.visit(window, 0);  // fills the library's cache once, as a long-lived client has it

  std::size_t their_nodes = 0;
  int generation = 1;
  // CPU milliseconds of each side's reader and of the application answering it: on a loaded
  // machine the fairer figure, since waiting for a processor is not work.
  std::vector<double> helper_cpu, atspi_cpu;
  const auto app_cpu_ms = [&] { return 1000 * bench::cpu_seconds(app.app_pid()); };
  const std::vector<bench::Side> sides = {
      {"helper snapshot",
       [&] {
         const double cpu_before = 1000 * bench::cpu_seconds(helper.pid()) + app_cpu_ms();
         const auto start = Clock::now();
         const auto r =
             helper.ask({{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", ++generation}});
         const double ms = ms_since(start);
         helper_cpu.push_back(1000 * bench::cpu_seconds(helper.pid()) + app_cpu_ms() - cpu_before);
         helper_nodes = r.value("nodes", nlohmann::json::array()).size();
         return ms;
       }},
      {"libatspi walk", [&] {
         const double cpu_before = own_cpu_ms() + app_cpu_ms();
         const auto start = Clock::now();
         AtspiWalk walk;
         walk.visit(window, 0);
         const double ms = ms_since(start);
         atspi_cpu.push_back(own_cpu_ms() + app_cpu_ms() - cpu_before);
         their_nodes = walk.nodes;
         return ms;
       }}};
  const auto figures = bench::alternate(rounds, sides);
  g_object_unref(window);
  std::printf("%d rounds; milliseconds per snapshot (%zu nodes from the helper, %zu from libatspi)\n", rounds,
              helper_nodes, their_nodes);
  for (std::size_t i = 0; i < sides.size(); ++i) bench::print_spread(sides[i].name, figures[i], "ms");
  bench::print_ratio("helper / libatspi", figures[0], figures[1]);
  bench::print_spread("helper CPU, with the application's", helper_cpu, "ms");
  bench::print_spread("libatspi CPU, with the application's", atspi_cpu, "ms");
  bench::print_ratio("helper / libatspi CPU", helper_cpu, atspi_cpu);
  bench::print_spread("helper, no client listening", alone, "ms");
  bench::print_load();
  return 0;
}
