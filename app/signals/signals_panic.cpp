// Crash capture. A crash ends the process before any upload could report it, so the crash hooks
// leave a small record in the data folder, and the next start of the same process mode turns it into
// a fatal signal. The hooks run inside signal handlers: everything they touch was prepared at
// installation, and they use only async-signal-safe calls (open, read, write, fsync, rename, mkdir,
// clock_gettime, sigaction, raise) and no allocation or lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/thread.h"

namespace signals {
namespace {

constexpr std::size_t kPathMax = 4096;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Prepared at installation, only read by the hooks.
char g_path[kPathMax];
char g_temp[kPathMax];
char g_dir[kPathMax];
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[kSignalCount];

// The thread that writes the record. One crash ends the process, so one record per process is
// enough; the abort that follows a terminate handler on the same thread must not count again.
std::atomic<long> g_owner{0};
std::atomic<bool> g_written{false};  // the owner's record is on disk
static_assert(std::atomic<long>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

long current_thread() { return ::syscall(SYS_gettid); }

// ---- text without allocation --------------------------------------------------------------------

struct Out {
  char data[512];
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    if (n > sizeof data - len) n = sizeof data - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_u64(std::uint64_t v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0) put(&digits[--n], 1);
  }
};

// Reads the fields of an earlier record that the next one carries on: count and first_ts. A record
// that is not a flat JSON object of the expected member types does not read.
class RecordScanner {
 public:
  RecordScanner(const char* text, std::size_t n) : p_(text), end_(text + n) {}

  bool scan(std::uint64_t& count, const char*& first_ts, std::size_t& first_len) {
    count = 0;
    first_ts = nullptr;
    first_len = 0;
    unsigned seen = 0;
    ws();
    if (!take('{')) return false;
    ws();
    if (take('}')) return tail();
    for (;;) {
      const char* key;
      std::size_t key_len;
      ws();
      if (!string(key, key_len)) return false;
      ws();
      if (!take(':')) return false;
      ws();
      const int which = known(key, key_len);
      if (which >= 0) {
        if ((seen & (1u << which)) != 0) return false;  // a repeated member
        seen |= 1u << which;
      }
      const char* value = p_;
      std::size_t len = 0;
      switch (which) {
        case 0:  // file: string or null
          if (!(literal("null") || string(value, len))) return false;
          break;
        case 1: {  // line: 32-bit unsigned
          std::uint64_t line = 0;
          if (!unsigned_integer(line) || line > std::numeric_limits<std::uint32_t>::max()) return false;
          break;
        }
        case 2:  // count
          if (!unsigned_integer(count)) return false;
          break;
        case 3:  // first_ts
          if (!number(first_ts, first_len)) return false;
          break;
        case 4:  // last_ts
          if (!number(value, len)) return false;
          break;
        default:
          if (!skip_value(0)) return false;
      }
      ws();
      if (take(',')) continue;
      if (take('}')) return tail();
      return false;
    }
  }

 private:
  static int known(const char* key, std::size_t n) {
    static constexpr const char* names[] = {"file", "line", "count", "first_ts", "last_ts"};
    for (int i = 0; i < 5; ++i) {
      if (std::strlen(names[i]) == n && std::memcmp(names[i], key, n) == 0) return i;
    }
    return -1;
  }
  bool tail() {
    ws();
    return p_ == end_;
  }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool string(const char*& start, std::size_t& len) {
    if (!take('"')) return false;
    start = p_;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') {
        len = static_cast<std::size_t>(p_ - 1 - start);
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (p_ >= end_) return false;
        ++p_;
      }
    }
    return false;
  }
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  bool number(const char*& start, std::size_t& len) {
    start = p_;
    take('-');
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    len = static_cast<std::size_t>(p_ - start);
    return len < 64;
  }
  bool unsigned_integer(std::uint64_t& out) {
    const char* start = p_;
    if (!digits()) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (p_ - start > 1 && *start == '0') return false;
    out = 0;
    for (const char* q = start; q < p_; ++q) {
      const auto d = static_cast<std::uint64_t>(*q - '0');
      if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      out = out * 10 + d;
    }
    return true;
  }
  bool skip_value(int depth) {
    if (depth > 32) return false;
    ws();
    const char* s;
    std::size_t n;
    if (p_ >= end_) return false;
    if (*p_ == '"') return string(s, n);
    if (*p_ == '{' || *p_ == '[') {
      const char close = *p_ == '{' ? '}' : ']';
      const bool object = *p_ == '{';
      ++p_;
      ws();
      if (take(close)) return true;
      for (;;) {
        if (object) {
          ws();
          if (!string(s, n)) return false;
          ws();
          if (!take(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (take(',')) continue;
        return take(close);
      }
    }
    if (literal("null") || literal("true") || literal("false")) return true;
    return number(s, n);
  }

  const char* p_;
  const char* end_;
};

void make_parents(const char* dir) {
  char partial[kPathMax];
  const std::size_t n = std::strlen(dir);
  if (n == 0 || n >= kPathMax) return;
  std::memcpy(partial, dir, n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (partial[i] == '/' || partial[i] == '\0') {
      const char saved = partial[i];
      partial[i] = '\0';
      (void)::mkdir(partial, 0700);  // private from the start, as every folder of ours
      partial[i] = saved;
    }
  }
}

void write_record() {
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Out now_text;
  if (now.tv_sec < 0) {
    now_text.put("0.0");
  } else {
    now_text.put_u64(static_cast<std::uint64_t>(now.tv_sec));
    now_text.put(".");
    now_text.put_u64(static_cast<std::uint64_t>(now.tv_nsec / 1000), 6);
  }

  char previous[4096];
  std::size_t got = 0;
  const int in = ::open(g_path, O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    for (;;) {
      const ssize_t r = ::read(in, previous + got, sizeof previous - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
      if (got == sizeof previous) break;
    }
    ::close(in);
  }
  std::uint64_t count = 1;
  const char* first = now_text.data;
  std::size_t first_len = now_text.len;
  std::uint64_t old_count = 0;
  const char* old_first = nullptr;
  std::size_t old_first_len = 0;
  if (in >= 0 && got < sizeof previous && RecordScanner(previous, got).scan(old_count, old_first, old_first_len)) {
    count = old_count == std::numeric_limits<std::uint64_t>::max() ? old_count : old_count + 1;
    if (old_first != nullptr) {
      first = old_first;
      first_len = old_first_len;
    } else {
      first = "0.0";
      first_len = 3;
    }
  }

  // C++ crashes carry no source location, so the record never names a file.
  Out record;
  record.put("{\"file\":null,\"line\":0,\"count\":");
  record.put_u64(count);
  record.put(",\"first_ts\":");
  record.put(first, first_len);
  record.put(",\"last_ts\":");
  record.put(now_text.data, now_text.len);
  record.put("}");

  make_parents(g_dir);
  const int out = ::open(g_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    (void)files::write_all(out, std::string_view(record.data, record.len));
    ::fsync(out);
    ::close(out);
    ::rename(g_temp, g_path);
  }
  errno = saved_errno;
}

void record_crash() {
  const long self = current_thread();
  long expected = 0;
  if (g_owner.compare_exchange_strong(expected, self)) {
    write_record();
    g_written = true;
    return;
  }
  if (expected == self) return;  // this thread's record is written already
  // Another thread is writing and will end the process; let it finish before this one dies.
  for (int i = 0; i < 100 && !g_written.load(); ++i) {
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  record_crash();
  std::size_t i = 0;
  while (i < kSignalCount && kFatalSignals[i] != sig) ++i;
  if (i == kSignalCount) return;
  struct sigaction previous = g_previous[i];
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
    // Ignoring a fault would repeat it forever: end the process as the default does.
    previous.sa_handler = SIG_DFL;
  }
  ::sigaction(sig, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_DFL) {
    // Delivered with the default action once this handler returns (a fault also repeats then).
    ::raise(sig);
    return;
  }
  previous.sa_handler(sig);
}

[[noreturn]] void on_terminate() {
  record_crash();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

bool copy_path(char* target, const std::string& text) {
  if (text.empty() || text.size() >= kPathMax) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

struct PanicRecord {
  std::optional<std::string> file;
  std::uint32_t line = 0;
  std::uint64_t count = 0;
  double first_ts = 0;
  double last_ts = 0;
};

Result<PanicRecord> parse_record(std::string_view text) {
  auto doc = detail::parse_object(text);
  if (!doc) return fail(doc.error());
  auto file = json_text::member<std::string>(*doc, "file", true);
  if (!file) return fail(file.error());
  auto line = detail::u32_member(*doc, "line");
  if (!line) return fail(line.error());
  auto count = json_text::member<std::uint64_t>(*doc, "count");
  if (!count) return fail(count.error());
  auto first_ts = detail::number_member(*doc, "first_ts");
  if (!first_ts) return fail(first_ts.error());
  auto last_ts = detail::number_member(*doc, "last_ts");
  if (!last_ts) return fail(last_ts.error());
  return PanicRecord{std::move(*file), line->value_or(0), count->value_or(0), first_ts->value_or(0),
                     last_ts->value_or(0)};
}

// ---- taking records -----------------------------------------------------------------------------

// A record being taken is moved to "{name}.taking-{pid}" of its taker and stays there until its
// signal is in the spool, so that a taker which ends before then leaves it for the next take. A file
// of a taker that still runs is that taker's.
struct Taking {
  bool started = false;  // this process has taken before, so a file under its id is its own
  bool unsaved = false;  // its own file holds a recorded signal that the spool lacks yet
};
threads::Guarded<Taking>& taking() {
  // Never destroyed: the signals thread may take while the process exits.
  static auto& t = *new threads::Guarded<Taking>;
  return t;
}

std::filesystem::path taking_path(const std::filesystem::path& path, pid_t taker) {
  return path.parent_path() / (path.filename().string() + ".taking-" + std::to_string(taker));
}

std::optional<pid_t> taker_of(std::string_view name, std::string_view record_name) {
  if (!name.starts_with(record_name) || !name.substr(record_name.size()).starts_with(".taking-")) {
    return std::nullopt;
  }
  name.remove_prefix(record_name.size() + std::string_view(".taking-").size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The files beside `path` of takers that no longer run.
std::vector<std::filesystem::path> abandoned_takings(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path folder = path.parent_path();
  const fd::Owned dir(::open(folder.empty() ? "." : folder.c_str(), files::kDirFlags));
  if (!dir) return out;
  const std::string record_name = path.filename().string();
  for (const auto& name : files::list_names(dir.get()).names) {
    const auto taker = taker_of(name, record_name);
    if (taker && *taker != ::getpid() && !process::exists(*taker)) out.push_back(folder / name);
  }
  return out;
}

// Turns the record in `file` into a fatal signal; false when it does not read.
bool record_taken(Component component, const std::filesystem::path& file) {
  auto text = files::read_file(file);
  if (!text) return false;
  auto record = parse_record(*text);
  if (!record) return false;

  Signal s;
  s.component = component;
  s.code = std::string(component_prefix(component)) + "process.panic";
  s.severity = Severity::Fatal;
  if (record->file && valid_frame_file(*record->file)) {
    s.frames.push_back(Frame{*record->file, record->line, std::nullopt});
  } else {
    s.attrs["reason"] = "dependency";
  }
  const Context* ctx = context();
  s.version = ctx != nullptr ? ctx->version : build_constants::revision();
  s.platform = current_platform();
  s.count = std::max<std::uint64_t>(record->count, 1);
  const double now = detail::now_seconds();
  s.first_ts = std::isfinite(record->first_ts) && record->first_ts > 0 ? record->first_ts : now;
  s.last_ts = std::isfinite(record->last_ts) && record->last_ts > 0 ? record->last_ts : now;
  auto clean = sanitize(std::move(s));
  if (!clean) return false;
  state().with([&](Aggregator& a) { a.record(std::move(*clean)); });
  return true;
}

}  // namespace

bool panic_in_progress() { return g_owner.load() != 0; }

void record_panic() {
  if (g_installed.load()) record_crash();
}

void install_panic_hook(bool supervisor_mode) {
  auto dir = env::home_data_dir();
  if (!dir) return;
  install_panic_hook_at(*dir / (supervisor_mode ? "cell_supervisor_panic.json" : "host_app_panic.json"));
}

void install_panic_hook_at(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("json.tmp");
  // The hooks may be running already; a new path is not swapped in under them.
  if (g_installed.load()) return;
  if (!copy_path(g_path, path.string()) || !copy_path(g_temp, temp.string()) ||
      !copy_path(g_dir, path.parent_path().string())) {
    return;
  }
  g_installed = true;

  // A stack overflow leaves no stack for the handler: the installing thread (normally the main
  // thread) gets a spare one here, every other thread gets its own from threads::spawn.
  threads::ensure_alt_stack();
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

namespace {

// The take, with the taking state held.
void take_pending_locked(Taking& t, Component component, const std::filesystem::path& path) {
  const std::filesystem::path own = taking_path(path, ::getpid());
  const Context* ctx = context();
  const bool has_spool = ctx != nullptr && ctx->spool_path;
  // Our file goes once its signal is in the spool; without a spool there is nothing to wait for.
  const auto settle = [&]() {
    t.unsaved = has_spool && !save_spool();
    if (t.unsaved) return false;
    std::error_code ec;
    std::filesystem::remove(own, ec);
    return true;
  };
  if (t.unsaved && !settle()) return;  // the record waits where it is until the spool takes ours

  std::vector<std::filesystem::path> sources;
  if (!t.started) sources.push_back(own);  // left by an earlier process that had our id
  t.started = true;
  for (auto& abandoned : abandoned_takings(path)) sources.push_back(std::move(abandoned));
  sources.push_back(path);
  for (const auto& source : sources) {
    // Moved aside before reading: a record written meanwhile is kept for the next take, and of two
    // takers only one moves a given file.
    if (::rename(source.c_str(), own.c_str()) != 0) continue;
    if (!record_taken(component, own)) {
      std::error_code ec;
      std::filesystem::remove(own, ec);  // a damaged record is dropped
      continue;
    }
    if (!settle()) return;
  }
}

}  // namespace

void take_pending_panic(Component component, const std::filesystem::path& path) {
  // While this process writes its own record it is ending; the next start takes the record.
  if (panic_in_progress()) return;
  taking().with([&](Taking& t) { take_pending_locked(t, component, path); });
}

namespace detail {

void reset_panic_taking() {
  taking().with([](Taking& t) { t = Taking{}; });
}

}  // namespace detail

}  // namespace signals
