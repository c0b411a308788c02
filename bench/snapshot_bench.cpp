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
// Prints each side's median time per snapshot, the elements each saw, and the ratio.
//
// Run: configure with -DVH_BENCH=ON, build snapshot_bench, then build/bench/snapshot_bench [ROUNDS].
#include <atspi/atspi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/helper/ax_app_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 60;
constexpr std::size_t kMaxNodes = 512;
constexpr int kMaxDepth = 48;

// The real helper on pipes, in the desktop's environment.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& environment) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VH_HELPER_BIN), nullptr};
    if (::posix_spawn(&pid_, VH_HELPER_BIN, &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start the helper");
    }
    posix_spawn_file_actions_destroy(&actions);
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

  nlohmann::json ask(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the helper ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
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
        if (window && atspi_accessible_get_role(window, nullptr) == ATSPI_ROLE_FRAME) found = window;
        else if (window) g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

  std::vector<double> ours, theirs;
  std::size_t their_nodes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const auto r = helper.ask({{"cmd", "semantic_snapshot"}, {"window", app.window()}, {"generation", round + 2}});
    ours.push_back(ms_since(start));
    helper_nodes = r.value("nodes", nlohmann::json::array()).size();
    start = Clock::now();
    AtspiWalk walk;
    walk.visit(window, 0);
    theirs.push_back(ms_since(start));
    their_nodes = walk.nodes;
  }
  g_object_unref(window);
  const double a = median(ours), b = median(theirs);
  std::printf("helper snapshot:  %8.1f ms median of %d, %zu nodes\n", a, rounds, helper_nodes);
  std::printf("libatspi walk:    %8.1f ms median of %d, %zu nodes\n", b, rounds, their_nodes);
  std::printf("ratio helper/libatspi: %.2f\n", a / b);
  return 0;
}
