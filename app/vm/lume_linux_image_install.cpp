// The install of the Ubuntu image: the decision between reusing, registering again, resuming and
// installing fresh; the download of the signed pack; the archive checks and the unpack into Lume's
// VM folder; and the resume step that initialises the unpacked template and registers it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "app/foundation/install_cleanup.h"
#include "app/host_service/daemon.h"
#include "app/runtimes/runtime_pack.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_events.h"
#include "app/vm/vm_tasks.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace lume_linux_image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Carries one install attempt from the permit to registration. try_install takes the permit and
// runs install_locked in a task, which resumes a template whose record says it is not initialised,
// or else asks the host service and lets existing_environment_action choose. A fresh install
// downloads, lets install_archive put the folder and its record in place, then passes through the
// same resume_owned_template as an interrupted one. The record on disk links these steps: it is
// written before the folder moves into place and removed after registration, so a later attempt
// can pick up a failure in between.
constexpr std::string_view kUnsafePath = "Linux VM archive contains an unsafe path";

// Hands out views into `text`, so they are valid only as long as the caller's buffer. "a\r\n\nb"
// gives "a" and "b": the carriage return goes with its newline and the empty line is skipped.
template <class F>
void for_each_nonempty_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline keeps a trailing carriage return, as part of its name.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) f(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// One run of tar over the archive; its standard output when it succeeded and is UTF-8.
Result<std::string> tar_listing(const std::vector<std::string>& args, std::string_view start_failure,
                                std::string_view exit_failure) {
  std::vector<std::string> argv = {std::string(tools::kTarOnPath)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::run(argv);
  if (!out) return fail(fmt::format("{}: {}", start_failure, out.error()));
  // The process may start and still fail while being waited for; both cases carry the
  // start_failure prefix, while a bad exit status gets exit_failure alone.
  if (out->wait_error) return fail(fmt::format("{}: {}", start_failure, *out->wait_error));
  if (!out->success()) return fail(std::string(exit_failure));
  if (!text::is_utf8(out->out)) return fail("Linux VM archive has non-UTF-8 paths");
  return std::move(out->out);
}

// Three states: callers compare with `== true`, so a flag without a value counts as not set.
std::optional<bool> bool_or_none(const json& object, std::string_view key) {
  return json_text::bool_member(object, key);
}

}  // namespace

// Reads the first character of each verbose line, where tar prints the entry type: '-' for a file,
// 'd' for a folder. An empty listing passes here and is caught by the required names of
// safe_archive_members.
Status check_archive_entry_types(std::string_view verbose_listing) {
  Status result;
  for_each_nonempty_line(verbose_listing, [&](std::string_view line) {
    if (result && line.front() != '-' && line.front() != 'd')
      result = fail("Linux VM archive contains a link, device, or other unsafe entry");
  });
  return result;
}

// Works on names as tar prints them, without normalising: "./vm/config.json" is refused because it
// does not start with "vm/".
Status safe_archive_members(std::string_view listing) {
  // The set holds views into `listing` and receives a name only once the other checks on it have
  // passed.
  std::set<std::string_view> seen;
  Status result;
  for_each_nonempty_line(listing, [&](std::string_view name) {
    if (!result) return;
    bool dot_dot = false;
    // Compares whole path components, so "vm/a..b" passes. For "vm/../x" the first round sees
    // "vm", the second sees ".." and ends the loop.
    for (std::string_view rest = name; !dot_dot;) {
      const auto slash = rest.find('/');
      dot_dot = rest.substr(0, slash) == "..";
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // The folder entry "vm/" itself is allowed, being exactly three characters. The insert stands
    // last because it has a side effect; a name met twice makes it return false and is refused,
    // since a later entry could replace an earlier one on unpacking.
    if (name.starts_with('/') || dot_dot || name.size() < 3 || !name.starts_with("vm/") || !seen.insert(name).second)
      result = fail(std::string(kUnsafePath));
  });
  if (!result) return result;
  for (std::string_view required : {"vm/config.json", "vm/disk.img", "vm/nvram.bin"})
    if (!seen.contains(required)) return fail("Linux VM archive is missing its Lume config, disk, or NVRAM");
  return {};
}

Status install_archive(const fs::path& archive, const json& package, const fs::path& target,
                       std::optional<std::uint64_t> sequence) {
  // Incomplete metadata is refused before the archive is read, as the finished template could not
  // be registered with it.
  if (auto checked = package_registration(package); !checked) return fail(checked.error());

  auto verbose =
      tar_listing({"-tvzf", archive.string()}, "inspect Linux VM archive", "Linux VM archive could not be inspected");
  if (!verbose) return fail(verbose.error());
  // Both listing passes finish before anything is written to disk; the verbose one supplies the
  // types, the plain one names that need no column parsing.
  if (auto ok = check_archive_entry_types(*verbose); !ok) return ok;
  auto names = tar_listing({"-tzf", archive.string()}, "list Linux VM archive", "Linux VM archive could not be listed");
  if (!names) return fail(names.error());
  if (auto ok = safe_archive_members(*names); !ok) return ok;

  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const fs::path lume = lume_dir(*home_dir);
  std::error_code ec;
  fs::create_directories(lume, ec);
  if (ec) return fail(fmt::format("create Lume directory: {}", files::error_text(ec)));

  // An early answer with a helpful message; the no-replace rename at the end is what decides if
  // the target appears later. The file name tells a refresh's staged image from the template
  // proper.
  if (files::exists_following_links(target)) {
    if (target.filename() == kStagedName)
      return fail("A staged Ubuntu image is already present; the refresh resumes from it");
    return fail("Ubuntu 26.04 is already installed; remove it before replacing it");
  }

  // Staging sits beside the target in Lume's folder, so the final step can be a rename instead of
  // a copy of the disk image. The process id keeps two processes apart.
  const fs::path staging = lume / fmt::format(".{}-install-{}", kTemplateName, ::getpid());
  struct stat st {};
  // A leftover from an earlier process with the same id is cleared first, because mkdir fails on
  // an existing path. lstat also sees a dangling link there.
  if (::lstat(staging.c_str(), &st) == 0)
    if (auto removed = install_cleanup::remove(staging); !removed) return removed;
  if (::mkdir(staging.c_str(), 0777) != 0)
    return fail(fmt::format("create Linux VM staging: {}", files::error_text(errno)));
  // Created after mkdir succeeded, so each later failure return cleans up the partial unpack. On
  // success "vm" has already moved out and just the staging shell remains.
  install_cleanup::TemporaryPath staging_guard(staging);

  auto extracted = process::run({std::string(tools::kTarOnPath), "-xzf", archive.string(), "-C", staging.string()});
  if (!extracted) return fail(fmt::format("extract Linux VM archive: {}", extracted.error()));
  if (!extracted->success()) return fail("Linux VM archive extraction failed");

  const fs::path vm = staging / "vm";
  auto config_text = files::read_file(vm / "config.json");
  if (!config_text) return fail(fmt::format("read Linux VM config: {}", config_text.error()));
  auto config = json_text::parse(*config_text);
  if (!config) return fail(fmt::format("parse Linux VM config: {}", config.error()));
  // A missing "os" fails as well, since an empty optional differs from "linux".
  if (json_text::string_member(*config, "os") != "linux")
    return fail("managed VM archive does not describe a Linux guest");
  // Checks what was actually unpacked rather than what the listing promised; lstat does not follow
  // links, so a link fails the regular-file test too.
  for (std::string_view name : {"config.json", "disk.img", "nvram.bin"}) {
    const fs::path file = vm / std::string(name);
    struct stat file_st {};
    if (::lstat(file.c_str(), &file_st) != 0)
      return fail(fmt::format("inspect {}: {}", file.string(), files::error_text(errno)));
    if (!S_ISREG(file_st.st_mode)) return fail(fmt::format("{} is not a regular file", file.string()));
  }
  // Written as not initialised and before the rename, so the template appears at the target
  // together with its record. If the process ends right after the rename, unfinished_install_at
  // finds it and the next install resumes without downloading.
  if (auto written = write_install_record(vm, InstallRecord{1, package, false, sequence}); !written) return written;
  // Never over something that appeared at the target meanwhile: the unpack replaces nothing.
  if (::renameat2(AT_FDCWD, vm.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fmt::format("activate Linux VM template: {}", files::error_text(errno)));
  return {};
}

// A missing or unreadable record counts as not unfinished, so a caller must not read false as
// "nothing is there".
bool unfinished_install_at(const fs::path& folder) {
  auto record = read_install_record(folder);
  return record && *record && !(*record)->initialized;
}

bool unfinished_install() {
  auto home_dir = home();
  return home_dir && unfinished_install_at(template_dir(*home_dir));
}

// A pure decision from the service's answer and one disk fact. The order matters: qualified wins
// over installed, and a profile with neither flag falls through to the template_exists test.
ExistingEnvironmentAction existing_environment_action(const json& environments, bool template_exists) {
  using Kind = ExistingEnvironmentAction::Kind;
  if (const auto profile = ubuntu_profile(environments)) {
    if (bool_or_none(*profile, "qualified") == true) return {Kind::NothingToDo, {}, {}};
    if (bool_or_none(*profile, "installed") == true) {
      const std::string digest = profile_sha256(*profile);
      const auto release = json_text::string_member(*profile, "release");
      // profile_sha256 has already removed any "sha256:" prefix, so bare lower-case hex is
      // expected here.
      const bool digest_ok = text::is_lower_hex_digest(digest);
      // Registering again needs our template name, a non-empty release and a well-formed digest.
      // The body is rebuilt from these; size and revisions are filled with 0 and empty text.
      if (json_text::string_member(*profile, "template_name") == kTemplateName && release && !release->empty() &&
          digest_ok)
        return {Kind::RegisterAgain,
                json{{"guest_profile", std::string(kEnvironmentId)},
                     {"qualification", {{"passed", true}}},
                     {"release", *release},
                     {"sha256", digest},
                     {"size_bytes", 0},
                     {"source_revision", ""},
                     {"template_name", std::string(kTemplateName)},
                     {"wellmere_revision", ""}},
                {}};
      return {Kind::Refuse,
              {},
              "Ubuntu 26.04 is already on this Mac, but its verified package record is missing. Remove the "
              "incomplete environment from Host settings before reinstalling it."};
    }
  }
  // Files exist that the service does not report as installed. install_locked still looks for an
  // install record before it lets this refusal stand.
  if (template_exists)
    return {Kind::Refuse,
            {},
            "Ubuntu 26.04 already exists locally, but the Host service cannot verify it. Restart Vantor Host; if it "
            "still needs attention, remove the incomplete environment from Host settings before reinstalling it."};
  return {Kind::InstallFresh, {}, {}};
}

// Finishes a template already in place: stop, initialise if needed, register. It can be repeated
// after a failure, because the record tells which part is done.
Result<json> resume_owned_template(const fs::path& folder) {
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  // Checked before the folder's record is read and before the VM is touched.
  if (!install_cleanup::safe_directory(*home_dir, folder))
    return fail("Ubuntu template path is not a private Host directory; existing files were preserved");
  auto record = read_install_record(folder);
  if (!record) return fail(record.error());
  if (!*record) return fail("Ubuntu installation progress is missing");
  // Built before the VM work, so a bad package description fails at once rather than after a long
  // boot.
  auto body = package_registration((*record)->package);
  if (!body) return fail(body.error());
  set_phase("install", "preparing", 0, 0, 100, "Resuming the downloaded Ubuntu environment");

  auto prepared = vm_tasks::blocking("resume Ubuntu installation: ", [&]() -> Status {
    const auto lume = lume::lume_path();
    if (!lume) return fail(std::string(kLumeMissing));
    // The VM must be stopped before its seeds are cleaned up and before initialisation boots it
    // again.
    if (auto stopped = stop_template(*lume, kTemplateName); !stopped) return stopped;
    auto home_again = home();
    if (!home_again) return fail(home_again.error());
    install_cleanup::stopped_ubuntu_seeds(*home_again);
    // Success sets and stores `initialized`, so a retry after a failed registration skips this
    // boot and goes straight to registering.
    if (!(*record)->initialized) return initialize_template(kTemplateName, template_dir(*home_again), **record);
    return {};
  });
  if (!prepared) return fail(prepared.error());

  set_phase("install", "reconnecting", 0, 0, 100, "");
  // On failure the record stays, which is what lets a retry avoid the download.
  auto registered = host_daemon::register_environment(kEnvironmentId, *body);
  if (!registered)
    return fail(
        fmt::format("{}. Your downloaded Ubuntu environment was kept; retry setup to finish without downloading again.",
                    registered.error()));
  (void)install_cleanup::remove(folder / std::string(kInstallRecordName));
  // The record's removal is best effort: one left behind says initialised, so
  // unfinished_install_at ignores it.
  return registered;
}

namespace {

Result<json> fresh_install(const std::string& base, const std::string& token, const fs::path& folder) {
  set_phase("install", "download", 0, 0, 0, "");
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  // Shared by both callbacks, so a notice set on a retry shows up in the following progress
  // reports.
  auto note = std::make_shared<RetryNote>();
  auto pack = linux_image_pack::download_latest_with_events(base, token, downloads_dir(*home_dir),
                                                            progress_report("install", note), retry_report(note));
  if (!pack) return fail(pack.error());

  // find is called on an object alone. A package that is no object, or an archive_bytes that is
  // missing, negative or not an integer, gives size 0, which affects the progress display and not
  // the install.
  const auto bytes = pack->package.is_object() ? pack->package.find("archive_bytes") : pack->package.end();
  const std::uint64_t size = pack->package.is_object() && bytes != pack->package.end() && bytes->is_number_unsigned()
                                 ? bytes->get<std::uint64_t>()
                                 : 0;
  set_phase("install", "preparing", size, size, 100, "");
  nlohmann::ordered_json payload;
  payload["phase"] = "preparing";
  payload["receivedBytes"] = size;
  payload["totalBytes"] = size;
  payload["percent"] = 100;
  platform::page_events::emit(vm_events::kEnvironmentProgress, payload);

  // `pack` stays in scope until the unpack has ended, so its path and package remain valid inside
  // the task.
  auto unpacked = vm_tasks::blocking("Linux VM installation task failed: ", [&] {
    return install_archive(pack->path(), pack->package, folder, pack->sequence);
  });
  if (!unpacked) return fail(unpacked.error());
  // The unpacked template is not initialised yet; the resume step does that and registers it.
  return resume_owned_template(folder);
}

Result<json> install_locked(const std::string& base, const std::string& token) {
  // The host service's read, the catalog reads and the pauses between attempts: one budget, from
  // the start.
  const runtime_pack::ScopedWaitBudget wait_budget(kInstallWaitBudget);
  install_cleanup::sweep_home();
  set_phase("install", "checking", 0, 0, 0, "");
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const fs::path folder = template_dir(*home_dir);
  // Comes before the service is asked, so an interrupted install resumes without needing its list
  // of environments.
  if (unfinished_install_at(folder)) return resume_owned_template(folder);

  // The lambda limits `counted` to this one read; it ends on return, before the later steps.
  auto environments = [] {
    const runtime_pack::BudgetedWait counted;
    return host_daemon::environments();
  }();
  if (!environments) return fail(environments.error());
  struct stat st {};
  // Follows links, and any stat error counts as no template.
  const bool template_exists = ::stat(folder.c_str(), &st) == 0;
  auto action = existing_environment_action(*environments, template_exists);
  using Kind = ExistingEnvironmentAction::Kind;
  switch (action.kind) {
    case Kind::Refuse: {
      // An unfinished record was handled above, so one found here normally belongs to an
      // initialised template whose registration failed. Resuming then just registers it; without a
      // record the refusal stands.
      auto record = read_install_record(folder);
      if (!record) return fail(record.error());
      if (*record) return resume_owned_template(folder);
      return fail(action.message);
    }
    case Kind::NothingToDo: return environments;
    // The template is already installed, so neither download nor boot is needed.
    case Kind::RegisterAgain:
      set_phase("install", "reconnecting", 0, 0, 0, "");
      return host_daemon::register_environment(kEnvironmentId, action.body);
    case Kind::InstallFresh: break;
  }
  return fresh_install(base, token, folder);
}

}  // namespace

// Does not wait for a running operation: when the permit is taken it returns at once with
// in_progress set, so callers can tell "busy" from a failed install.
std::expected<json, InstallFailure> try_install(const std::string& base, const std::string& token) {
  auto permit = try_take_permit();
  if (!permit) return std::unexpected(InstallFailure{true, std::string(kInProgress)});
  // Permit can be moved but not copied; the shared pointer keeps the task's lambda copyable.
  auto shared_permit = std::make_shared<Permit>(std::move(*permit));
  auto result = vm_tasks::run_task<json>(
      "ubuntu-install",
      "Ubuntu installation task failed: ", [permit = shared_permit, base, token]() mutable -> Result<json> {
        auto result =
            vm_tasks::blocking("Ubuntu installation task failed: ", [&] { return install_locked(base, token); });
        // The closing status is written while the permit is still held, so it cannot overwrite the
        // status of an operation that starts next.
        if (!result) {
          set_install_status("error", 0, 0, 0, result.error());
        } else {
          set_install_status("done", 0, 0, 100, "");
        }
        permit.reset();  // the task hands the permit back itself
        return result;
      });
  if (!result) return std::unexpected(InstallFailure{false, std::move(result.error())});
  return std::move(*result);
}

// For callers that need just the message; whether the install was busy or failed is lost here.
Result<json> install(const std::string& base, const std::string& token) {
  auto installed = try_install(base, token);
  if (!installed) return fail(std::move(installed.error().message));
  return std::move(*installed);
}

}  // namespace lume_linux_image
