// The spool that carries the aggregator across restarts, and the thread that uploads it.
#include <fmt/format.h>

#include <atomic>
#include <random>
#include <thread>

#include "app/foundation/host_config.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/seam.h"
#include "common/thread.h"

namespace signals {
namespace {

using namespace std::chrono_literals;

// Upper limit on one sleep of the loop, so a panic file or unsaved change is looked at about every
// five seconds even when the next upload is half an hour away.
constexpr auto kPollInterval = 5s;
constexpr auto kBaseDelay = 60s;
// Applied after the jitter, so it is a hard ceiling for failed attempts. A wait taken from a
// Retry-After header does not pass through it and may reach 3600 seconds.
constexpr auto kMaxFailureDelay = 1800s;
constexpr auto kMoreWaitingDelay = 2s;
constexpr auto kFatalStartDelay = 2s;
constexpr auto kRequestLimit = 20s;

// Null until init publishes a context. The pointer is swapped as a whole, so a reader sees either
// no context or a finished one.
std::atomic<const Context*>& context_slot() {
  static std::atomic<const Context*> slot{nullptr};
  return slot;
}

// Serialises init against itself and against the test reset.
std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}

// Keeps overlapping saves (the loop's and a caller's final one) from sharing the temporary file, and
// keeps an older copy from landing after a newer one.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// Shared by the loop and by reset_for_tests, which sets the stop flag and then uses the waker to
// cut a sleep short.
struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  clocks::Waker waker;
};
Worker& worker() {
  // Never destroyed: the thread runs until the process ends, and destroying a running thread's
  // handle at exit would end the process through std::terminate, which reads as a crash.
  static Worker& w = *new Worker;
  return w;
}

// Holding area for a parsed file, so that the aggregator is not touched until the whole text has
// been accepted.
struct Spool {
  std::vector<Signal> groups;
  std::vector<std::pair<Component, std::uint64_t>> overflow;
};

// All or nothing: one unreadable group, unknown component or bad count rejects the whole text. A
// document without one of the two members still parses, and that list stays empty.
Result<Spool> parse_spool(std::string_view text) {
  auto doc = detail::parse_object(text);
  if (!doc) return fail(doc.error());
  auto groups = detail::array_member(*doc, "groups");
  if (!groups) return fail(groups.error());
  auto overflow = detail::object_member(*doc, "overflow");
  if (!overflow) return fail(overflow.error());
  Spool spool;
  if (*groups) {
    for (const auto& g : **groups) {
      auto signal = signal_from_json(g);
      if (!signal) return fail(signal.error());
      spool.groups.push_back(std::move(*signal));
    }
  }
  if (*overflow) {
    for (const auto& [name, n] : (*overflow)->items()) {
      auto component = component_from_name(name);
      if (!component) return fail("unknown component in `overflow`");
      auto count = json_text::as_unsigned(n);
      if (!count) return fail(count.error());
      spool.overflow.emplace_back(*component, *count);
    }
  }
  return spool;
}

// The map keys are not written. On reload the groups go back through Aggregator::record, which
// files them again.
std::string spool_text(const std::map<std::string, Signal>& groups,
                       const std::map<Component, std::uint64_t>& overflow) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, g] : groups) list.push_back(to_spool_json(g));
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [component, n] : overflow) {
    if (n != 0) counts[std::string(component_name(component))] = n;
  }
  doc["groups"] = std::move(list);
  doc["overflow"] = std::move(counts);
  return json_text::to_compact(doc);
}

// Merges the file into the aggregator instead of replacing its contents, so signals recorded
// before init are kept. Groups that sanitize rejects are dropped, and overflow counts are added up
// to kMaxCount. Parsing and sanitizing happen before the state lock is taken.
void reload(const std::filesystem::path& spool_path) {
  auto text = files::read_file(spool_path);
  if (!text) return;
  auto spool = parse_spool(*text);
  if (!spool) return;  // left as it is until the next save replaces it
  std::vector<Signal> clean;
  for (auto& g : spool->groups) {
    if (auto s = sanitize(std::move(g))) clean.push_back(std::move(*s));
  }
  state().with([&](Aggregator& a) {
    for (auto& s : clean) a.record(std::move(s));
    for (const auto& [component, n] : spool->overflow) {
      if (n == 0) continue;  // a zero entry would read as "more waiting" forever
      auto& count = a.overflow[component];
      count = detail::saturating_add(count, n, kMaxCount);
      a.dirty = true;
    }
  });
}

bool any_fatal() {
  return state().with([](const Aggregator& a) {
    for (const auto& [key, g] : a.groups) {
      if (g.severity == Severity::Fatal) return true;
    }
    return false;
  });
}

void start_thread(std::chrono::nanoseconds initial_delay) {
  Worker& w = worker();
  // Cleared before the spawn, because the loop tests it first and would return at once if it were
  // still set.
  w.stop = false;
  try {
    w.thread = threads::spawn("vantor-signals", [initial_delay] { flush_loop(initial_delay); });
  } catch (...) {
    // Without the thread, signals are still recorded and saved on request, only never uploaded.
  }
}

}  // namespace

// The acquire load pairs with the release store in init, so the fields of the context are visible
// to whichever thread gets the pointer.
const Context* context() { return context_slot().load(std::memory_order_acquire); }

// The first call wins, and later ones return without changing component or version. The context is
// published before the thread starts because the loop reads it. The spool is reloaded before
// any_fatal looks, so a fatal signal saved by the previous run also shortens the first wait.
void init(Component component, std::string_view version) {
  std::lock_guard guard(init_mutex());
  if (context() != nullptr) return;
  auto ctx = std::make_unique<Context>();
  ctx->component = component;
  ctx->version = detail::valid_version(version) ? std::string(version) : build_constants::revision();
  ctx->platform = current_platform();
  if (auto dir = env::home_data_dir()) {
    const std::string name(component_name(component));
    ctx->spool_path = *dir / (name + "_signals.json");
    ctx->panic_path = *dir / (name + "_panic.json");
  }
  // Ownership passes to the slot here. Readers hold the raw pointer without a lock, so the object
  // must stay unchanged and alive until reset_for_tests deletes it.
  const Context* published = ctx.release();
  context_slot().store(published, std::memory_order_release);

  std::error_code ec;
  if (published->spool_path && std::filesystem::exists(*published->spool_path, ec)) reload(*published->spool_path);
  if (published->panic_path) take_pending_panic(component, *published->panic_path);
  // With a fatal group waiting, the first upload is due after 2 seconds instead of 60 to 75.
  start_thread(any_fatal() ? std::chrono::nanoseconds(kFatalStartDelay) : jittered(kBaseDelay));
}

void persist_if_dirty() { (void)save_spool(); }

// Returns true when the spool is up to date, including when there was nothing to write. The save
// lock is taken before the state lock, and the state lock is released before the file is written,
// so recording does not wait for the disk.
bool save_spool() {
  const Context* ctx = context();
  if (ctx == nullptr || !ctx->spool_path) return false;
  std::lock_guard save(save_mutex());
  std::string text;
  // Settled under the lock: true when nothing changed since the last save, false when the text
  // could not be made.
  const std::optional<bool> settled = state().with([&](Aggregator& a) -> std::optional<bool> {
    if (!a.dirty) return true;
    // Cleared before the write, not after it: a signal recorded while the file is being written
    // sets the flag again and is picked up by the next save.
    a.dirty = false;
    try {
      text = spool_text(a.groups, a.overflow);
    } catch (...) {
      a.dirty = true;
      return false;
    }
    return std::nullopt;
  });
  if (settled) return *settled;
  // A failed write leaves its temporary file, which the next attempt overwrites.
  const files::AtomicOptions options{.mode = 0600,
                                     .sync = true,
                                     .parent = files::AtomicOptions::Parent::Create,
                                     .temp_extension = "json.tmp",
                                     .remove_temp_on_failure = false};
  if (!files::write_atomic(*ctx->spool_path, text, options)) {
    state().with([](Aggregator& a) { a.dirty = true; });  // tried again at the loop's next wake
    return false;
  }
  return true;
}

// Sleeps in slices of at most kPollInterval until the next upload is due. Each wake takes a
// pending panic and saves changes; only a wake at or past the due time uploads. With an initial
// delay of 60 seconds that makes about twelve wakes before the first attempt.
void flush_loop(std::chrono::nanoseconds initial_delay) {
  Worker& w = worker();
  auto next = clocks::current().steady_now() + initial_delay;
  std::uint32_t failures = 0;
  while (!w.stop) {
    const auto now = clocks::current().steady_now();
    const auto wait = next > now ? std::chrono::nanoseconds(next - now) : std::chrono::nanoseconds(0);
    clocks::current().sleep_for(std::min<std::chrono::nanoseconds>(wait, kPollInterval), &w.waker);
    if (w.stop) break;
    // Nothing may leave this thread: an escaping exception would end the whole process.
    try {
      const Context* ctx = context();
      if (ctx != nullptr && ctx->panic_path) take_pending_panic(ctx->component, *ctx->panic_path);
      persist_if_dirty();
      if (clocks::current().steady_now() < next) continue;
      // Starts as Failed so that an exception from flush_once is backed off like any other failed
      // attempt.
      Outcome outcome{Outcome::Failed};
      try {
        outcome = flush_once();
      } catch (...) {
      }
      // Counted from the end of the attempt, so a request that used its full 20 seconds does not
      // eat into the delay.
      next = clocks::current().steady_now() + next_delay(outcome, failures);
      // Saves the result of the acknowledgement right away. Otherwise a restart before the next
      // wake would reload groups that were already delivered and send them again.
      persist_if_dirty();
    } catch (...) {
    }
  }
}

// Takes the batch under the state lock and sends it without the lock, so signals can be recorded
// meanwhile. The entries remember how much of each group was sent, and only an acknowledged reply
// removes that amount.
Outcome flush_once() {
  const Context* ctx = context();
  std::vector<Signal> batch;
  std::vector<Entry> entries;
  {
    const std::string version = ctx != nullptr ? ctx->version : build_constants::revision();
    const std::string platform = ctx != nullptr ? ctx->platform : current_platform();
    std::tie(batch, entries) = state().with([&](const Aggregator& a) { return a.batch(version, platform); });
  }
  if (batch.empty()) return Outcome{Outcome::Empty};
  // A refused settings file may hold the key: a failed attempt (backed off, the batch kept), never
  // "not enrolled".
  auto stored = host_config::read_host_key();
  if (!stored) return Outcome{Outcome::Failed};
  auto& key = *stored;
  if (!key) return Outcome{Outcome::NoKey};

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : batch) list.push_back(to_upload_json(s));
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/v1/signals", build_constants::coordinator_base());
  request.headers.add("X-Host-Key", *key);
  request.headers.add("Content-Type", "application/json");
  request.body = json_text::to_compact(nlohmann::json{{"signals", std::move(list)}});
  request.time_limit = kRequestLimit;
  // Only the status and headers matter; the body is let go as it arrives.
  request.on_body = [](const http::Response&, std::string_view) { return true; };
  auto response = http::perform(request);
  if (!response) return Outcome{Outcome::Failed};
  const int status = response->status;
  if (status == 429) return Outcome{Outcome::RetryLater, false, retry_after(response->headers)};
  // A 400, 413 or 422 counts as done as well: the content was refused, and keeping it would send
  // the same groups again. Other statuses, such as 401 or 500, leave everything in place for a
  // later attempt.
  if ((status >= 200 && status <= 299) || status == 400 || status == 413 || status == 422) {
    return Outcome{Outcome::Acknowledged, acknowledge_sent(entries)};
  }
  return Outcome{Outcome::Failed};
}

// Only an acknowledgement resets the failure count. Empty, NoKey and RetryLater leave it alone, so
// a failure after one of them continues the earlier backoff.
std::chrono::nanoseconds next_delay(const Outcome& outcome, std::uint32_t& failures) {
  switch (outcome.kind) {
    case Outcome::Empty:
    case Outcome::NoKey: return jittered(kBaseDelay);
    case Outcome::Acknowledged:
      failures = 0;
      return outcome.more ? std::chrono::nanoseconds(kMoreWaitingDelay) : jittered(kBaseDelay);
    case Outcome::RetryLater: return outcome.retry_after;
    case Outcome::Failed: {
      // Stops at the maximum instead of wrapping to zero, which would bring back the short delays.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      // The delay doubles from 60 seconds: the second failure gives 120 and the fifth 960, each
      // plus jitter. The sixth would give 1920 and is cut to 1800. Limiting the exponent to 6
      // keeps the shift in range however many failures follow.
      const std::uint32_t k = std::min<std::uint32_t>(failures - 1, 6);
      return std::min<std::chrono::nanoseconds>(jittered(kBaseDelay * (1u << k)), kMaxFailureDelay);
    }
  }
  return jittered(kBaseDelay);
}

// Subtracts what was sent instead of clearing, because counts may have grown during the request.
// If 5 were sent and the group now holds 7, 2 remain; if it still holds 5, the group is erased.
// The returned value says whether anything is left and is read under the same lock.
bool acknowledge_sent(const std::vector<Entry>& entries) {
  return state().with([&](Aggregator& a) {
    for (const auto& entry : entries) {
      if (const auto* g = std::get_if<GroupEntry>(&entry)) {
        auto it = a.groups.find(g->key);
        if (it == a.groups.end()) continue;
        if (it->second.count > g->sent) {
          it->second.count -= g->sent;
          it->second.first_ts = it->second.last_ts;  // the remainder counts from the latest occurrence
        } else {
          a.groups.erase(it);
        }
        a.dirty = true;
      } else {
        const auto& o = std::get<OverflowEntry>(entry);
        auto it = a.overflow.find(o.component);
        // A missing entry or one no larger than the sent amount counts as zero, which avoids
        // wrapping the unsigned subtraction.
        const std::uint64_t left = (it == a.overflow.end() || it->second <= o.sent) ? 0 : it->second - o.sent;
        if (left == 0) {
          if (it != a.overflow.end()) a.overflow.erase(it);
        } else {
          it->second = left;
        }
        a.dirty = true;
      }
    }
    return !a.groups.empty() || !a.overflow.empty();
  });
}

// Accepts whole seconds only, so the date form of the header gives the 60 second fallback. " +120
// " gives 120, "0" gives 1 so the loop cannot spin, and "86400" is limited to 3600.
std::chrono::seconds retry_after(const http::Headers& headers) {
  constexpr std::chrono::seconds fallback = 60s;
  auto value = headers.get("Retry-After");
  if (!value) return fallback;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return fallback;
  }
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + digit cannot overflow. A number too large for 64 bits
    // therefore yields the fallback, not the 3600 second limit.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    n = n * 10 + digit;
  }
  if (n == 0) return 1s;
  return std::chrono::seconds(std::min<std::uint64_t>(n, 3600));
}

// Adds 0 to 15 whole seconds, both ends included, and never shortens the duration: 60 seconds
// becomes 60 to 75. The generator is seeded once, on first use, and shared behind its guard.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds duration) {
  // The loop's schedule rests on this never failing, so a missing entropy source falls back to the time.
  static threads::Guarded<std::mt19937_64> random{std::mt19937_64{[]() -> std::uint64_t {
    try {
      return std::random_device{}();
    } catch (...) {
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }()}};
  return duration + std::chrono::seconds(
                        random.with([](std::mt19937_64& r) { return std::uniform_int_distribution<int>(0, 15)(r); }));
}

// The order matters: stop is set before the wake so the woken loop sees it, and the thread is
// joined before the context is deleted because the loop reads it through a raw pointer. Afterwards
// init can run again from a null slot.
void reset_for_tests() {
  std::lock_guard guard(init_mutex());
  Worker& w = worker();
  if (w.thread.joinable()) {
    w.stop = true;
    w.waker.wake();
    w.thread.join();
  }
  w.stop = false;
  (void)w.waker.take();
  detail::reset_panic_taking();
  delete context_slot().exchange(nullptr);
  state().with([](Aggregator& a) { a = Aggregator{}; });
}

namespace {
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

}  // namespace signals
