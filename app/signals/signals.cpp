// Signal records, their narrow grammar, and the in-memory aggregator.
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "app/platform/system_info.h"
#include "common/ascii.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/json.h"

namespace signals {

using detail::now_seconds;
using detail::saturating_add;
using detail::valid_version;

namespace {

// Native frames name files under the application's own source folder; the web interface names its
// bundle under "assets/".
constexpr std::string_view kAppSourcePrefix = "app/";
// valid_frame_file strips the first root that matches. No root here begins another, so their order
// does not matter.
constexpr std::string_view kSourceRoots[] = {kAppSourcePrefix, "src/", "assets/"};
// Compared byte for byte with the text after the last dot, so "CPP" does not pass for "cpp".
constexpr std::string_view kSourceExtensions[] = {"py", "ts", "tsx", "js", "mm", "cpp", "h"};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// An identifier of at most 80 bytes. The empty check must come before s[0] is read.
bool valid_error_class(std::string_view s) {
  return !s.empty() && s.size() <= 80 && (ascii::letter(s[0]) || s[0] == '_') &&
         all_of(s, [](char c) { return ascii::alnum(c) || c == '_'; });
}

// Capitals are refused: "linux-x86_64" passes, "Linux-x86_64" does not and sanitize then drops the
// platform.
bool valid_platform(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         all_of(s, [](char c) { return is_lower(c) || ascii::digit(c) || c == '_' || c == '-'; });
}

// Takes names such as "<lambda>" or "$f.g", but no spaces, colons or parentheses: "ns::f" fails,
// and its frame is kept without the name.
bool valid_function(std::string_view s) {
  auto allowed = [](char c) { return ascii::alnum(c) || c == '$' || c == '.' || c == '<' || c == '>' || c == '_'; };
  return !s.empty() && s.size() <= 80 && (ascii::letter(s[0]) || s[0] == '$' || s[0] == '<' || s[0] == '_') &&
         all_of(s, allowed);
}

// Dots are not allowed, so a folder named ".." can never be part of an accepted path.
bool valid_name_piece(std::string_view s) {
  return !s.empty() && all_of(s, [](char c) { return ascii::alnum(c) || c == '_' || c == '-'; });
}

bool valid_word(std::string_view s) {
  return !s.empty() && s.size() <= 48 && is_lower(s[0]) &&
         all_of(s, [](char c) { return is_lower(c) || ascii::digit(c) || c == '_'; });
}

bool valid_model_text(std::string_view s) {
  auto allowed = [](char c) {
    return ascii::alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  };
  return !s.empty() && s.size() <= 160 && all_of(s, allowed);
}

// An integer written without fraction or exponent, within [low, high].
bool integer_in(const nlohmann::json& v, std::int64_t low, std::int64_t high) {
  // The unsigned case goes first because is_number_integer is also true for unsigned values, and
  // reading a very large one as int64 would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // An unsigned value cannot lie below a low of zero or less, so only high is compared. Casting
    // a low of -1024 to unsigned would give a huge bound that refuses every ordinary value.
    return low <= 0 ? n <= static_cast<std::uint64_t>(high)
                    : n >= static_cast<std::uint64_t>(low) && n <= static_cast<std::uint64_t>(high);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= low && n <= high;
  }
  return false;
}

// A closed list: a key not named here is refused whatever its value, so a new attribute needs a
// line here before sanitize_attrs lets it through.
bool valid_attr(const std::string& key, const nlohmann::json& v) {
  if (key == "model" || key == "provider") return v.is_string() && valid_model_text(v.get_ref<const std::string&>());
  if (key == "stage" || key == "phase" || key == "state" || key == "reason" || key == "signal" || key == "framework") {
    return v.is_string() && valid_word(v.get_ref<const std::string&>());
  }
  if (key == "attempt" || key == "consecutive_failures") return integer_in(v, 0, 1'000'000);
  if (key == "exit_code") return integer_in(v, -1024, 1024);
  if (key == "http_status") return integer_in(v, 0, 999);
  if (key == "duration_ms") {
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    // Fractions are allowed here, unlike in the integer attributes. The ceiling is seven days: 7 ×
    // 86,400,000 ms.
    return std::isfinite(d) && d >= 0 && d <= 604'800'000.0;
  }
  if (key == "retryable") return v.is_boolean();
  return false;
}

// Negative zero passes this test, since -0.0 >= 0 holds; sanitize turns it into plain zero
// afterwards.
bool usable_ts(double t) { return std::isfinite(t) && t >= 0; }

// A total order on doubles, as the batch's stable sort needs one.
std::int64_t total_order_key(double d) {
  // The bits of positive doubles already sort as integers. For a negative one the mask is
  // 0x7FFF…FF, which flips everything but the sign, so a larger magnitude gives a smaller key:
  // -2.0 sorts before -1.0. NaN gets a fixed place too, where a plain < would break the ordering
  // the sort relies on.
  auto bits = std::bit_cast<std::int64_t>(d);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

template <class Json>
Json frame_json(const Frame& f) {
  Json j = Json::object();
  j["file"] = f.file;
  j["line"] = f.line;
  if (f.function) j["function"] = *f.function;
  return j;
}

// One body serves both JSON types, so the spool and the upload cannot drift apart in content; only
// the key order differs. Absent or empty optional parts are left out, not written as null, and
// signal_from_json reads them back as absent or empty.
template <class Json>
Json signal_json(const Signal& s) {
  Json j = Json::object();
  j["component"] = component_name(s.component);
  j["code"] = s.code;
  j["severity"] = severity_name(s.severity);
  if (s.error_class) j["error_class"] = *s.error_class;
  if (!s.frames.empty()) {
    Json frames = Json::array();
    for (const auto& f : s.frames) frames.push_back(frame_json<Json>(f));
    j["frames"] = std::move(frames);
  }
  if (!s.attrs.empty()) {
    Json attrs = Json::object();
    for (const auto& [k, v] : s.attrs) attrs[k] = v;
    j["attrs"] = std::move(attrs);
  }
  if (s.version) j["version"] = *s.version;
  if (s.platform) j["platform"] = *s.platform;
  j["count"] = s.count;
  j["first_ts"] = s.first_ts;
  j["last_ts"] = s.last_ts;
  return j;
}

// Checks presence and type only; whether the path, line and function are acceptable is left to
// sanitize_frame.
Result<Frame> frame_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json_text::type_error(value, "a frame"));
  auto file = json_text::required<std::string>(value, "file");
  if (!file) return fail(file.error());
  auto line = json_text::present(detail::u32_member(value, "line"), "line");
  if (!line) return fail(line.error());
  auto function = json_text::member<std::string>(value, "function", true);
  if (!function) return fail(function.error());
  return Frame{std::move(*file), *line, std::move(*function)};
}

// Reads a member with `convert`: absent is nullopt, a failure names the member.
template <class T, class Convert>
Result<std::optional<T>> member_as(const nlohmann::json& object, std::string_view key, Convert convert) {
  // The result has two layers: a failed Result means a bad member, an empty optional means there
  // was none. Callers must test both before using the value.
  auto value = json_text::member<nlohmann::json>(object, key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<T>();
  Result<T> converted = convert(**value);
  if (!converted) return fail(fmt::format("{} for `{}`", converted.error(), key));
  return std::optional<T>(std::move(*converted));
}

// The caller has already tested the type; this turns that answer into either a copy of the value
// or the type error.
Result<nlohmann::json> of_type(const nlohmann::json& value, bool fits, std::string_view expected) {
  if (!fits) return fail(json_text::type_error(value, expected));
  return value;
}

}  // namespace

namespace detail {

// A clock set before 1970 yields 0, not a negative time that usable_ts would refuse.
double now_seconds() { return std::max(0.0, clocks::unix_seconds()); }

bool valid_version(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         all_of(s, [](char c) { return ascii::alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

// Testing a >= cap first keeps cap - a from wrapping below zero, and the sum is formed only when
// it stays under the cap. With cap 10, 7 + 2 gives 9, while 7 + 5 gives 10 because 5 >= 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  return (a >= cap || b >= cap - a) ? cap : a + b;
}

Result<nlohmann::json> parse_object(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(json_text::type_error(*parsed, "a map"));
  return std::move(*parsed);
}

// Integers are accepted as well and become doubles, so whole numbers above 2^53 may be rounded.
Result<std::optional<double>> number_member(const nlohmann::json& object, std::string_view key) {
  return member_as<double>(object, key, [](const nlohmann::json& v) -> Result<double> {
    if (!v.is_number()) return fail(json_text::type_error(v, "f64"));
    return v.get<double>();
  });
}

Result<std::optional<std::uint32_t>> u32_member(const nlohmann::json& object, std::string_view key) {
  return member_as<std::uint32_t>(object, key, [](const nlohmann::json& v) -> Result<std::uint32_t> {
    // The u32 maximum is passed as the bound so that the cast below cannot cut off high bits.
    auto n = json_text::as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail(n.error());
    return static_cast<std::uint32_t>(*n);
  });
}

// Only the outer type is checked; the elements are the caller's to examine.
Result<std::optional<nlohmann::json>> array_member(const nlohmann::json& object, std::string_view key) {
  return member_as<nlohmann::json>(object, key,
                                   [](const nlohmann::json& v) { return of_type(v, v.is_array(), "a sequence"); });
}

Result<std::optional<nlohmann::json>> object_member(const nlohmann::json& object, std::string_view key) {
  return member_as<nlohmann::json>(object, key,
                                   [](const nlohmann::json& v) { return of_type(v, v.is_object(), "a map"); });
}

}  // namespace detail

// Every value but HostApp gets the second name, so adding a component means changing this
// function, component_prefix and component_from_name together.
std::string_view component_name(Component component) {
  return component == Component::HostApp ? "host_app" : "cell_supervisor";
}

// Must stay the component's name plus a dot: valid_code requires it at the start of each code, and
// batch builds the overflow code from it.
std::string_view component_prefix(Component component) {
  return component == Component::HostApp ? "host_app." : "cell_supervisor.";
}

std::optional<Component> component_from_name(std::string_view name) {
  if (name == "host_app") return Component::HostApp;
  if (name == "cell_supervisor") return Component::CellSupervisor;
  return std::nullopt;
}

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Fatal: return "fatal";
  }
  // Reached only by a value outside the four cases above.
  return "info";
}

// Searches through severity_name so that each spelling is written once; a new severity must still
// be added to this list to be readable.
std::optional<Severity> severity_from_name(std::string_view name) {
  for (Severity s : {Severity::Info, Severity::Warning, Severity::Error, Severity::Fatal}) {
    if (severity_name(s) == name) return s;
  }
  return std::nullopt;
}

// ordered_json keeps the insertion order of signal_json, from component to last_ts.
nlohmann::ordered_json to_spool_json(const Signal& signal) { return signal_json<nlohmann::ordered_json>(signal); }
// nlohmann::json sorts its keys, so here attrs comes first and version last.
nlohmann::json to_upload_json(const Signal& signal) { return signal_json<nlohmann::json>(signal); }

// Reads the shape to_spool_json writes and stops at the first missing or mistyped member. Grammar,
// limits and time order are not checked here; sanitize does that.
Result<Signal> signal_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json_text::type_error(value, "a signal"));
  Signal s;
  auto component = json_text::required<std::string>(value, "component");
  if (!component) return fail(component.error());
  auto c = component_from_name(*component);
  if (!c) return fail("unknown component");
  s.component = *c;
  auto code = json_text::required<std::string>(value, "code");
  if (!code) return fail(code.error());
  s.code = std::move(*code);
  auto severity = json_text::required<std::string>(value, "severity");
  if (!severity) return fail(severity.error());
  auto sev = severity_from_name(*severity);
  if (!sev) return fail("unknown severity");
  s.severity = *sev;
  // The three optional strings share one loop; each slot points into s, so the text lands directly
  // in its field.
  for (auto [key, slot] : {std::pair{"error_class", &s.error_class}, std::pair{"version", &s.version},
                           std::pair{"platform", &s.platform}}) {
    auto text = json_text::member<std::string>(value, key, true);
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  auto frames = detail::array_member(value, "frames");
  if (!frames) return fail(frames.error());
  if (*frames) {
    for (const auto& f : **frames) {
      auto frame = frame_from_json(f);
      if (!frame) return fail(frame.error());
      s.frames.push_back(std::move(*frame));
    }
  }
  auto attrs = detail::object_member(value, "attrs");
  if (!attrs) return fail(attrs.error());
  if (*attrs) {
    // The values are moved out of the copy that object_member returned; the caller's document
    // stays untouched.
    for (auto& [k, v] : (*attrs)->items()) s.attrs[k] = std::move(v);
  }
  // Zero and counts above kMaxCount are accepted at this point; sanitize clamps them.
  auto count = json_text::required<std::uint64_t>(value, "count");
  if (!count) return fail(count.error());
  s.count = *count;
  auto first = json_text::present(detail::number_member(value, "first_ts"), "first_ts");
  if (!first) return fail(first.error());
  auto last = json_text::present(detail::number_member(value, "last_ts"), "last_ts");
  if (!last) return fail(last.error());
  s.first_ts = *first;
  s.last_ts = *last;
  return s;
}

// Must satisfy valid_platform, or sanitize removes it from each signal reported here.
std::string current_platform() {
  return fmt::format("{}-{}", platform::system_info::os_name(), platform::system_info::arch_name());
}

// The component's prefix, then one to five pieces of lower-case letters, digits and underscores,
// parted by dots. "host_app.ui.render" has two pieces, "ui" and "render". The 96 bytes include the
// prefix.
bool valid_code(Component component, std::string_view code) {
  if (code.size() > 96 || !code.starts_with(component_prefix(component))) return false;
  std::string_view rest = code.substr(component_prefix(component).size());
  int pieces = 0;
  for (;;) {
    const auto dot = rest.find('.');
    // Without a dot, find gives npos and substr takes the whole rest, so the last piece is checked
    // before the loop returns true.
    const std::string_view piece = rest.substr(0, dot);
    // The empty test refuses a bare prefix, a doubled dot and a trailing dot, which leaves an
    // empty rest for one more round.
    if (piece.empty() || !all_of(piece, [](char c) { return is_lower(c) || ascii::digit(c) || c == '_'; }))
      return false;
    if (++pieces > 5) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// For "src/ui/app.ts" the root "src/" is removed, "ui" is checked as a folder, then "app" as the
// name and "ts" as the extension. Absolute paths and paths outside the roots fail, which keeps
// folders of a user's computer out of the signals.
bool valid_frame_file(std::string_view path) {
  if (path.size() > 200) return false;
  bool rooted = false;
  for (std::string_view root : kSourceRoots) {
    if (path.starts_with(root)) {
      path.remove_prefix(root.size());
      rooted = true;
      break;
    }
  }
  if (!rooted) return false;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    if (!valid_name_piece(path.substr(0, slash))) return false;
    path.remove_prefix(slash + 1);
  }
  // The name before the last dot may hold no dot itself, so "app.test.ts" is refused, as is ".ts"
  // with its empty name.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || !valid_name_piece(path.substr(0, dot))) return false;
  const std::string_view extension = path.substr(dot + 1);
  return std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), extension) !=
         std::end(kSourceExtensions);
}

// A bad path or line number costs the whole frame; a bad function name costs only the name.
std::optional<Frame> sanitize_frame(Frame frame) {
  if (!valid_frame_file(frame.file) || frame.line > 1'000'000) return std::nullopt;
  if (frame.function && !valid_function(*frame.function)) frame.function.reset();
  return frame;
}

Attrs sanitize_attrs(const nlohmann::json& value) {
  Attrs out;
  if (!value.is_object()) return out;
  for (const auto& [key, v] : value.items()) {  // nlohmann::json keeps keys in byte order
    // The limit counts kept attributes, so refused ones take no place. When there are too many,
    // those with the lowest keys stay.
    if (out.size() >= kMaxAttrs) break;
    if (valid_attr(key, v)) out.emplace(key, v);
  }
  return out;
}

// Only a bad code rejects the signal. Everything else is repaired, shortened or dropped, so that
// what reaches the aggregator keeps to the limits.
std::optional<Signal> sanitize(Signal s) {
  if (!valid_code(s.component, s.code)) return std::nullopt;
  const double now = now_seconds();
  // first_ts must be repaired before last_ts, which falls back on it.
  if (!usable_ts(s.first_ts)) s.first_ts = now;
  if (!usable_ts(s.last_ts)) s.last_ts = s.first_ts;
  if (s.first_ts == 0) s.first_ts = 0.0;  // negative zero is written as zero
  if (s.last_ts == 0) s.last_ts = 0.0;
  // Also needed after a repair: with an unusable first_ts, a clock at 1000 and a last_ts of 900,
  // the pair becomes 900 and 1000.
  if (s.first_ts > s.last_ts) std::swap(s.first_ts, s.last_ts);
  if (s.error_class && !valid_error_class(*s.error_class)) s.error_class.reset();
  std::vector<Frame> frames;
  for (auto& f : s.frames) {
    // Counts the frames kept so far, so refused frames do not use up the limit.
    if (frames.size() >= kMaxFrames) break;
    if (auto kept = sanitize_frame(std::move(f))) frames.push_back(std::move(*kept));
  }
  s.frames = std::move(frames);
  // The attributes go back into a JSON object so that sanitize_attrs, which also takes raw input,
  // applies one set of rules to both.
  nlohmann::json attrs = nlohmann::json::object();
  for (auto& [k, v] : s.attrs) attrs[k] = std::move(v);
  s.attrs = sanitize_attrs(attrs);
  if (s.version && !valid_version(*s.version)) s.version.reset();
  if (s.platform && !valid_platform(*s.platform)) s.platform.reset();
  s.count = std::clamp<std::uint64_t>(s.count, 1, kMaxCount);
  return s;
}

// The lenient counterpart of frame_from_json: an unusable element is skipped and the rest still
// count, where the other fails the whole signal.
std::vector<Frame> frames_from_value(const nlohmann::json& value) {
  std::vector<Frame> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (out.size() >= kMaxFrames) break;
    auto file = json_text::member<std::string>(element, "file");
    auto line = detail::u32_member(element, "line");
    if (!file || !*file || !line || !*line) continue;  // also what is not an object
    // A function name of another type is left out; the frame still counts.
    auto function = json_text::member<std::string>(element, "function");
    Frame frame{std::move(**file), **line, function ? std::move(*function) : std::nullopt};
    if (auto kept = sanitize_frame(std::move(frame))) out.push_back(std::move(*kept));
  }
  return out;
}

// Signals with equal keys are merged by record. Only the first frame takes part; severity,
// attributes, version and platform do not. An example is
// "host_app|host_app.ui.crash||src/a.ts:12:f", with an empty error class. No sanitized field can
// hold "|", so different signals cannot run together into one key.
std::string group_key(const Signal& s) {
  std::string frame_key;
  if (!s.frames.empty()) {
    const Frame& f = s.frames.front();
    frame_key = fmt::format("{}:{}:{}", f.file, f.line, f.function.value_or(""));
  }
  return fmt::format("{}|{}|{}|{}", component_name(s.component), s.code, s.error_class.value_or(""), frame_key);
}

// Expects a sanitized signal, and a caller that holds the lock around the aggregator, as
// report_detailed does through state().
void Aggregator::record(Signal signal) {
  dirty = true;
  std::string key = group_key(signal);
  if (auto it = groups.find(key); it != groups.end()) {
    Signal& g = it->second;
    g.count = saturating_add(g.count, signal.count, kMaxCount);
    // The group's time span only widens, so signals may arrive in any order.
    g.first_ts = std::min(g.first_ts, signal.first_ts);
    g.last_ts = std::max(g.last_ts, signal.last_ts);
    // Relies on the enum running from Info up to Fatal: a group keeps the worst severity seen.
    g.severity = std::max(g.severity, signal.severity);
    // The newest attributes replace the old ones whole, even when empty, while the frames stay
    // those of the group's first signal.
    g.attrs = std::move(signal.attrs);
    if (signal.version) g.version = std::move(signal.version);
    return;
  }
  // Tested after the lookup, so known groups go on counting when the table is full. Only new keys
  // are turned away, and their occurrences are added up per component.
  if (groups.size() >= kMaxGroups) {
    auto& n = overflow[signal.component];
    n = saturating_add(n, signal.count, kMaxCount);
    return;
  }
  groups.emplace(std::move(key), std::move(signal));
}

// Copies at most kMaxBatch signals and removes nothing. The entry at each index describes the
// signal at the same index and holds the count as it was now, so occurrences recorded later can be
// told apart from those in the batch.
std::pair<std::vector<Signal>, std::vector<Entry>> Aggregator::batch(const std::string& version,
                                                                     const std::string& platform) const {
  const double now = now_seconds();
  std::vector<Signal> out;
  std::vector<Entry> entries;
  // Overflow counts go first, so a full set of groups cannot crowd them out of the batch.
  for (const auto& [component, n] : overflow) {
    if (n == 0) continue;
    if (out.size() >= kMaxBatch) break;
    Signal s;
    s.component = component;
    s.code = fmt::format("{}signals.overflow", component_prefix(component));
    s.severity = Severity::Warning;
    if (valid_version(version)) s.version = version;
    if (valid_platform(platform)) s.platform = platform;
    s.count = std::min(n, kMaxCount);
    s.first_ts = s.last_ts = now;
    out.push_back(std::move(s));
    entries.push_back(OverflowEntry{component, n});
  }
  // Pointers are sorted in place of whole signals; they stay valid because this const method does
  // not change the groups.
  std::vector<const std::pair<const std::string, Signal>*> ordered;
  ordered.reserve(groups.size());
  for (const auto& g : groups) ordered.push_back(&g);
  // Oldest first. The stable sort keeps groups with equal times in the map's own order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return total_order_key(a->second.first_ts) < total_order_key(b->second.first_ts);
  });
  for (const auto* g : ordered) {
    // Groups beyond the limit simply stay in the aggregator.
    if (out.size() >= kMaxBatch) break;
    out.push_back(g->second);
    entries.push_back(GroupEntry{g->first, g->second.count});
  }
  return {std::move(out), std::move(entries)};
}

threads::Guarded<Aggregator>& state() {
  // Never destroyed: the signals thread may still use it while the process exits.
  static auto& s = *new threads::Guarded<Aggregator>;
  return s;
}

// Fills in version, platform, time and a count of one, then sanitizes before taking the lock,
// which is held only while record runs. A signal with a bad code is dropped without a word to the
// caller.
void report_detailed(Component component, std::string_view code, Severity severity,
                     std::optional<std::string> error_class, std::vector<Frame> frames, const nlohmann::json& attrs) {
  try {
    const double now = now_seconds();
    Signal s;
    s.component = component;
    s.code = std::string(code);
    s.severity = severity;
    s.error_class = std::move(error_class);
    s.frames = std::move(frames);
    // Null and other non-objects count as no attributes; report_ui_signal passes null when it has
    // none.
    if (attrs.is_object()) {
      for (const auto& [k, v] : attrs.items()) s.attrs[k] = v;
    }
    const Context* ctx = context();
    // Without a context the build's revision stands in for the version, so early reports still
    // carry one.
    s.version = ctx != nullptr ? ctx->version : build_constants::revision();
    s.platform = current_platform();
    s.count = 1;
    s.first_ts = s.last_ts = now;
    auto clean = sanitize(std::move(s));
    if (!clean) return;
    state().with([&](Aggregator& a) { a.record(std::move(*clean)); });
  } catch (...) {
    // Reporting never fails its caller, not even when memory runs out.
  }
}

// Answers null whether the signal was recorded or refused, so the page cannot tell the two apart.
nlohmann::json report_ui_signal(const std::string& code, const std::string& severity,
                                const std::optional<std::string>& error_class,
                                const std::optional<nlohmann::json>& frames,
                                const std::optional<nlohmann::json>& attrs) {
  // The web interface may report only under these two prefixes and cannot file signals as another
  // part of the application.
  if (!code.starts_with("host_app.ui.") && !code.starts_with("host_app.setup.")) return nullptr;
  auto sev = severity_from_name(severity);
  if (!sev) return nullptr;
  std::vector<Frame> list;
  // Frames that are not an array are ignored and the signal is still reported, grouped without a
  // frame.
  if (frames && frames->is_array()) list = frames_from_value(*frames);
  report_detailed(Component::HostApp, code, *sev, error_class, std::move(list),
                  attrs ? *attrs : nlohmann::json(nullptr));
  return nullptr;
}

}  // namespace signals
