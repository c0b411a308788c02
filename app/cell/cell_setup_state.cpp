// The setup state file and the hosting summary built from it.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "app/cell/cell_setup_internal.h"
#include "app/foundation/lock_order.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace cell_setup {
namespace {

using nlohmann::json;

constexpr std::string_view kFileName = "setup.json";

using json_fields::Absent;
using json_fields::Field;

// Stored in declaration order, the four nullable members always written. Its errors never named
// the key; an absent nullable reads as null.
constexpr auto kState = json_fields::bare(json_fields::record<CellSetupState>(
    "CellSetupState", json_fields::Form::object, Field{"schema", &CellSetupState::schema},
    Field{"phase", &CellSetupState::phase}, Field{"hostId", &CellSetupState::hostId},
    Field{"sourceAssignment", &CellSetupState::sourceAssignment},
    Field{"cellPublicKey", &CellSetupState::cellPublicKey},
    Field{"migrationPublicKey", &CellSetupState::migrationPublicKey},
    Field{"migrationId", &CellSetupState::migrationId, Absent::kept},
    Field{"readinessNonce", &CellSetupState::readinessNonce, Absent::kept},
    Field{"supervisorConfigDigest", &CellSetupState::supervisorConfigDigest, Absent::kept},
    Field{"error", &CellSetupState::error, Absent::kept}, Field{"updatedAt", &CellSetupState::updatedAt}));

}  // namespace

nlohmann::ordered_json to_json(const CellSetupState& s) { return json_fields::write(s, kState); }

Result<CellSetupState> state_from_text(std::string_view text) { return json_fields::parse(text, kState); }

// The static is built on the first call, once even when threads race for it, and every caller gets
// the same mutex. A load, change and save of the state file belongs under one hold of it, or two
// commands could overwrite each other's phase.
threads::RankedMutex& setup_lock() {
  static threads::RankedMutex lock(lock_order::kCellSetup);
  return lock;
}

// Whole seconds since 1970, with the fraction dropped: 1.9 s gives 1. A clock set before 1970
// gives 0, because the cast would turn -1 into 18446744073709551615.
std::uint64_t now() {
  const auto since = clocks::current().now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The root is asked of the current supervisor port on each call, so loading and saving follow
// whichever port is installed.
Result<std::filesystem::path> setup_path() {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  return *root / kFileName;
}

// Has three outcomes: an error for a state that is refused or unreadable, an empty optional when
// there is no state, and the checked record. Callers must test both layers before they
// dereference.
Result<std::optional<CellSetupState>> load_state() {
  auto path = setup_path();
  if (!path) return fail(path.error());
  struct stat st {};
  // lstat looks at the link itself; stat would follow it, and the S_ISLNK test below could never
  // hold.
  if (::lstat(path->c_str(), &st) != 0) return std::optional<CellSetupState>();
  // The mask covers all group and other bits: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) != 0)
    return fail("Customer Cell setup state is not a private regular file");
  auto text = files::read_file(*path);
  if (!text) return fail(fmt::format("read Cell setup state: {}", text.error()));
  auto state = state_from_text(*text);
  if (!state) return fail(fmt::format("parse Cell setup state: {}", state.error()));
  // A record can parse and still be wrong, so the schema and the id prefixes are checked before
  // anyone uses it: a hostId of "cell_a" is refused, "host_a" passes.
  const auto& cell_id = state->sourceAssignment.cell_id;
  if (state->schema != 1 || cell_id.size() < 5 || !cell_id.starts_with("cell_") || state->hostId.size() < 5 ||
      !state->hostId.starts_with("host_"))
    return fail("Customer Cell setup state is invalid");
  return std::optional<CellSetupState>(std::move(*state));
}

// The text is built in full before the path is even looked up, so a state that cannot be
// serialized leaves the stored file untouched.
Status save_state(const CellSetupState& state) {
  std::string bytes;
  // The JSON library throws, for instance on a string that is not valid UTF-8; callers here expect
  // a Status, so the exception ends at this point.
  try {
    bytes = json_text::to_pretty(to_json(state)) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize Cell setup state: {}", e.what()));
  }
  auto path = setup_path();
  if (!path) return fail(path.error());
  if (!path->has_parent_path()) return fail("Cell setup state has no parent");
  auto written = files::write_atomic(*path, bytes);
  if (written) return {};
  const auto cause = files::error_text(written.error().error);
  // The step that failed picks the wording, and the system's error text follows it. Sync and Close
  // share one message.
  switch (written.error().step) {
    case files::Step::Mkdir: return fail(fmt::format("create Cell setup directory: {}", cause));
    case files::Step::Chmod: return fail(fmt::format("protect Cell setup directory: {}", cause));
    case files::Step::Stage: return fail(fmt::format("stage Cell setup state: {}", cause));
    case files::Step::Write: return fail(fmt::format("write Cell setup state: {}", cause));
    case files::Step::Sync:
    case files::Step::Close: return fail(fmt::format("sync Cell setup state: {}", cause));
    case files::Step::Commit: return fail(fmt::format("commit Cell setup state: {}", cause));
  }
  // Reached only for a step that no case names; it also gives the function a result on every path.
  return fail(fmt::format("write Cell setup state: {}", cause));
}

// Keys in the record's order, absent values as null.
static constexpr auto kHostingStatusRecord = json_fields::record(
    json_fields::Field{"configured", &CellHostingStatus::configured},
    json_fields::Field{"phase", &CellHostingStatus::phase}, json_fields::Field{"cellId", &CellHostingStatus::cellId},
    json_fields::Field{"generation", &CellHostingStatus::generation},
    json_fields::Field{"migrationId", &CellHostingStatus::migrationId},
    json_fields::Field{"ready", &CellHostingStatus::ready},
    json_fields::Field{"runtimeRelease", &CellHostingStatus::runtimeRelease},
    json_fields::Field{"runtimeUpdateAvailable", &CellHostingStatus::runtimeUpdateAvailable},
    json_fields::Field{"detail", &CellHostingStatus::detail},
    json_fields::Field{"supervisor", &CellHostingStatus::supervisor});

nlohmann::ordered_json to_json(const CellHostingStatus& s) { return json_fields::write(s, kHostingStatusRecord); }

// Having no setup is not an error: the empty optional goes on to hosting_status, which still
// reports the supervisor. Only a state that could not be loaded fails.
Result<CellHostingStatus> current_status() {
  auto state = load_state();
  if (!state) return fail(state.error());
  return hosting_status(*state);
}

// Joins two sources. The setup state gives phase, ids and error; the supervisor's own status,
// where there is one, has the last word on generation, readiness and release. Without a setup
// state only the supervisor's record is filled in.
CellHostingStatus hosting_status(const std::optional<CellSetupState>& state) {
  CellHostingStatus status;
  const auto supervisor = supervisor_port::current()->current_status();
  if (supervisor) status.supervisor = cell_supervisor::status_to_json(*supervisor);
  if (!state) return status;
  const CellSetupState& s = *state;
  const auto* sup = supervisor ? &*supervisor : nullptr;
  status.configured = true;
  status.phase = s.phase;
  status.cellId = s.sourceAssignment.cell_id;
  // The largest generation has no next one: unknown rather than a wrapped 0.
  if (s.sourceAssignment.generation != std::numeric_limits<std::uint64_t>::max())
    status.generation = s.sourceAssignment.generation + 1;
  // Overrides the estimate above: a source assignment of generation 4 gives 5, but a supervisor
  // that reports 6 makes it 6.
  if (sup) {
    status.generation = sup->generation;
    status.ready = sup->ready;
    status.runtimeRelease = sup->runtimeRelease;
  }
  status.migrationId = s.migrationId;
  // Also true when the supervisor gives no status: only one that reports both this build's release
  // and its coordinator revision clears the flag.
  status.runtimeUpdateAvailable =
      !(sup && sup->runtimeRelease == kRuntimeRelease && sup->coordinatorRevision == kCoordinatorRevision);
  status.detail = s.error.value_or("");
  return status;
}

}  // namespace cell_setup
