// The supervisor's configuration record, its paths under the Cell root, and the private folder
// and private file that hold it.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_internal.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_supervisor {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace detail {

// The pointer refers into `object`, so it lasts no longer than the JSON value the reader was built
// on. A key holding JSON null still counts as found; nullptr means the key is absent.
const json* Members::find(std::string_view key) const {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string Members::type_error(const json& value, std::string_view key, std::string_view expected) const {
  if (quote_values) return fmt::format("{} for `{}`", json_text::type_error(value, expected), key);
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// `out` is written only on success, so a caller's default survives a failure. A key that holds
// null is reported as a type error, not as a missing field.
Status Members::text(std::string_view key, std::string& out) const {
  const json* value = find(key);
  if (!value) return fail(fmt::format("missing field `{}`", key));
  if (!value->is_string()) return fail(type_error(*value, key, "a string"));
  out = value->get<std::string>();
  return {};
}

namespace {
// Iterating "/a/b/" yields "/", "a", "b" and a final empty part for the trailing slash. Dropping
// empty parts makes it equal to "/a/b". Nothing is resolved: "." and ".." stay as parts, and links
// are not followed.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  return out;
}
}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The allowed characters exclude "/" and ".", so an accepted id is a single folder name.
// validate_config and reset_cancelled_target rely on that when they join it to a path. The loop
// takes unsigned char because isalnum is undefined for negative values.
bool valid_cell_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 128 || !id.starts_with("cell_")) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace detail

namespace {

// fields_valid answers just true or false, so whichever field breaks a rule, the caller gets this
// one text.
constexpr std::string_view kInvalid = "Customer Cell supervisor configuration is invalid";
constexpr std::string_view kRouteInvalid = "Customer Cell route configuration is invalid";

// An empty string passes, and both letter cases are accepted, so callers pin the length
// themselves.
bool all_hex(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

// Unlike a Cell id, a release starts with "cell-" and may hold dots, as in "cell-1.2.0". A slash
// is still refused.
bool valid_release(std::string_view release) {
  if (release.size() < 5 || release.size() > 128 || !release.starts_with("cell-")) return false;
  for (unsigned char c : release)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The field rules, in the record's order.
bool fields_valid(const CellSupervisorConfig& c) {
  // A digest is 71 characters: 7 for "sha256:" and 64 hex digits. The size test must stay ahead of
  // substr(7), which throws on a shorter string; && stops before reaching it. The listener is held
  // to loopback and to ports from 1024 up.
  return c.schema == 1 && detail::valid_cell_id(c.cellId) && c.customerId >= 1 && c.generation != 0 &&
         valid_release(c.runtimeRelease) && c.coordinatorRevision.size() == 40 && all_hex(c.coordinatorRevision) &&
         !c.coordinatorSchemaVersion.empty() && c.supervisorConfigDigest.size() == 71 &&
         c.supervisorConfigDigest.starts_with("sha256:") &&
         all_hex(std::string_view(c.supervisorConfigDigest).substr(7)) && safe_absolute(c.dataHome) &&
         c.bindHost == "127.0.0.1" && c.bindPort > 1023 &&
         (c.migrationMode == "off" || c.migrationMode == "source" || c.migrationMode == "target") &&
         (c.globalUrl.starts_with("https://") || c.globalUrl.starts_with("http://127.0.0.1"));
}

bool routes_valid(const CellSupervisorConfig& c) {
  // The relay address and its audience go together: both set or both empty. With an address and no
  // audience the test reads false != true, and the record is refused. Having neither is valid and
  // means no relay.
  if (c.relayUrl.empty() != c.relayAudience.empty()) return false;
  if (!c.relayUrl.empty() && !c.relayUrl.starts_with("wss://") && !c.relayUrl.starts_with("ws://127.0.0.1"))
    return false;
  return c.publicUrl.starts_with("https://") || c.publicUrl.starts_with("http://127.0.0.1") ||
         c.publicUrl.starts_with("http://100.");
}

}  // namespace

// The other paths are built on this root, so without a home folder each of them fails with this
// same message.
Result<fs::path> cell_root() {
  auto cells = env::cells_dir();
  if (!cells) return fail("no $HOME for Customer Cell");
  return std::move(*cells);
}

Result<fs::path> config_path() {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return *root / "supervisor.json";
}
Result<fs::path> socket_path() {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return *root / "supervisor.sock";
}
Result<fs::path> status_path() {
  auto root = cell_root();
  if (!root) return fail(root.error());
  return *root / "supervisor-status.json";
}

namespace {

// One table drives both directions: config_to_json writes the keys in this order, and
// config_from_json reads them through the same entries. A field added to the struct but not here
// would be neither saved nor loaded.
constexpr auto kSupervisorConfigRecord = json_fields::record<CellSupervisorConfig>(
    "CellSupervisorConfig", json_fields::Form::object, json_fields::Field{"schema", &CellSupervisorConfig::schema},
    json_fields::Field{"cellId", &CellSupervisorConfig::cellId},
    json_fields::Field{"customerId", &CellSupervisorConfig::customerId},
    json_fields::Field{"generation", &CellSupervisorConfig::generation},
    json_fields::Field{"runtimeRelease", &CellSupervisorConfig::runtimeRelease},
    json_fields::Field{"coordinatorRevision", &CellSupervisorConfig::coordinatorRevision},
    json_fields::Field{"coordinatorSchemaVersion", &CellSupervisorConfig::coordinatorSchemaVersion},
    json_fields::Field{"supervisorConfigDigest", &CellSupervisorConfig::supervisorConfigDigest},
    json_fields::Field{"dataHome", &CellSupervisorConfig::dataHome},
    json_fields::Field{"bindHost", &CellSupervisorConfig::bindHost},
    json_fields::Field{"bindPort", &CellSupervisorConfig::bindPort},
    json_fields::Field{"publicUrl", &CellSupervisorConfig::publicUrl},
    json_fields::Field{"globalUrl", &CellSupervisorConfig::globalUrl},
    json_fields::Field{"relayUrl", &CellSupervisorConfig::relayUrl},
    json_fields::Field{"relayAudience", &CellSupervisorConfig::relayAudience},
    json_fields::Field{"globalSigningKeysJson", &CellSupervisorConfig::globalSigningKeysJson},
    json_fields::Field{"acceptNewSessions", &CellSupervisorConfig::acceptNewSessions},
    json_fields::Field{"acceptAgentTunnels", &CellSupervisorConfig::acceptAgentTunnels},
    json_fields::Field{"migrationMode", &CellSupervisorConfig::migrationMode});

}  // namespace

Result<std::string> config_to_json(const CellSupervisorConfig& c) {
  // On POSIX a path is raw bytes and need not be UTF-8, while JSON text must be. The check turns
  // such a path into an ordinary error before serialization.
  if (!text::is_utf8(c.dataHome.native())) return fail("path contains invalid UTF-8 characters");
  return json_text::to_pretty(json_fields::write(c, kSupervisorConfigRecord));
}

Result<CellSupervisorConfig> config_from_json(std::string_view text) {
  return json_fields::parse(text, kSupervisorConfigRecord);
}

// Dot parts are refused rather than resolved, so "/a/../b" fails even though it names a real
// place. same_components does not resolve them either.
bool safe_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path)
    if (part == "." || part == "..") return false;
  return true;
}

// The order matters: the field rules run first, so cellId is known to be one folder name before it
// is joined to the root below.
Status validate_config(const CellSupervisorConfig& c) {
  if (!fields_valid(c)) return fail(std::string(kInvalid));
  auto root = cell_root();
  if (!root) return fail(root.error());
  // The data folder is derived, not chosen: for "cell_a1" it must be
  // <root>/instances/cell_a1/data. Since purge and reset delete under instances, data kept
  // elsewhere would be left behind.
  if (!detail::same_components(c.dataHome, *root / "instances" / c.cellId / "data"))
    return fail("Customer Cell data directory is outside its private root");
  if (!routes_valid(c)) return fail(std::string(kRouteInvalid));
  // The signing keys are JSON text inside a JSON string, so they need a second parse. "{}" and
  // "[]" both parse but are refused; the entries themselves are not examined here.
  auto keys = json_text::parse(c.globalSigningKeysJson);
  if (!keys) return fail(fmt::format("parse Global signing keys: {}", keys.error()));
  if (!keys->is_object() || keys->empty()) return fail("Customer Cell has no trusted Global signing key");
  return {};
}

Result<CellSupervisorConfig> read_config(const fs::path& path) {
  auto expected = config_path();
  if (!expected) return fail(expected.error());
  // The path is an argument because the service passes it in, yet just one value is accepted: the
  // path config_path derives.
  if (!path.is_absolute() || !detail::same_components(path, *expected))
    return fail("the service supplied an unexpected Customer Cell config path");
  struct stat st {};
  // lstat describes the name itself; stat would follow a link and hide it from the check below.
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fmt::format("inspect Customer Cell config: {}", files::error_text(errno)));
  // Mask 077 keeps the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) != 0)
    return fail("Customer Cell config must be a private regular file");
  auto bytes = files::read_file(path);
  if (!bytes) return fail(fmt::format("read Customer Cell config: {}", bytes.error()));
  auto config = config_from_json(*bytes);
  if (!config) return fail(fmt::format("parse Customer Cell config: {}", config.error()));
  if (auto valid = validate_config(*config); !valid) return fail(valid.error());
  return config;
}

// Nothing is cached: each call reads and validates the file again, so a caller sees the latest
// saved record.
Result<CellSupervisorConfig> load_config() {
  auto path = config_path();
  if (!path) return fail(path.error());
  return read_config(*path);
}

Status ensure_private_directory(const fs::path& folder) {
  struct stat st {};
  // stat succeeds when something exists behind the name; lstat then shows whether the name is a
  // link, and a link to an existing folder is refused. When stat fails, creation goes on.
  if (::stat(folder.c_str(), &st) == 0) {
    if (::lstat(folder.c_str(), &st) != 0) return fail(files::error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("refusing symbolic-link Cell directory {}", folder.string()));
  }
  std::error_code ec;
  files::create_private_directories(folder, ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  // An existing folder may carry a wider mode, so the mode is set on each call, not just at
  // creation.
  if (::chmod(folder.c_str(), 0700) != 0)
    return fail(fmt::format("protect {}: {}", folder.string(), files::error_text(errno)));
  return {};
}

namespace {

// The staged write both writers share, once the parent folder is ready.
Status staged_write(const fs::path& target, std::string_view bytes) {
  // Both callers create the parent first, each by its own rules, so a missing parent here is an
  // error rather than something to create.
  files::AtomicOptions options;
  options.mode = 0600;
  options.sync = true;
  options.parent = files::AtomicOptions::Parent::MustExist;
  options.fallback_name = "cell";
  auto written = files::write_atomic(target, bytes, options);
  if (written) return {};
  // "commit" stands for any step the switch does not list. The name leads the message, so a
  // failure tells how far the write came.
  const char* step = "commit";
  switch (written.error().step) {
    case files::Step::Stage: step = "stage"; break;
    case files::Step::Write: step = "write"; break;
    case files::Step::Sync: step = "sync"; break;
    default: break;
  }
  return fail(fmt::format("{} {}: {}", step, target.string(), written.error().error.message()));
}

}  // namespace

// For files in the Cell's own folders: the parent is brought to 0700 before the write. A bare name
// such as "supervisor.json" has no parent and is refused, as is a path ending in a slash.
Status atomic_private_write(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail(fmt::format("{} has no parent", path.string()));
  if (auto made = ensure_private_directory(parent); !made) return made;
  return staged_write(path, bytes);
}

// Leaves out ensure_private_directory, so an existing parent is not given mode 0700 here. That
// suits the service definition, whose folder is not the Cell's own.
Status atomic_mode_write(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(fmt::format("{} has no parent", target.string()));
  std::error_code ec;
  files::create_private_directories(parent, ec);
  if (ec) return fail(fmt::format("create {}: {}", parent.string(), ec.message()));
  return staged_write(target, bytes);
}

}  // namespace cell_supervisor
