/*
 * Keeps the tray icon and tooltip in step with what the host service reports. Each pass asks for
 * the activity status and the procedure run, condenses both into a Frame, and draws and hands over
 * an icon only when that Frame differs from the last one applied. WatchState carries the last
 * applied Frame, the waiting answer and the blink phase from one pass to the next. A State travels
 * through the drawing code as its number, which also picks table rows, so the enum, kStates,
 * kColours and sign_for must change together.
 */
#include "app/shell/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/host_service/daemon.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace activity {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each exchange of the tray's pass, and `host_activity_status`'s read, gets this long.
constexpr auto kExchangeLimit = 2000ms;
// Counted from the end of one pass to the start of the next, so slow exchanges stretch the blink
// beyond 0.7 s.
constexpr auto kPassEvery = 700ms;
constexpr std::string_view kTrayId = "main";

struct StateRow {
  State state;
  std::string_view wire;
  std::string_view text;
};
// Rows stand in the order of the enum's numbers, because wire_name and default_text index this
// table by them; only state_from_wire searches it. A row out of place would give a state another
// one's name and tooltip.
constexpr StateRow kStates[] = {
    {State::Idle, "idle", "No Agent activity right now"},
    {State::Observing, "observing", "Agent is viewing your screen"},
    {State::Controlling, "controlling", "Agent is using your computer"},
    {State::Paused, "paused", "Learning from your work is paused"},
    {State::Unknown, "unknown", "Check observation status in Vantor Host"},
    {State::Waiting, "waiting", "A procedure is waiting for your approval"},
};

// The shape of the glyph: two opposed open arcs, each holding a round dot, drawn in the upper
// two thirds so that the badge has the lower-right corner to itself. Row-major, 36 × 36.
// Two lines of the table are one row of the picture.
// clang-format off
constexpr std::uint8_t kGlyphAlpha[kIconSize * kIconSize] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 7, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 7, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 21, 212, 255, 71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 71, 255, 212, 21, 0, 0, 0, 0,
    0, 0, 0, 14, 212, 255, 255, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 255, 255, 212, 14, 0, 0, 0,
    0, 0, 0, 163, 255, 255, 149, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 149, 255, 255, 163, 0, 0, 0,
    0, 0, 42, 255, 255, 177, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 177, 255, 255, 42, 0, 0,
    0, 0, 163, 255, 248, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 248, 255, 163, 0, 0,
    0, 0, 241, 255, 177, 0, 0, 0, 0, 0, 0, 0, 21, 85, 21, 0, 0, 0,
    0, 0, 0, 21, 85, 21, 0, 0, 0, 0, 0, 0, 0, 177, 255, 241, 0, 0,
    0, 35, 255, 255, 99, 0, 0, 0, 0, 0, 0, 64, 248, 255, 248, 64, 0, 0,
    0, 0, 64, 248, 255, 248, 64, 0, 0, 0, 0, 0, 0, 99, 255, 255, 35, 0,
    0, 42, 255, 255, 85, 0, 0, 0, 0, 0, 0, 191, 255, 255, 255, 191, 0, 0,
    0, 0, 191, 255, 255, 255, 191, 0, 0, 0, 0, 0, 0, 85, 255, 255, 42, 0,
    0, 42, 255, 255, 85, 0, 0, 0, 0, 0, 0, 191, 255, 255, 255, 191, 0, 0,
    0, 0, 191, 255, 255, 255, 191, 0, 0, 0, 0, 0, 0, 85, 255, 255, 42, 0,
    0, 35, 255, 255, 99, 0, 0, 0, 0, 0, 0, 64, 248, 255, 248, 64, 0, 0,
    0, 0, 64, 248, 255, 248, 64, 0, 0, 0, 0, 0, 0, 99, 255, 255, 35, 0,
    0, 0, 241, 255, 177, 0, 0, 0, 0, 0, 0, 0, 21, 85, 21, 0, 0, 0,
    0, 0, 0, 21, 85, 21, 0, 0, 0, 0, 0, 0, 0, 177, 255, 241, 0, 0,
    0, 0, 163, 255, 248, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 248, 255, 163, 0, 0,
    0, 0, 42, 255, 255, 177, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 177, 255, 255, 42, 0, 0,
    0, 0, 0, 163, 255, 255, 149, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 149, 255, 255, 163, 0, 0, 0,
    0, 0, 0, 14, 212, 255, 255, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 255, 255, 212, 14, 0, 0, 0,
    0, 0, 0, 0, 21, 212, 255, 71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 71, 255, 212, 21, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 7, 28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 7, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

struct Rgb {
  std::uint8_t r, g, b;
};
// Indexed by state number, 0 to 5. The first entry is used only for idle with notices, since plain
// idle returns the stored glyph uncoloured.
constexpr Rgb kColours[] = {{215, 155, 25},  {25, 180, 205}, {240, 125, 30},
                            {140, 140, 150}, {215, 155, 25}, {150, 90, 230}};

// The badge's sign: five rows of three cells, top row first, "1" for white.
using Sign = std::array<std::string_view, 5>;
constexpr Sign kExclamation = {"010", "010", "010", "000", "010"};
constexpr Sign kQuestion = {"111", "001", "011", "000", "010"};
constexpr Sign kPause = {"101", "101", "101", "101", "101"};
constexpr Sign kPlay = {"100", "110", "111", "110", "100"};
constexpr Sign kPlus = {"000", "010", "111", "010", "000"};

// A missing member keeps the error of json_text::required; a member that is there but is not an
// array gets a type error instead.
Result<json> required_array(const json& object, std::string_view key) {
  auto value = json_text::required<json>(object, key);
  if (value && !value->is_array()) return fail(json_text::type_error(*value, "a sequence"));
  return value;
}

Result<Activity> parse_activity(const json& value) {
  if (!value.is_object()) return fail(json_text::type_error(value, "struct Activity"));
  Activity out;
  // Each key is paired with the address of the field it fills, so one loop reads all three members
  // and the first missing or mistyped one ends the parse.
  for (auto [key, field] :
       {std::pair<std::string_view, std::string*>{"kind", &out.kind}, {"label", &out.label}, {"actor", &out.actor}}) {
    auto text = json_text::required<std::string>(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return out;
}

// The status with every member read and checked for its type; the version is not judged here.
Result<Status> parse_members(std::string_view body) {
  auto parsed = json_text::parse(body);
  if (!parsed) return fail(parsed.error());
  const json& object = *parsed;
  if (!object.is_object()) return fail(json_text::type_error(object, "struct Status"));
  Status status;

  const auto version = object.find("version");
  if (version == object.end()) return fail("missing field `version`");
  // The limit handed over is the largest 32-bit value, which is what lets the cast below narrow
  // the number without loss.
  auto number = json_text::as_unsigned(*version, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!number) return fail(number.error());
  status.version = static_cast<std::uint32_t>(*number);

  auto state = json_text::required<std::string>(object, "state");
  if (!state) return fail(state.error());
  // Any wire name in kStates is accepted here, "waiting" included. An unlisted name refuses the
  // whole body rather than falling back to State::Unknown.
  const auto known = state_from_wire(*state);
  if (!known) return fail(fmt::format("unknown variant `{}`", *state));
  status.state = *known;

  auto activities = required_array(object, "activities");
  if (!activities) return fail(activities.error());
  // One bad entry fails the whole status; no shortened list is returned.
  for (const auto& item : *activities) {
    auto one = parse_activity(item);
    if (!one) return fail(one.error());
    status.activities.push_back(std::move(*one));
  }

  auto unavailable = required_array(object, "unavailable");
  if (!unavailable) return fail(unavailable.error());
  for (const auto& item : *unavailable) {
    auto notice = json_text::as_string(item);
    if (!notice) return fail(notice.error());
    status.unavailable.push_back(std::move(*notice));
  }

  auto paused = json_text::required<bool>(object, "paused");
  if (!paused) return fail(paused.error());
  status.paused = *paused;
  return status;
}

// Pixels are four bytes each, row by row, with alpha last. For x = 6, y = 5 the offset is (5 * 36
// + 6) * 4 + 3 = 747. There is no bounds check, so callers must keep both coordinates within 0 to
// 35.
std::uint8_t glyph_alpha(const Glyph& glyph, int x, int y) {
  return glyph[static_cast<std::size_t>((y * kIconSize + x) * 4 + 3)];
}

// Replaces all four bytes without blending, so where shapes overlap the one drawn last wins.
// Coordinates must lie inside the icon, as for glyph_alpha.
void put(Glyph& image, int x, int y, Rgb colour, std::uint8_t alpha) {
  const auto at = static_cast<std::size_t>((y * kIconSize + x) * 4);
  image[at] = colour.r;
  image[at + 1] = colour.g;
  image[at + 2] = colour.b;
  image[at + 3] = alpha;
}

// The order of the tests is the priority: waiting beats notices, and notices beat paused and
// controlling. Controlling with a notice therefore shows the question mark, not the play sign. As
// pixels calls it, the plus is left for observing alone.
const Sign& sign_for(std::uint8_t state, bool notices) {
  if (state == 5) return kExclamation;
  if (notices || state == 4) return kQuestion;
  if (state == 3) return kPause;
  if (state == 2) return kPlay;
  return kPlus;
}

}  // namespace

// The number indexes the table unchecked, so the argument must be one of the six enumerators.
std::string_view wire_name(State state) { return kStates[static_cast<std::size_t>(state)].wire; }

std::optional<State> state_from_wire(std::string_view name) {
  for (const auto& row : kStates)
    if (row.wire == name) return row.state;
  return std::nullopt;
}

std::string_view default_text(State state) { return kStates[static_cast<std::size_t>(state)].text; }

Status Status::unknown() {
  Status status;
  status.state = State::Unknown;
  // The entry in this list is what makes frame set its notices flag; with no activities, the
  // tooltip is the state's default text.
  status.unavailable = {"Activity status unavailable \u2014 open Host to check for updates"};
  return status;
}

Status Status::idle() { return Status{}; }

// A state is written by its wire name.
static nlohmann::ordered_json to_json(State state) { return std::string(wire_name(state)); }

// The order of the fields here is the order of the members in the written JSON; the same holds for
// the status record below.
static constexpr auto kActivityRecord =
    json_fields::record(json_fields::Field{"kind", &Activity::kind}, json_fields::Field{"label", &Activity::label},
                        json_fields::Field{"actor", &Activity::actor});
// The pointer only selects the overload for its type and is never read.
static constexpr const auto& json_table(const Activity*) { return kActivityRecord; }

static constexpr auto kStatusRecord = json_fields::record(
    json_fields::Field{"version", &Status::version}, json_fields::Field{"state", &Status::state},
    json_fields::Field{"activities", &Status::activities}, json_fields::Field{"unavailable", &Status::unavailable},
    json_fields::Field{"paused", &Status::paused});

nlohmann::ordered_json Status::to_json() const { return json_fields::write(*this, kStatusRecord); }

Result<Status> parse(std::string_view body) {
  // The detailed reason from parse_members is dropped in favour of one fixed message. Members are
  // checked before the version, so a version 2 body that lacks "paused" is reported as "Invalid
  // activity", not as unsupported.
  auto status = parse_members(body);
  if (!status) return fail("Invalid activity");
  if (status->version != 1) return fail("Unsupported activity status");
  return status;
}

Result<Status> read() {
  auto reply = host_daemon::exchange("GET", "/activity", std::nullopt, kExchangeLimit);
  // A reply with any status but 200 becomes "Activity unavailable" without its body being looked
  // at. With no reply at all, a timeout gets a fixed text and other failures pass on their own
  // message.
  Result<Status> outcome = reply ? (reply->status == 200 ? parse(reply->body) : fail("Activity unavailable"))
                                 : fail(reply.error().timed_out ? "Activity timeout" : reply.error().message);
  // Without the host service there is nothing to watch, and nothing to alarm the owner about.
  if (!outcome && !host_daemon::service_installed()) return Status::idle();
  return outcome;
}

// A run counts as waiting until it is shown to be finished or approved. A non-null "run" with
// "approved" missing, null or false gives true, and so does a string "true", because only the JSON
// boolean true compares equal. A missing or null "run" gives false.
bool waiting_for_owner(const json& run_status) {
  if (!run_status.is_object()) return false;
  const auto run = run_status.find("run");
  if (run == run_status.end() || run->is_null()) return false;
  if (const auto state = json_text::string_member(run_status, "state"))
    if (*state == "completed" || *state == "exception" || *state == "cancelled") return false;
  const auto approved = run_status.find("approved");
  return approved == run_status.end() || *approved != true;
}

// Counts characters, not bytes, and copies each one whole, so the cut never splits a UTF-8
// sequence. Dropped control characters do not use up the limit: "a", newline, "b" with a limit of
// 2 gives "ab".
std::string clean(std::string_view label, std::size_t max_chars) {
  const std::string text = text::utf8_lossy(label);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < max_chars;) {
    const auto decoded = text::decode_at(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(text, at, length);
      ++kept;
    }
    at += length;
  }
  return out;
}

Frame frame(const Status& status, bool waiting, bool phase) {
  Frame out;
  out.notices = !status.unavailable.empty();
  out.state = static_cast<std::uint8_t>(status.state);
  // While a run waits, the tooltip stays on the waiting text in both phases and only the icon
  // alternates. With phase true it is the waiting icon; with phase false it is the one the status
  // itself calls for, notices included.
  if (waiting) {
    out.tooltip = std::string(default_text(State::Waiting));
    if (phase) {
      out.notices = false;
      out.state = static_cast<std::uint8_t>(State::Waiting);
    }
    return out;
  }
  if (status.activities.empty()) {
    out.tooltip = std::string(default_text(status.state));
    return out;
  }
  // A controlling activity takes the tooltip wherever it stands in the list; without one the first
  // entry does. For an observing entry followed by a controlling one, the second label is shown.
  const auto controlling = std::find_if(status.activities.begin(), status.activities.end(),
                                        [](const Activity& a) { return a.kind == "controlling"; });
  out.tooltip = clean(controlling != status.activities.end() ? controlling->label : status.activities.front().label);
  return out;
}

const Glyph& stored_glyph() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe. Each table byte becomes the fourth byte of its pixel, so entry 186 lands at
  // offset 747.
  static const Glyph glyph = [] {
    Glyph g{};  // black everywhere
    for (std::size_t i = 0; i < std::size(kGlyphAlpha); ++i) g[i * 4 + 3] = kGlyphAlpha[i];
    return g;
  }();
  return glyph;
}

Glyph pixels(std::uint8_t state, bool notices, const Glyph& glyph) {
  // Returned untouched, with no badge or colour, because tray_image marks exactly this case as a
  // template image.
  if (state == 0 && !notices) return glyph;
  // Must come before the colour lookup, which has no entry past 5.
  if (state > 5) state = 4;  // no such state: drawn as unknown
  const Rgb colour = kColours[state];
  const bool glow = state == 1 || state == 2 || state == 5;
  Glyph out{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t alpha = glyph_alpha(glyph, x, y);
      // Each pixel takes the strongest of its own alpha and the faded alpha of neighbours up to
      // three pixels away. A solid neighbour (255) one step to the side gives 255 * 0.28 / 1.15,
      // stored as 62; one at the far corner, 18 squared units off, gives 71.4 / 3.7, stored as 19.
      // As spread stays below 72, the glyph's solid parts are never dimmed.
      for (int dy = -3; glow && dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) {
          const int sx = x + dx, sy = y + dy;
          // glyph_alpha does not check its range, so neighbours beyond the border are skipped
          // here.
          if (sx < 0 || sy < 0 || sx >= kIconSize || sy >= kIconSize) continue;
          const float spread = static_cast<float>(glyph_alpha(glyph, sx, sy)) * 0.28f /
                               (1.0f + 0.15f * static_cast<float>(dx * dx + dy * dy));
          alpha = std::max(alpha, static_cast<std::uint8_t>(std::min(255.0f, spread)));
        }
      }
      put(out, x, y, colour, alpha);
    }
  }
  // An opaque disc of radius 6 around (28, 28), reaching from 22 to 34 and so staying inside the
  // icon. It covers any glyph or glow beneath it.
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x)
      if ((x - 28) * (x - 28) + (y - 28) * (y - 28) <= 36) put(out, x, y, colour, 255);
  // Drawn after the disc, which would otherwise hide it. Each cell is two pixels wide and one
  // high, so the sign fills columns 25 to 30 and rows 25 to 29; the middle cell of a row lands on
  // columns 27 and 28.
  const Sign& sign = sign_for(state, notices);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c)
      if (sign[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == '1')
        for (int x : {25 + 2 * c, 26 + 2 * c}) put(out, x, 25 + r, {255, 255, 255}, 255);
  return out;
}

platform::shell::TrayImage tray_image(std::uint8_t state, bool notices, const Glyph& glyph) {
  const Glyph drawn = pixels(state, notices, glyph);
  // The last value is the template flag, and its condition must stay the same as the early return
  // in pixels. macOS draws a template image from its alpha alone, so a coloured icon flagged this
  // way would lose its colours.
  return platform::shell::TrayImage{std::vector<std::uint8_t>(drawn.begin(), drawn.end()), kIconSize, kIconSize,
                                    state == 0 && !notices};
}

std::vector<platform::shell::TrayItem> menu() {
  return {
      {"open", "Open Vantor Host\u2026", ""},
      {"check_update", "Check for Updates\u2026", ""},
      {"quit", "Quit Vantor Host", "CmdOrCtrl+Q"},
  };
}

void watch_pass(platform::shell::Shell& app, WatchState& state) {
  auto read_status = read();
  // A failed read replaces the earlier status at once, unlike a timeout of the run request below,
  // which leaves the earlier answer standing.
  const Status status = read_status ? std::move(*read_status) : Status::unknown();

  auto run = host_daemon::exchange("GET", "/apprentice/run", std::nullopt, kExchangeLimit);
  if (run) {
    const auto reply = host_daemon::apprentice_run_reply(*run);
    // A reply that apprentice_run_reply cannot turn into a run status also ends the waiting state.
    state.waiting = reply && waiting_for_owner(*reply);
  } else if (!run.error().timed_out) {
    state.waiting = false;
  }
  // A slow host service keeps the last answer, so a waiting procedure keeps blinking.
  state.phase = state.waiting ? !state.phase : false;

  Frame next = frame(status, state.waiting, state.phase);
  // The tooltip is part of the comparison, so a changed label alone is enough to update the tray.
  if (state.shown && *state.shown == next) return;
  if (!app.has_tray(kTrayId)) return;
  if (!app.set_tray_icon(kTrayId, tray_image(next.state, next.notices))) return;
  if (!app.set_tray_tooltip(kTrayId, fmt::format("Vantor Host \u2014 {}", next.tooltip))) return;
  // Reached only when both icon and tooltip were accepted. Storing the frame earlier would make
  // the next pass take a failed change for done and skip it.
  state.shown = std::move(next);
}

void watch(platform::shell::Shell& app, tasks::TaskSet& tasks) {
  WatchState state;
  // The first pass runs before any sleep, so the tray is brought up to date at once; the loop ends
  // when sleep_for returns false.
  do {
    watch_pass(app, state);
  } while (tasks.sleep_for(kPassEvery));
}

Result<Status> host_activity_status() {
  // Needs a name to last until read() has returned; an unnamed temporary would be destroyed before
  // the read began.
  const http::ScopedDeadline whole_command(kExchangeLimit);
  return read();
}

}  // namespace activity
