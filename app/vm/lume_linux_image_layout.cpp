// Names and places of the template, the package description and its registration body, the
// install record every template folder carries while its image is on its way, and Lume's record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/vm/lume_linux_image_internal.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/process.h"
#include "common/text.h"

namespace lume_linux_image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by the two refusals in package_registration, so a package that is not an object and one
// with a bad member read alike to the caller.
constexpr std::string_view kIncompletePackage = "Linux VM package metadata is incomplete";
// The files read_install_record requires beside an install record before it accepts the folder.
constexpr std::string_view kVmFiles[] = {"config.json", "disk.img", "nvram.bin"};

// Strips the prefix as often as it is repeated, so "sha256:sha256:ab" and "ab" both give "ab".
// Digests from a record and from a host profile both pass through here, which lets them be
// compared as plain strings. The view points into the by-value parameter, hence the owned string
// on return.
std::string without_sha256_prefixes(std::string text) {
  std::string_view rest = text;
  while (rest.starts_with("sha256:")) rest.remove_prefix(7);
  return std::string(rest);
}

// Folds a missing member into an empty string, for members whose absence is not an error at this
// point. Callers that must tell the two apart use string_member directly.
std::string string_or_empty(const json& object, std::string_view key) {
  return json_text::string_member(object, key).value_or("");
}

Result<std::string> read_regular_file_text(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  return text;
}

using json_fields::Absent;
using json_fields::Field;

// Any fault in the record reads as one: the record is incomplete.
constexpr auto kInstallRecordTable = json_fields::record<InstallRecord>(
    "InstallRecord", json_fields::Form::object, Field{"schema", &InstallRecord::schema},
    Field{"package", &InstallRecord::package}, Field{"initialized", &InstallRecord::initialized},
    Field{"sequence", &InstallRecord::sequence, Absent::kept});

}  // namespace

// Replaces whatever env::home reports with one fixed message. The folder functions below take the
// result as a parameter, so they cannot fail themselves.
Result<fs::path> home() {
  auto found = env::home();
  if (!found) return fail("no $HOME");
  return *found;
}

fs::path lume_dir(const fs::path& home) { return home / ".lume"; }
fs::path template_dir(const fs::path& home) { return lume_dir(home) / std::string(kTemplateName); }
fs::path staged_dir(const fs::path& home) { return lume_dir(home) / std::string(kStagedName); }
// Archives stay apart from the template and staged folders, so discarding a staged image leaves a
// partly downloaded archive in place.
fs::path downloads_dir(const fs::path& home) { return env::data_dir_in(home) / "downloads"; }

// Serves as both validator and builder. The activation sends the returned body, while
// InstallRecord::parse and write_install_record call it for its verdict and drop the body. A
// package accepted into a record is therefore one that can be registered later.
Result<json> package_registration(const json& package) {
  if (!package.is_object()) return fail(std::string(kIncompletePackage));
  const auto profile = json_text::string_member(package, "guest_profile");
  const auto name = json_text::string_member(package, "template_name");
  const auto release = json_text::string_member(package, "release");
  const auto bytes = package.find("archive_bytes");
  const auto digest = json_text::string_member(package, "archive_sha256");
  // An empty optional compares unequal to the constants, so a missing profile or template name is
  // refused here too. The order matters for the size: presence, then unsigned type, then the
  // value, because get is valid only on a member that was found. A size of zero is refused.
  if (profile != kEnvironmentId || name != kTemplateName || !release || release->empty() || bytes == package.end() ||
      !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() == 0 || !digest ||
      !text::is_lower_hex_digest(*digest))
    return fail(std::string(kIncompletePackage));
  // Member names change on the way: archive_sha256 becomes sha256 and archive_bytes becomes
  // size_bytes. The two revisions are optional and go out as empty strings when the package lacks
  // them.
  return json{
      {"guest_profile", std::string(kEnvironmentId)},
      {"qualification", {{"passed", true}}},
      {"release", *release},
      {"sha256", *digest},
      {"size_bytes", bytes->get<std::uint64_t>()},
      {"source_revision", string_or_empty(package, "source_revision")},
      {"template_name", std::string(kTemplateName)},
      {"wellmere_revision", string_or_empty(package, "wellmere_revision")},
  };
}

// Uses the same field table as parse, so the written names and the names read back cannot drift
// apart.
std::string InstallRecord::to_text() const {
  return json_text::to_compact(json_fields::write(*this, kInstallRecordTable));
}

// Checks in three stages: the shape against the field table, then the schema number, then the
// package through package_registration. Code that holds a parsed record can rely on its package
// being complete.
Result<InstallRecord> InstallRecord::parse(std::string_view text) {
  auto record = json_fields::parse(text, kInstallRecordTable);
  if (!record) return fail("Ubuntu installation progress is incomplete; existing files were preserved");
  // A record of another schema is refused rather than read with the meaning of schema 1, and the
  // files beside it stay untouched.
  if (record->schema != 1) return fail("Unsupported Ubuntu installation progress; existing files were preserved");
  if (auto checked = package_registration(record->package); !checked) return fail(checked.error());
  return record;
}

// Has three outcomes that callers treat differently: an empty optional when no record exists, an
// error when something is there but cannot be accepted, and the record once it and the image files
// beside it pass. Folding the error into the empty case would make a damaged image look like an
// untracked folder.
Result<std::optional<InstallRecord>> read_install_record(const fs::path& folder) {
  const fs::path path = folder / std::string(kInstallRecordName);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link shows up as a link and fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing folder, so callers may ask about a folder that was never
    // created. Other errors, such as a denied permission, are failures, since a record may still
    // be there.
    if (errno == ENOENT) return std::optional<InstallRecord>();
    return fail(fmt::format("read Ubuntu installation progress: {}", files::error_text(errno)));
  }
  const std::string invalid = "Ubuntu installation progress is invalid; existing files were preserved";
  // The size is tested before the file is opened, so an oversized file is turned away without
  // reading it.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxInstallRecordBytes) return fail(invalid);
  // Read through a descriptor that cannot follow a link put in place after the look above.
  fd::Owned file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail(files::error_text(errno));
  // The path may point at something else by the time it is opened, so the type is checked again on
  // the descriptor that will be read. O_NONBLOCK matters here: without it, opening a FIFO with no
  // writer would hang before this check is reached.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(files::error_text(errno));
  if (!S_ISREG(opened.st_mode)) return fail(invalid);
  std::string text;
  char buffer[8192];
  // A read may deliver less than the buffer holds, so the loop runs until read returns 0. A read
  // interrupted by a signal is repeated.
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(files::error_text(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The limit is enforced again on the bytes that arrive, because the file can grow after its
    // size was taken. The text exceeds the limit by one buffer at most before the loop gives up.
    if (text.size() > kMaxInstallRecordBytes) return fail(invalid);
  }
  auto record = InstallRecord::parse(text);
  if (!record) return fail(record.error());

  // A valid record without its image is of no use for resuming, so each VM file must exist as a
  // regular file. lstat again makes a link count as wrong.
  for (std::string_view name : kVmFiles) {
    struct stat vm_file {};
    if (::lstat((folder / std::string(name)).c_str(), &vm_file) != 0)
      return fail(fmt::format("inspect Ubuntu template: {}", files::error_text(errno)));
    if (!S_ISREG(vm_file.st_mode)) return fail("Ubuntu template is incomplete; existing files were preserved");
  }
  auto config = read_regular_file_text(folder / "config.json");
  if (!config) return fail(config.error());
  auto parsed = json_text::parse(*config);
  if (!parsed) return fail(fmt::format("read Ubuntu template config: {}", parsed.error()));
  // A config without an "os" member fails as well, since an empty optional is not equal to
  // "linux".
  if (json_text::string_member(*parsed, "os") != "linux")
    return fail("Ubuntu template config is invalid; existing files were preserved");
  return std::optional<InstallRecord>(std::move(*record));
}

// Refuses a package that parse would later refuse, before the file on disk is touched. The record
// in place is then still the previous one.
Status write_install_record(const fs::path& folder, const InstallRecord& record) {
  if (auto checked = package_registration(record.package); !checked) return fail(checked.error());
  files::AtomicOptions options;
  // The owner alone may read and write the record. The sync and the atomic write matter because a
  // later run decides from this file where to continue.
  options.mode = 0600;
  options.sync = true;
  // The record belongs to a folder that already holds an image, so a missing folder is an error
  // and is not created.
  options.parent = files::AtomicOptions::Parent::MustExist;
  options.fallback_name = "install-record";
  auto written = files::write_atomic(folder / std::string(kInstallRecordName), record.to_text(), options);
  if (written) return {};
  const std::string error = files::error_text(written.error().error);
  // The commit step gets its own wording, so the message tells whether preparing the new content
  // failed or putting it in place did.
  if (written.error().step == files::Step::Commit)
    return fail(fmt::format("commit Ubuntu installation progress: {}", error));
  return fail(fmt::format("save Ubuntu installation progress: {}", error));
}

// Gives the bare digest of the image the record describes, in the form profile_sha256 gives for
// the installed one. Comparing the two is how the refresh tells whether a record is already in
// use.
std::string record_sha256(const InstallRecord& record) {
  return without_sha256_prefixes(string_or_empty(record.package, "archive_sha256"));
}

// The host profile names the digest "sha256", the name package_registration gives it in the body.
std::string profile_sha256(const json& profile) { return without_sha256_prefixes(string_or_empty(profile, "sha256")); }

// Accepts both a list and a single value: [{"name":"a"}] gives the object inside, and a bare
// object passes through unchanged. An empty list is returned as it is, so callers must be ready
// for a value that is not an object.
Result<json> parse_lume_record(std::string_view output) {
  auto value = json_text::parse(output);
  if (!value) return fail(fmt::format("parse installed Linux VM state: {}", value.error()));
  // Parentheses rather than braces: json{x} can be taken as a list with one element, which would
  // put the array back around the record.
  if (value->is_array() && !value->empty()) return json((*value)[0]);
  return value;
}

// A command that could not be run and one that ran but reported failure give separate messages.
// Output is parsed only after a successful exit.
Result<json> lume_record(const fs::path& lume, std::string_view name) {
  auto out = process::run({lume.string(), "get", std::string(name), "--format", "json"});
  if (!out) return fail(fmt::format("inspect installed Linux VM: {}", out.error()));
  if (!out->success()) return fail("Lume could not inspect the installed Linux VM");
  return parse_lume_record(out->out);
}

// Returns a copy of the first matching profile, so the result stays valid after the environments
// value is gone. A reply of an unexpected shape reads the same as one without a match.
std::optional<json> ubuntu_profile(const json& environments) {
  if (!environments.is_object()) return std::nullopt;
  const auto profiles = environments.find("profiles");
  if (profiles == environments.end() || !profiles->is_array()) return std::nullopt;
  for (const auto& profile : *profiles)
    if (json_text::string_member(profile, "guest_profile") == kEnvironmentId) return profile;
  return std::nullopt;
}

}  // namespace lume_linux_image
