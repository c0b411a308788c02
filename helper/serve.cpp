#include "helper/serve.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "common/thread.h"
#include "helper/output.h"
#include "helper/request.h"
#include "helper/request_line.h"
#include "helper/semantics.h"

namespace helper {
namespace {

using ojson = nlohmann::ordered_json;

// The tab and the Unicode space separators, UTF-8 encoded. Line breaks are left to the JSON reader.
constexpr std::array<std::string_view, 18> kBlanks{
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool plain_edge(char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && c != '\t'; }

std::string_view trim_blanks(std::string_view s) {
  // A request begins with "{" and ends with "}": nothing to compare then.
  if (!s.empty() && plain_edge(s.front()) && plain_edge(s.back())) return s;
  for (bool cut = true; cut;) {
    cut = false;
    for (const auto blank : kBlanks) {
      if (s.starts_with(blank)) {
        s.remove_prefix(blank.size());
        cut = true;
      }
      if (s.ends_with(blank)) {
        s.remove_suffix(blank.size());
        cut = true;
      }
    }
  }
  return s;
}

std::string not_available(std::string_view cmd) { return std::string(cmd) + ": not available yet"; }

// The failure reply: semantic_status for the "semantic_" requests, the error reply otherwise.
void write_failure(const Request& request, const std::string& error) {
  if (request.cmd.starts_with("semantic_")) {
    ojson status{{"type", "semantic_status"},
                 {"protocol", 1},
                 {"request_id", text_member(request.body(), "request_id")},
                 {"granted", false},
                 {"reason", semantic_text(std::string_view(error))}};
    if (auto detail = semantic_status_detail(error)) status["detail"] = std::move(*detail);
    emit_line(status);
  } else {
    emit_error(error);
  }
}

void run(const Handlers& handlers, const Request& request) {
  const Handlers::Handler* handler = handlers.find(request.cmd);
  const Status done = handler ? (*handler)(request) : fail(not_available(request.cmd));
  if (!done) write_failure(request, done.error());
}

// The commands addressed to one window: without a numeric "id" they get `missing`.
void run_with_id(const Handlers& handlers, Request& request, std::string_view missing) {
  const auto id = id_member(request.body(), "id");
  if (!id) return emit_error(missing);
  request.id = *id;
  run(handlers, request);
}

// Answered by their handler alone: the loop checks nothing of them first.
void pass(Request& request, const Handlers& handlers) { run(handlers, request); }

void write_permission(bool granted) { emit_line(ojson{{"type", "permission"}, {"granted", granted}}); }

platform::Permissions& permissions(const Handlers& handlers) {
  return handlers.permissions ? *handlers.permissions : platform::system_permissions();
}

void stop_watch(std::string_view reason) {
  auto& slot = state().g_activeWatch;
  if (auto watch = slot.get()) {
    watch->stop(reason);
    slot.set(nullptr);
  }
}

// The reply to "ping", serialised once: the host pings often, and the reply never changes.
const std::string& pong_line() {
  static const std::string pong = *serialize(ojson{{"type", "pong"}}) + "\n";
  return pong;
}

using Command = void (*)(Request&, const Handlers&);

struct CommandRow {
  std::string_view name;
  Command run;
  // Waits on another application for as long as that application takes to answer (up to the
  // request's own deadline): the loop runs it beside itself, answering pings meanwhile.
  bool waits_on_application = false;
};

// The loop's table, by command name. Looked up in order, the host's most frequent request first:
// a lookup compares little more than lengths until it meets its name.
constexpr CommandRow kCommands[] = {
    {"ping", [](Request&, const Handlers&) { state().out.write(pong_line()); }},
    {"capabilities",
     [](Request&, const Handlers&) {
       emit_line(ojson{{"type", "capabilities"},
                       {"observation_during_cast", true},
                       {"bounded_control", 1},
                       {"original_pixels", 1},
                       {"watch", state().watchProtocol},
                       {"files", state().filesProtocolVersion}});
     }},
    {"list", pass},
    {"grab", [](Request& r, const Handlers& h) { run_with_id(h, r, "grab: missing id"); }},
    {"grab_pixels", [](Request& r, const Handlers& h) { run_with_id(h, r, "grab: missing id"); }},
    {"list_displays", pass},
    {"grab_display", pass},
    {"grab_display_pixels", pass},
    {"start_cast", pass},
    {"stop_cast", pass},
    {"switch_codec",
     [](Request& r, const Handlers& h) {
       r.cast = state().g_activeCast.get();
       if (!r.cast) return emit_error("switch_codec: no active cast");
       run(h, r);
     }},
    {"keyframe",
     [](Request& r, const Handlers& h) {
       // Never answered, not even when it fails.
       r.cast = state().g_activeCast.get();
       if (const auto* handler = h.find(r.cmd); r.cast && handler) (void)(*handler)(r);
     }},
    {"input",
     [](Request& r, const Handlers& h) {
       const auto id = id_member(r.body(), "id");
       r.event = object_member(r.body(), "event");
       if (!id || !r.event) return emit_error("input: missing id/event");
       r.id = *id;
       if (h.held_back && h.held_back(*r.event)) return emit_line(ojson{{"type", "input"}, {"ok", true}});
       run(h, r);
     }},
    {"input_display",
     [](Request& r, const Handlers& h) {
       r.event = object_member(r.body(), "event");
       if (!r.event) return emit_error("input_display: missing event");
       if (h.held_back && h.held_back(*r.event)) return emit_line(ojson{{"type", "input"}, {"ok", true}});
       run(h, r);
     }},
    {"activate", [](Request& r, const Handlers& h) { run_with_id(h, r, "activate: missing id"); }},
    {"permission",
     [](Request& r, const Handlers& h) {
       auto& p = permissions(h);
       write_permission(flag_member(r.body(), "request") ? p.request_screen_capture() : p.screen_capture_granted());
     }},
    {"axpermission",
     [](Request& r, const Handlers& h) {
       auto& p = permissions(h);
       write_permission(flag_member(r.body(), "request") ? p.request_accessibility_trust() : p.accessibility_trusted());
     }},
    {"watch_permission",
     [](Request& r, const Handlers& h) {
       auto& p = permissions(h);
       write_permission(flag_member(r.body(), "request") ? p.request_input_monitoring() : p.input_monitoring_granted());
     }},
    {"semantic_snapshot",
     [](Request& r, const Handlers& h) {
       r.request_id = text_member(r.body(), "request_id");
       run(h, r);
     },
     true},
    {"semantic_action",
     [](Request& r, const Handlers& h) {
       r.request_id = text_member(r.body(), "request_id");
       run(h, r);
     }},
    {"guarded_semantic_action", pass},
    {"control", pass},
    {"control_context", pass},
    {"start_watch",
     [](Request& r, const Handlers& h) {
       auto& slot = state().g_activeWatch;
       if (slot.get()) return emit_error("start_watch: watch already running");
       if (!h.make_watch) return emit_error(not_available(r.cmd));
       auto watch = h.make_watch();
       if (!watch) return emit_error(watch.error());
       slot.set(*watch);
       (*watch)->start();
     }},
    {"stop_watch",
     [](Request&, const Handlers&) {
       if (!state().g_activeWatch.get()) {
         return emit_line(ojson{{"type", "watch_stopped"}, {"reason", "not_running"}});
       }
       stop_watch("stop_watch");
     }},
    {"file_drop", pass},
    {"drag_probe", pass},
};

const CommandRow* find_command(std::string_view name) {
  // The ping, most of the lines, without a search.
  if (name.size() == 4 && std::memcmp(name.data(), "ping", 4) == 0) return &kCommands[0];
  for (const auto& row : kCommands) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

// Reads lines of any length; the last line may lack its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, valid until the next call; nothing at end of input or
  // when the input fails.
  std::optional<std::string_view> next() {
    for (;;) {
      const auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = scanned_ = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
      }
      // Drop the lines already handed out before the buffer grows.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      if (finished_) {
        if (buffer_.empty()) return std::nullopt;
        last_ = std::exchange(buffer_, {});
        scanned_ = 0;
        return last_;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Input that was left non-blocking has not ended: wait for more.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) finished_ = true;
      } else {
        finished_ = true;
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::string last_;         // a last line without its line feed
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed before this
  bool finished_ = false;
};

}  // namespace

const nlohmann::json& Request::body() const {
  // The text was read once already, so it reads again; a failure here would be memory running out.
  if (!body_) body_ = nlohmann::json::parse(text_.begin(), text_.end(), nullptr, false);
  return *body_;
}

Handlers& Handlers::on(std::string_view cmd, Handler handler) {
  table_.insert_or_assign(std::string(cmd), std::move(handler));
  return *this;
}

const Handlers::Handler* Handlers::find(std::string_view cmd) const {
  const auto it = table_.find(cmd);
  return it == table_.end() || !it->second ? nullptr : &it->second;
}

Handlers::Handler object_reply(std::function<Result<nlohmann::ordered_json>(const Request&)> make) {
  return [make = std::move(make)](const Request& request) -> Status {
    auto reply = make(request);
    if (!reply) return fail(reply.error());
    emit_line(*reply);
    return {};
  };
}

namespace {

// The requests that wait on another application, and those read while one runs, handled in
// order on a thread of their own; the loop answers pings meanwhile.
class Beside {
 public:
  explicit Beside(const Handlers& handlers) : handlers_(handlers) {}
  ~Beside() { finish(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Whether requests are under way here: then a request read now waits its turn behind them.
  bool busy() {
    std::lock_guard hold(mutex_);
    return busy_;
  }
  void add(std::string line) {
    {
      std::lock_guard hold(mutex_);
      lines_.push_back(std::move(line));
      busy_ = true;
    }
    changed_.notify_all();
    if (!thread_.joinable()) thread_ = threads::spawn("requests", [this] { run(); });
  }
  // Waits for every request given so far.
  void finish() {
    {
      std::lock_guard hold(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      changed_.wait(hold, [&] { return !lines_.empty() || ending_; });
      if (lines_.empty()) return;
      const std::string line = std::move(lines_.front());
      lines_.pop_front();
      hold.unlock();
      handle_line(line, handlers_);
      hold.lock();
      // Idle only once nothing waits: the loop then handles the next request itself.
      if (lines_.empty()) busy_ = false;
    }
  }

  const Handlers& handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool busy_ = false, ending_ = false;
  std::thread thread_;
};

// A line, read as it is when it is a request (then it is UTF-8 up to any NUL byte, where the
// reader stops), or else with every invalid UTF-8 sequence decoded lossily: a request with a
// damaged text is still answered. With `beside`, a request that waits on another application goes
// there, as does every request while requests are under way there, except a ping, answered at
// once.
void dispatch_line(std::string_view line, const Handlers& handlers, Beside* beside, bool decoded = false) {
  const std::string_view trimmed = trim_blanks(line);
  if (trimmed.empty()) return;
  std::string escaped_name;
  const auto name = request_command(trimmed, escaped_name);
  if (!name && !decoded && !text::is_utf8(line)) return dispatch_line(text::utf8_lossy(line), handlers, beside, true);
  const CommandRow* command = name ? find_command(*name) : nullptr;
  const bool ping = command == &kCommands[0];
  if (beside && !ping && ((command && command->waits_on_application) || beside->busy())) {
    return beside->add(std::string(line));
  }
  if (!name) return emit_error("bad request");
  if (!command) return emit_error("unknown cmd: " + std::string(*name));
  Request request(trimmed, *name);
  command->run(request, handlers);
}

// Whether a line is a ping, as it reads without any decoding of invalid UTF-8.
bool ping_line(std::string_view line) {
  std::string escaped_name;
  const auto name = request_command(trim_blanks(line), escaped_name);
  return name && name->size() == 4 && std::memcmp(name->data(), "ping", 4) == 0;
}

void handle_line(std::string_view line, const Handlers& handlers, Beside* beside) {
  // Most lines the host sends are pings, and most of those are the line it writes, which needs no
  // reader at all: the reader would find exactly this command in it, and the ping has nothing else
  // to read. A ping is answered from here, where the fewest calls are open around the write (each
  // costs more to return from after a system call); any other line is read again to be handled.
  if (line == R"({"cmd":"ping"})" || ping_line(line)) return state().out.write(pong_line());
  dispatch_line(line, handlers, beside);
}

}  // namespace

void handle_line(std::string_view line, const Handlers& handlers) { handle_line(line, handlers, nullptr); }

void serve(int input_fd, const Handlers& handlers) {
  LineReader reader(input_fd);
  Beside beside(handlers);
  while (auto line = reader.next()) handle_line(*line, handlers, &beside);
  beside.finish();
  stop_watch("stdin_closed");
}

}  // namespace helper
