// The voice runtime's private files: where they live, the rules a file or folder must pass before
// it is trusted, and the installation record.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/cell/cell_supervisor.h"
#include "app/voice/voice_runtime.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kNotAvailable = "Voice configuration is not available";
constexpr std::string_view kNotPrivate = "Voice configuration must be a private regular file";
constexpr std::string_view kUnreadable = "Voice configuration could not be read";
constexpr std::string_view kLinkedFolder = "The voice installation directory must not be a symbolic link";
constexpr std::string_view kForeign =
    "This computer already has separately managed voice services. They will be preserved.";
// The limit is inclusive: a file of exactly 65536 bytes passes.
constexpr std::size_t kMaxPrivateBytes = 65536;

// Why a file's own status fails the private-file rule, or nothing when it passes.
std::optional<std::string> not_private(const struct stat& st) {
  // The status must come from lstat; stat would describe the link's target and this test could not
  // succeed.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes. The message shows the full mode, special bits included.
  if ((st.st_mode & 077) != 0) return fmt::format("is open to group or others (mode {:04o})", st.st_mode & 07777);
  if (st.st_size > static_cast<off_t>(kMaxPrivateBytes)) return fmt::format("is over {} bytes", kMaxPrivateBytes);
  return std::nullopt;
}

std::optional<std::string> member_text(const json& v, std::string_view key) { return json_text::string_member(v, key); }

using json_fields::Field;

// Its errors never named the key: a wrong type is worded as the value's fault alone.
constexpr auto kInstallationRecord = json_fields::bare(json_fields::record<Installation>(
    "Installation", json_fields::Form::object, Field{"owner", &Installation::owner},
    Field{"cell_id", &Installation::cell_id}, Field{"customer_id", &Installation::customer_id},
    Field{"generation", &Installation::generation}, Field{"runtime", &Installation::runtime},
    Field{"release", &Installation::release}, Field{"enabled", &Installation::enabled},
    Field{"update_automatically", &Installation::update_automatically}, Field{"revision", &Installation::revision}));

}  // namespace

// ---- record ---------------------------------------------------------------------------------

std::string to_text(const Installation& r) { return json_text::to_compact(json_fields::write(r, kInstallationRecord)); }

Result<Installation> parse_installation(std::string_view text) { return json_fields::parse(text, kInstallationRecord); }

// ---- paths and rules ----------------------------------------------------------------------------

Result<fs::path> root() {
  // Without a Cell root there is no voice folder. load_installation reads that as no installation,
  // while save_installation passes the error on.
  auto cell_root = supervisor_port::current()->cell_root();
  if (!cell_root) return fail(cell_root.error());
  return *cell_root / "voice";
}

// The three fixed messages also serve as codes: load_installation compares them to tell a vanished
// file from a changed one and from a failed read. Rewording must go through the constants.
Result<std::string> read_private(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so that a link is seen as a link and refused.
  if (::lstat(path.c_str(), &st) != 0) return fail(std::string(kNotAvailable));
  if (not_private(st)) return fail(std::string(kNotPrivate));
  auto bytes = files::read_file(path);
  if (!bytes) return fail(std::string(kUnreadable));
  // The file may have grown between the look and the read.
  if (bytes->size() > kMaxPrivateBytes) return fail(std::string(kNotPrivate));
  return bytes;
}

Status private_directory(const fs::path& path) {
  // The walk goes from the folder up through its parents and ends at "/", which is its own parent,
  // or at the empty path for a relative one. It is done before anything is created, so a link on
  // the way cannot lead the new folders elsewhere.
  for (fs::path p = path;; p = p.parent_path()) {
    struct stat st {};
    // Parts that do not exist yet are passed over; they are created below.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::string(kLinkedFolder));
    if (p == p.parent_path() || p.empty()) break;
  }
  std::error_code ec;
  files::create_private_directories(path, ec);
  if (ec) return fail(files::error_text(ec));
  // A folder that existed before may have a wider mode, so it is set explicitly.
  if (::chmod(path.c_str(), 0700) != 0) return fail(files::error_text(errno));
  return {};
}

// The file is looked at here and again in read_private. The first look gives the exact reason for
// a refusal, which read_private folds into one general message.
Result<std::optional<Installation>> load_installation() {
  auto voice = root();
  if (!voice) return std::optional<Installation>();
  const fs::path path = *voice / "installation.json";
  // The advice holds because remove accepts a refused record and puts a new one in its place.
  const auto refused = [&](std::string_view why) {
    return fail(
        fmt::format("The voice installation record {} {}. Remove voice to delete it and the voice models; "
                    "you can set voice up again afterwards.",
                    path.string(), why));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent is not a folder, so no record can be there either. Other errors,
    // such as a denied search, leave open whether one exists and are reported.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Installation>();
    return refused(fmt::format("cannot be examined: {}", files::error_text(errno)));
  }
  if (auto why = not_private(st)) return refused(*why);
  auto bytes = read_private(path);
  if (!bytes) {
    // Gone since the look: nothing is there any more.
    if (bytes.error() == kNotAvailable) return std::optional<Installation>();
    // The file passed the same rule a moment ago, so "not private" at this point means that its
    // type, mode or size changed in between.
    return refused(bytes.error() == kNotPrivate ? "changed while it was read" : "cannot be read");
  }
  auto record = parse_installation(*bytes);
  if (!record) return refused(fmt::format("is damaged: {}", record.error()));
  return std::optional<Installation>(std::move(*record));
}

std::optional<Installation> read_installation() {
  auto record = load_installation();
  if (!record) return std::nullopt;
  // This hands on the inner optional, so "no record" and "refused record" look the same to the
  // caller.
  return std::move(*record);
}

Status save_installation(const Installation& record) {
  auto voice = root();
  if (!voice) return fail(voice.error());
  return cell_supervisor::atomic_private_write(*voice / "installation.json", to_text(record));
}

// The suffix is added to the text, not joined as a path: "/data/cell" gives
// "/data/cell.voice.json", beside the data folder and not inside it.
fs::path config_path(const SupervisorConfig& config) { return fs::path(config.dataHome.string() + ".voice.json"); }
fs::path status_path(const SupervisorConfig& config) {
  return fs::path(config.dataHome.string() + ".voice-status.json");
}

Result<std::optional<json>> owned_config(const SupervisorConfig& config) {
  const fs::path path = config_path(config);
  std::error_code ec;
  // exists follows links and reports false for a link with no target. The lstat below catches that
  // case: the link goes on to read_private and is refused, not taken for a missing file.
  const bool exists = fs::exists(path, ec);
  if (ec) return fail(files::error_text(ec));
  struct stat st {};
  if (!exists && ::lstat(path.c_str(), &st) != 0) return std::optional<json>();
  auto bytes = read_private(path);
  if (!bytes) return fail(bytes.error());
  // Duplicate keys are the writer's business, not a reason to refuse what the services read.
  auto value = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!value) return fail("Voice configuration is invalid");
  const json& v = *value;
  // A missing or non-text member compares unequal, so such a file counts as foreign.
  bool ours = v.is_object() && member_text(v, "managed_by") == kOwner && member_text(v, "cell_id") == config.cellId;
  if (ours) {
    auto it = v.find("customer_id");
    // Unsigned and signed numbers are compared apart. An unsigned value above INT64_MAX is ruled
    // out before the cast, which could otherwise make it equal to a negative customer number.
    ours = it != v.end() && it->is_number_integer() &&
           ((it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) &&
             static_cast<std::int64_t>(it->get<std::uint64_t>()) == config.customerId) ||
            (!it->is_number_unsigned() && it->get<std::int64_t>() == config.customerId));
  }
  // authorized and write_configuration both stop on this error, which is what preserves the other
  // services' file.
  if (!ours) return fail(std::string(kForeign));
  return std::optional<json>(std::move(*value));
}

std::uint64_t now() {
  const auto since = clocks::current().now().time_since_epoch();
  // A clock set before 1970 gives 0; the cast to unsigned would make it a huge time instead.
  // Fractions are cut off, so 1.9 s gives 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace voice_runtime
