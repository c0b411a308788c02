// The manifest of an unpacked voice runtime and the full check of a runtime folder before it is
// trusted: every listed file hashed, the required set present, both executables signed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include "app/cell/cell_runtime.h"
#include "app/runtimes/runtime_install.h"
#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Failure texts the installer can pass on as they stand. The checks below return fixed sentences
// for what is wrong with the bundle, while failed system calls and malformed JSON carry their own
// error text.
constexpr std::string_view kIncompatible = "The voice bundle is not compatible with this Host";
constexpr std::string_view kInvalidService = "The voice bundle names an invalid service";
constexpr std::string_view kUnsafeName = "The voice bundle contains an unsafe file name";
constexpr std::string_view kIntegrity = "A voice bundle file failed its integrity check";
constexpr std::string_view kIncomplete = "The voice bundle is incomplete";
constexpr std::string_view kSignature = "A voice executable failed its macOS signature check";
constexpr std::string_view kPython = "python/bin/python3";
// Speech executable assumed for a manifest without an artifact list. When the list is there, the
// path of its "nemo_runtime" entry takes this one's place.
constexpr std::string_view kNemo = "nemo/bin/nemo-speech";
// Paths that must be listed when the manifest has no artifact list. With a list, the roles below
// decide completeness and of these paths only the Python one stays mandatory.
constexpr std::array<std::string_view, 5> kRequired = {kPython, kNemo, "models/nemotron-en.gguf", "models/pocket.yaml",
                                                       "models/smart-turn-v3.2-cpu.onnx"};
// Roles that must occur exactly once in an artifact list. Further roles are accepted as long as
// the list stays within kMaxArtifacts; 64 entries pass and 65 fail.
constexpr std::array<std::string_view, 4> kRoles = {"asr_model", "tts_config", "turn_model", "nemo_runtime"};
constexpr std::size_t kMaxArtifacts = 64;

// A record given as an object (named members, unknown ones ignored) or as an array of its members
// in declaration order, where trailing optional members may be left off.
class Fields {
 public:
  // `names` gives the declaration order, which is also the index passed to at(); the first
  // `required` of them are mandatory. `what` is used in error texts.
  Fields(const json& value, std::string_view what, std::vector<std::string_view> names, std::size_t required)
      : value_(value), what_(what), names_(std::move(names)), required_(required) {}

  // Has to succeed before a required member is dereferenced: at() then gives a non-null pointer
  // for indexes below `required_`. The value's own type is still unchecked.
  Status form() const {
    if (value_.is_object()) {
      for (std::size_t i = 0; i < required_; ++i)
        if (!value_.contains(std::string(names_[i]))) return fail(fmt::format("missing field `{}`", names_[i]));
      return {};
    }
    // For the manifest, with 4 required of 6 names, arrays of 4, 5 or 6 elements pass, while 3 or
    // 7 are refused.
    if (value_.is_array()) {
      if (value_.size() < required_ || value_.size() > names_.size())
        return fail(
            fmt::format("invalid length {}, expected {} with {} elements", value_.size(), what_, names_.size()));
      return {};
    }
    return fail(json_text::type_error(value_, what_));
  }
  // The member's value; null when an optional member is left off.
  const json* at(std::size_t index) const {
    if (value_.is_object()) {
      auto it = value_.find(std::string(names_[index]));
      return it == value_.end() ? nullptr : &*it;
    }
    // With a 5-element manifest array, index 4 gives the artifacts and index 5 gives null, the
    // same answer as an object without "services".
    return index < value_.size() ? &value_[index] : nullptr;
  }

 private:
  // Held by reference, so the parsed JSON must outlive this object and the pointers at() hands
  // out.
  const json& value_;
  std::string what_;
  std::vector<std::string_view> names_;
  std::size_t required_;
};

// All four members are required, so the dereferences after form() are sound. Whether the role,
// path and digest make sense is left to verify_manifest().
Result<ManifestArtifact> read_artifact(const json& v) {
  Fields f(v, "struct ManifestArtifact", {"role", "path", "sha256", "size"}, 4);
  if (auto ok = f.form(); !ok) return fail(ok.error());
  ManifestArtifact a;
  auto role = json_text::as_string(*f.at(0));
  if (!role) return fail(role.error());
  auto path = json_text::as_string(*f.at(1));
  if (!path) return fail(path.error());
  auto sha = json_text::as_string(*f.at(2));
  if (!sha) return fail(sha.error());
  auto size = json_text::as_unsigned(*f.at(3));
  if (!size) return fail(size.error());
  a.role = *role;
  a.path = *path;
  a.sha256 = *sha;
  a.size = *size;
  return a;
}

Result<ManifestService> read_service(const json& v) {
  Fields f(v, "struct ManifestService", {"model_alias"}, 1);
  if (auto ok = f.form(); !ok) return fail(ok.error());
  auto alias = json_text::as_string(*f.at(0));
  if (!alias) return fail(alias.error());
  return ManifestService{*alias};
}

// lstat describes a symbolic link itself rather than its target, so a link put in place of a
// listed file fails the callers' S_ISREG test.
Result<struct stat> metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(files::error_text(errno));
  return st;
}

// Two runs of codesign: the first reads who signed the executable, for comparison with the
// expected team, and the second checks that the signature still matches the contents. One does not
// stand in for the other.
Status check_signature(const fs::path& executable) {
  auto described = process::run({std::string(tools::kCodesign), "-d", "--verbose=4", executable.string()});
  if (!described) return fail(described.error());
  // codesign writes its description to standard error, hence `err` here.
  if (auto ok = cell_runtime::validate_codesign_metadata(text::utf8_lossy(described->err), build_constants::team_id());
      !ok)
    return ok;
  process::Options quiet;
  quiet.discard_output = true;
  auto verified = process::run({std::string(tools::kCodesign), "--verify", "--strict", executable.string()}, quiet);
  if (!verified) return fail(verified.error());
  if (!verified->success()) return fail(std::string(kSignature));
  return {};
}

}  // namespace

// Turns the text into a Manifest and checks shape and types alone; schema number, platform, file
// names and digests are judged later by validate_runtime() and verify_manifest().
Result<Manifest> parse_manifest(std::string_view text) {
  json_text::ParseOptions options;
  // In these two maps a repeated key is accepted and its last value counts.
  options.later_key_wins_in = {{"files"}, {"services"}};
  auto value = json_text::parse(text, options);
  if (!value) return fail(value.error());
  Fields f(*value, "struct Manifest", {"schema", "release", "platform", "files", "artifacts", "services"}, 4);
  if (auto ok = f.form(); !ok) return fail(ok.error());
  Manifest m;
  // Bounded to 32 bits while reading, so the cast below cannot cut a larger number down to a
  // valid-looking schema.
  auto schema = json_text::as_unsigned(*f.at(0), UINT32_MAX, "u32");
  if (!schema) return fail(schema.error());
  m.schema = static_cast<std::uint32_t>(*schema);
  auto release = json_text::as_string(*f.at(1));
  if (!release) return fail(release.error());
  m.release = *release;
  auto platform = json_text::as_string(*f.at(2));
  if (!platform) return fail(platform.error());
  m.platform = *platform;
  const json& listed = *f.at(3);
  if (!listed.is_object()) return fail(json_text::type_error(listed, "a map"));
  m.files.reserve(listed.size());
  for (const auto& [path, digest] : listed.items()) {
    auto d = json_text::as_string(digest);
    if (!d) return fail(d.error());
    m.files.emplace_back(path, *d);
  }
  // Null counts as absent. An empty array does not: it makes the list present with no entries, and
  // verify_manifest() then refuses it because the required roles are missing.
  if (const json* artifacts = f.at(4); artifacts && !artifacts->is_null()) {
    if (!artifacts->is_array()) return fail(json_text::type_error(*artifacts, "a sequence"));
    m.artifacts.emplace();
    for (const auto& a : *artifacts) {
      auto read = read_artifact(a);
      if (!read) return fail(read.error());
      m.artifacts->push_back(std::move(*read));
    }
  }
  if (const json* services = f.at(5); services && !services->is_null()) {
    if (!services->is_object()) return fail(json_text::type_error(*services, "a map"));
    m.services.emplace();
    for (const auto& [key, service] : services->items()) {
      auto read = read_service(service);
      if (!read) return fail(read.error());
      m.services->emplace_back(key, std::move(*read));
    }
  }
  return m;
}

// Without a services map the default aliases apply. Once the map is there, even empty, both "asr"
// and "speech" must be present with valid aliases; other keys are ignored here.
Result<ServiceAliases> Manifest::aliases() const {
  if (!services) return ServiceAliases{};
  auto find = [&](std::string_view key) -> const ManifestService* {
    for (const auto& [k, s] : *services)
      if (k == key) return &s;
    return nullptr;
  };
  const ManifestService* asr = find("asr");
  if (!asr || !valid_alias(asr->model_alias)) return fail(std::string(kInvalidService));
  const ManifestService* speech = find("speech");
  if (!speech || !valid_alias(speech->model_alias)) return fail(std::string(kInvalidService));
  return ServiceAliases{asr->model_alias, speech->model_alias};
}

// Accepts 1 to 128 ASCII characters beginning with a letter or digit: "voice-1.0:en" passes,
// "-voice" and "voice/en" do not.
bool valid_alias(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up.
    const auto u = static_cast<unsigned char>(c);
    // Refused explicitly because isalnum follows the current locale, which may count such bytes as
    // letters.
    if (u >= 0x80) return false;
    if (!std::isalnum(u) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Gives SHA-256 as 64 hex characters. The installer also uses it on the downloaded archive, where
// the result names the runtime folder.
Result<std::string> hash_file(const fs::path& path) {
  fd::Owned file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(files::error_text(errno));
  auto digest = crypto::sha256_fd(file.get());
  if (!digest) return fail(files::error_text(digest.error()));
  return crypto::hex({reinterpret_cast<const char*>(digest->data()), digest->size()});
}

// First proves the files on disk match the file map, then that the map covers what voice needs.
// The artifact checks lean on the first pass, so the order matters.
Status verify_manifest(const fs::path& folder, const Manifest& manifest) {
  for (const auto& [path, digest] : manifest.files) {
    // Must come before the join below: an absolute path would replace `folder` altogether, and
    // ".." parts could lead out of it.
    if (!runtime_install::safe_relative(path) || !text::is_hex_digest(digest)) return fail(std::string(kUnsafeName));
    const fs::path file = folder / path;
    auto st = metadata(file);
    if (!st) return fail(st.error());
    // Tested before hashing, since opening something like a named pipe for reading could block the
    // install.
    if (!S_ISREG(st->st_mode)) return fail(std::string(kIntegrity));
    auto computed = hash_file(file);
    if (!computed) return fail(computed.error());
    if (*computed != digest) return fail(std::string(kIntegrity));
  }
  // Views into the manifest's own strings, valid because the manifest outlives this function.
  std::map<std::string_view, std::string_view> listed;
  for (const auto& [path, digest] : manifest.files) listed.emplace(path, digest);
  if (!manifest.artifacts) {
    for (auto required : kRequired)
      if (!listed.contains(required)) return fail(std::string(kIncomplete));
    return {};
  }
  const auto& artifacts = *manifest.artifacts;
  if (!listed.contains(kPython) || artifacts.size() > kMaxArtifacts) return fail(std::string(kIncomplete));
  for (auto role : kRoles) {
    std::size_t count = 0;
    for (const auto& a : artifacts) count += a.role == role ? 1 : 0;
    if (count != 1) return fail(std::string(kIncomplete));
  }
  // The contents were hashed above, so comparing the artifact's digest with the file map's is
  // enough here; only the size is new and is taken from disk.
  for (const auto& a : artifacts) {
    auto it = listed.find(a.path);
    if (it == listed.end()) return fail(std::string(kIncomplete));
    auto st = metadata(folder / a.path);
    if (!st) return fail(st.error());
    if (it->second != a.sha256 || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != a.size)
      return fail(std::string(kIntegrity));
  }
  return {};
}

// Runs on a freshly unpacked stage folder before its rename and again on a folder that is being
// reused. Cheap manifest checks come first, then hashing, then the codesign runs.
Status validate_runtime(const fs::path& folder, std::string_view release) {
  auto text = files::read_file(folder / kManifestFile, files::Links::Refuse, kManifestLimit);
  if (!text) return fail(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());
  // `release` is the name given by the downloaded package, so a bundle whose manifest names
  // another release is refused.
  if (manifest->schema != 1 || manifest->release != release || manifest->platform != runtime_pack::kPlatformKey ||
      manifest->files.empty() || manifest->files.size() > kMaxFiles)
    return fail(std::string(kIncompatible));
  // The aliases themselves are dropped here; the call serves to refuse a bad services map before
  // any file is hashed.
  if (auto aliases = manifest->aliases(); !aliases) return fail(aliases.error());
  if (auto verified = verify_manifest(folder, *manifest); !verified) return verified;
  std::string nemo(kNemo);
  if (manifest->artifacts) {
    for (const auto& a : *manifest->artifacts)
      if (a.role == "nemo_runtime") {
        // verify_manifest() has already established that exactly one entry has this role and that
        // its path is in the file map.
        nemo = a.path;
        break;
      }
  }
  // Both paths were hashed as listed files by now, so codesign is run on contents that match the
  // manifest.
  for (const fs::path& executable : {folder / kPython, folder / nemo})
    if (auto signed_ok = check_signature(executable); !signed_ok) return signed_ok;
  return {};
}

}  // namespace voice_runtime
