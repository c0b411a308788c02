// The refresh of the Linux image: the update check and its decision, the download and unpack of a
// newer image into the staged copy, its initialisation, and the activation through the host
// service, which moves new Agent computers onto it. Each step leaves files that say how far it
// got, so an interrupted refresh continues from there.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/foundation/install_cleanup.h"
#include "app/host_service/daemon.h"
#include "app/runtimes/runtime_pack.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_tasks.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/saturating.h"
#include "common/text.h"
#include "common/tools.h"

namespace lume_linux_image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Kept free on top of the space computed from the archive size in require_refresh_space.
constexpr std::uint64_t kSpaceMargin = 10'737'418'240;  // 10 GiB

// Tests the remainder instead of adding 2^30 - 1 first, which could overflow near the top of the
// range. 0 stays 0, 1 byte gives 1, exactly 1 GiB gives 1, and one byte more gives 2.
std::uint64_t gib_rounded_up(std::uint64_t bytes) { return bytes / (1ull << 30) + (bytes % (1ull << 30) != 0 ? 1 : 0); }

std::string release_of(const json& package) { return json_text::string_member(package, "release").value_or(""); }

// Returns 0 for a missing or unsuitable size. Packages accepted by package_registration have a
// size above zero.
std::uint64_t archive_bytes_of(const json& package) {
  if (!package.is_object()) return 0;
  const auto bytes = package.find("archive_bytes");
  return bytes != package.end() && bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() : 0;
}

// Keeps a missing member apart from a stored 0, which refresh_decision needs: the two lead to
// different decisions there.
std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// A link whose target is gone still counts as existing, because the link itself occupies the path.
// The error code is read after the call that fills it, as && evaluates its left side first.
bool exists_without_following(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Stops the staged copy (initialising it when it was only unpacked), asks the host service to
// adopt it and activates it.
Result<json> prepare_and_activate(InstallRecord record, const fs::path& template_folder, bool takes_sequence) {
  // A resumed image may differ from the catalog's newest, so the release shown comes from the
  // record being worked on.
  set_target_release(release_of(record.package));
  set_phase("refresh", "preparing", 0, 0, 100, "Preparing the new Linux image");
  auto prepared = vm_tasks::blocking("prepare the new Linux image: ", [&]() -> Result<InstallRecord> {
    const auto lume = lume::lume_path();
    if (!lume) return fail(std::string(kLumeMissing));
    // The staged VM is stopped before its files are initialised or handed to the host service, and
    // a failed stop ends the refresh here with the staged folder kept.
    if (auto stopped = stop_template(*lume, kStagedName); !stopped) return fail(stopped.error());
    auto home_dir = home();
    if (!home_dir) return fail(home_dir.error());
    install_cleanup::stopped_ubuntu_seeds(*home_dir);
    // A record already marked initialized skips this step, so a refresh interrupted between
    // initialisation and activation does not repeat it.
    if (!record.initialized)
      if (auto ok = initialize_template(kStagedName, staged_dir(*home_dir), record); !ok) return fail(ok.error());
    return record;
  });
  if (!prepared) return fail(prepared.error());

  auto& clock = clocks::current();
  // The loop ends at the first success. Running out of attempts is not an error by itself:
  // activation follows either way, and its answer decides the outcome.
  for (int attempt = 0; attempt < kAdoptAttempts; ++attempt) {
    if (host_daemon::adopt(kStagedName)) break;
    clock.sleep_for(kAdoptPause);
  }
  return activate_staged(*prepared, template_folder, takes_sequence);
}

// Looks for earlier work before asking for new work: first a record left in the template folder,
// then the staged folder, and the catalog last. The first two can lead straight to activation, so
// a resumed refresh neither reads the catalog nor downloads again.
Result<json> refresh_steps(const std::string& base, const std::string& token) {
  // The host service's read, the catalog reads and the pauses between download attempts: one
  // budget, from the start, as for the install. The activation after the download keeps its own
  // retry deadline.
  const runtime_pack::ScopedWaitBudget wait_budget(kRefreshWaitBudget);
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const fs::path lume = lume_dir(*home_dir);
  const fs::path template_folder = template_dir(*home_dir);
  const fs::path staged = staged_dir(*home_dir);

  // The lambda limits the life of the BudgetedWait to this one request. Held in the outer scope,
  // it would also cover the unpacking and activation that follow.
  auto environments = [] {
    const runtime_pack::BudgetedWait counted;
    return host_daemon::environments();
  }();
  if (!environments) return fail(environments.error());
  const auto profile = ubuntu_profile(*environments);
  if (!profile) return fail("The Host service does not manage a Linux image on this Mac");
  // A missing "qualified" member is refused just like an explicit false.
  if (json_text::bool_member(*profile, "qualified") != true) return fail("Install the Linux image before updating it");
  const std::string installed_digest = profile_sha256(*profile);
  const std::string installed_release = json_text::string_member(*profile, "release").value_or("");
  // Presence is what counts, not the value: a service that reports 0 still takes a sequence, while
  // one that omits the member is not sent one.
  const bool takes_sequence = profile->contains("catalog_sequence");

  // A template folder that does not pass this check is skipped and the refresh goes on. The staged
  // folder below is treated more strictly, since it is about to be written or activated.
  if (install_cleanup::safe_directory(*home_dir, template_folder)) {
    auto leftover = read_install_record(template_folder);
    if (!leftover) return fail(leftover.error());
    if (*leftover) {
      // The service already reports this digest, so the record has served its purpose. The result
      // of the removal is ignored: a record that stays behind is met here again by the next
      // refresh.
      if (record_sha256(**leftover) == installed_digest) {
        (void)install_cleanup::remove(template_folder / std::string(kInstallRecordName));
      } else if ((*leftover)->initialized) {
        // The record is past initialisation but the service reports another digest, so activation
        // is the step still open. It is repeated from this record without a new download.
        set_target_release(release_of((*leftover)->package));
        return activate_staged(**leftover, template_folder, takes_sequence);
      } else {
        // Neither installed nor initialised, so there is no step the refresh could continue from.
        // It stops before downloading and leaves the files as they are.
        return fail(
            "The Linux image on this Mac carries an unfinished install record. Remove the environment from Host "
            "settings and set it up again.");
      }
    }
  }

  std::optional<InstallRecord> staged_record;
  // Looked up without following links, so a dangling link at the staged path goes to the directory
  // check below instead of passing for an empty place.
  const bool staged_exists = exists_without_following(staged);
  if (staged_exists) {
    if (!install_cleanup::safe_directory(*home_dir, staged))
      return fail("The staged Linux image path is not a private Host directory; existing files were preserved");
    auto read = read_install_record(staged);
    if (!read) return fail(read.error());
    staged_record = std::move(*read);
  }

  // Each case leaves the staged path free for a download, resumes what is there, or stops. After
  // the switch, no staged folder is expected to exist.
  switch (classify_staged(staged_record, installed_digest)) {
    case StagedClass::NoRecord:
      // No record has two meanings. With nothing at the path the download can start; with a folder
      // there its origin is unknown, so it is reported and not deleted.
      if (staged_exists)
        return fail(fmt::format("{} is not a tracked Linux image update; remove it before updating", staged.string()));
      break;
    case StagedClass::HoldsInstalled:
      // The staged copy has the digest already installed, so activating it would change nothing.
      // It is discarded and the catalog is then asked for something newer.
      if (auto discarded = discard_staged_image(staged); !discarded) return fail(discarded.error());
      break;
    case StagedClass::Resumable:
      // Continues with the staged image even if the catalog has moved on since; a later refresh
      // can pick up the newer release.
      return prepare_and_activate(std::move(*staged_record), template_folder, takes_sequence);
  }

  auto downloaded = download_staged_image(base, token, lume, staged, *profile);
  if (!downloaded) return fail(downloaded.error());
  // An empty optional means there was nothing newer to install. The environments read at the start
  // are then the result, as nothing was changed on the service.
  if (!*downloaded) {
    set_availability(installed_release, "", false);
    return environments;
  }
  return prepare_and_activate(std::move(**downloaded), template_folder, takes_sequence);
}

}  // namespace

// The checks run from the installed side outwards, and their order matters. With differing digests
// and installed sequence 7, a release with sequence 9 is newer, while one with 7 or with none is
// current. The sequence decides, so a catalog that steps back to an older image does not cause a
// downgrade.
RefreshDecision refresh_decision(const std::optional<json>& profile, const linux_image_pack::CatalogRelease& release) {
  if (!profile || json_text::bool_member(*profile, "qualified") != true) return RefreshDecision::NoImage;
  const auto installed_sequence = unsigned_member(*profile, "catalog_sequence");
  // Without the member the two images cannot be ordered, so the caller is told to wait for the
  // service instead of guessing from the digest.
  if (!installed_sequence) return RefreshDecision::ServicePredatesSequences;
  const std::string digest = profile_sha256(*profile);
  // An empty installed digest leaves nothing to compare and counts as current. Equal digests mean
  // the same image whatever the sequences say.
  if (digest.empty() || digest == release.archive_sha256) return RefreshDecision::Current;
  // A stored 0 is no position to compare with, so a differing digest is enough, even when the
  // release carries no sequence.
  if (*installed_sequence == 0) return RefreshDecision::NewerAvailable;
  if (release.sequence && *release.sequence > *installed_sequence) return RefreshDecision::NewerAvailable;
  return RefreshDecision::Current;
}

// Compares digests, not release names. Whether the record is initialized plays no part, because
// prepare_and_activate handles both states.
StagedClass classify_staged(const std::optional<InstallRecord>& record, std::string_view installed_digest) {
  if (!record) return StagedClass::NoRecord;
  return record_sha256(*record) == installed_digest ? StagedClass::HoldsInstalled : StagedClass::Resumable;
}

// Takes the fourth column of the second line as KiB. For "/dev/disk1 9000 5000 2048 71% /" below
// the heading, the result is 2048 * 1024 = 2097152. Output that cannot be read gives 0, so
// require_refresh_space refuses rather than assuming there is room.
std::uint64_t df_available_bytes(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  std::string_view rest = decoded;
  const auto first = rest.find('\n');
  if (first == std::string_view::npos) return 0;
  rest.remove_prefix(first + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  // A carriage return is dropped so that it cannot stick to the last field.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto fields = text::split_whitespace(line);
  if (fields.size() < 4) return 0;
  std::string_view field = fields[3];
  if (field.starts_with('+')) field.remove_prefix(1);
  // After this check each character is a digit, so c - '0' in the loop below lies between 0 and 9.
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t kib = 0;
  // Builds the number digit by digit and gives up with 0 on overflow, instead of wrapping to a
  // small but plausible figure.
  for (char c : field) {
    if (__builtin_mul_overflow(kib, 10, &kib) || __builtin_add_overflow(kib, static_cast<std::uint64_t>(c - '0'), &kib))
      return 0;
  }
  return saturating::mul(kib, 1024);
}

// Asks for twice the archive size, the part not yet downloaded, and the margin. With a 4 GiB
// archive of which 1 GiB is present, that is 8 + 3 + 10 = 21 GiB; once the archive is complete it
// is 18 GiB.
Status require_refresh_space(const fs::path& folder, std::uint64_t archive_bytes, std::uint64_t downloaded_bytes) {
  // The min keeps the unsigned subtraction from wrapping when the partial file is larger than the
  // archive; missing is then 0.
  const std::uint64_t missing = archive_bytes - std::min(archive_bytes, downloaded_bytes);
  const std::uint64_t required =
      saturating::add(saturating::add(saturating::mul(archive_bytes, 2), missing), kSpaceMargin);
  // Stays 0 when df cannot be run or fails. The margin alone makes the requirement larger than
  // that, so unknown space ends in a refusal.
  std::uint64_t available = 0;
  if (auto out = process::run({std::string(tools::kDf), "-Pk", folder.string()}); out && out->success())
    available = df_available_bytes(out->out);
  if (available >= required) return {};
  return fail(fmt::format(
      "Updating the Linux image needs about {} GB free on this Mac ({} GB free now). Free up space and the update "
      "will run again.",
      gib_rounded_up(required), gib_rounded_up(available)));
}

// Returns an empty optional when there is nothing newer and a record once an image lies unpacked
// in the staged folder. The caller must have cleared the staged path first. The record still needs
// initialisation and activation, which prepare_and_activate does.
Result<std::optional<InstallRecord>> download_staged_image(const std::string& base, const std::string& token,
                                                           const fs::path& space_folder, const fs::path& staged,
                                                           const json& profile) {
  const std::string installed_digest = profile_sha256(profile);
  const std::string installed_release = json_text::string_member(profile, "release").value_or("");
  auto release = [&] {
    const runtime_pack::BudgetedWait counted;
    return linux_image_pack::latest_catalog(base, token);
  }();
  if (!release) return fail(release.error());
  switch (refresh_decision(profile, *release)) {
    case RefreshDecision::NoImage: return fail("Install the Linux image before updating it");
    case RefreshDecision::ServicePredatesSequences:
      return fail("The Host service is still updating; the Linux image refresh runs once it has finished");
    case RefreshDecision::Current: return std::optional<InstallRecord>();
    case RefreshDecision::NewerAvailable: break;
  }
  // Published before the space check, so the status shows the available update even if the
  // download cannot start.
  set_availability(installed_release, release->release, true);
  set_target_release(release->release);

  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const fs::path downloads = downloads_dir(*home_dir);
  // Counts what an interrupted download left behind, so a resumed one asks for less free space
  // than a fresh one.
  if (auto space = require_refresh_space(space_folder, release->archive_bytes,
                                         linux_image_pack::partial_bytes(downloads, release->archive_sha256));
      !space)
    return fail(space.error());

  set_phase("refresh", "download", 0, release->archive_bytes, 0, "");
  // Links the two callbacks: the retry callback writes the note, and the progress callback shows
  // it and lets it expire. Both closures share ownership.
  auto note = std::make_shared<RetryNote>();
  auto pack = linux_image_pack::download_latest_with_events(base, token, downloads, progress_report("refresh", note),
                                                            retry_report(note));
  if (!pack) return fail(pack.error());
  // Compares what was actually downloaded, not the release looked up earlier. If it matches the
  // installed image, nothing is unpacked.
  if (json_text::string_member(pack->package, "archive_sha256").value_or("") == installed_digest)
    return std::optional<InstallRecord>();

  const std::uint64_t size = archive_bytes_of(pack->package);
  // Checked again because the free space may have changed during the download. Passing the size as
  // already downloaded makes the missing part 0, leaving twice the archive plus the margin.
  if (auto space = require_refresh_space(space_folder, size, size); !space) return fail(space.error());
  set_phase("refresh", "preparing", size, size, 100, "Unpacking the new Linux image");
  auto unpacked = vm_tasks::blocking("Linux image extraction task failed: ", [&] {
    return install_archive(pack->path(), pack->package, staged, pack->sequence);
  });
  if (!unpacked) return fail(unpacked.error());

  // Reads the record back from disk instead of building one in memory, so the unpacked folder
  // passes the same checks a resumed refresh would apply.
  auto record = read_install_record(staged);
  if (!record) return fail(record.error());
  if (!*record) return fail("the staged Linux image lost its install record");
  return record;
}

// Sends the replacement request until the service accepts it, refuses it for good, or the deadline
// passes. A failure keeps the staged image and its record, so the next refresh classifies it as
// resumable and comes back here.
Result<json> activate_staged(const InstallRecord& record, const fs::path& template_folder,
                             bool takes_catalog_sequence) {
  auto body = package_registration(record.package);
  if (!body) return fail(body.error());
  (*body)["staged_template_name"] = std::string(kStagedName);
  // Sent only when the service reported the member itself and the record knows a sequence;
  // otherwise the body leaves it out instead of sending 0.
  if (takes_catalog_sequence && record.sequence) (*body)["catalog_sequence"] = *record.sequence;
  set_phase("refresh", "activating", 0, 0, 100, "Switching new Agent computers to the new Linux image");

  const std::string path = fmt::format("/environments/{}/replace", kEnvironmentId);
  const std::string payload = json_text::to_compact(*body);
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kActivationDeadline;
  json reply;
  while (true) {
    std::string message;
    bool retry = false;
    auto sent = host_daemon::request("POST", path, payload, host_daemon::kWorkTimeLimit);
    // A request that got no answer is retried, since the service may be unreachable for a moment.
    if (!sent) {
      message = sent.error();
      retry = true;
    } else {
      auto classified = host_daemon::classify_replace_response(sent->status, sent->body);
      if (classified) {
        reply = std::move(*classified);
        break;
      }
      message = classified.error().message;
      // Answers other than Failed are treated as temporary. Failed ends the loop at once, whatever
      // time is left.
      retry = classified.error().kind != host_daemon::ReplaceError::Kind::Failed;
    }
    // The deadline is tested after an attempt, so at least one request is sent and one that is
    // under way is not cut short by it.
    if (!retry || clock.steady_now() >= deadline)
      return fail(fmt::format("{}. The downloaded Linux image was kept; the next update attempt continues from here.",
                              message));
    // Shows the reason for the wait in the status while the loop pauses.
    set_phase("refresh", "waiting", 0, 0, 100, message);
    clock.sleep_for(kActivationPause);
  }

  (void)install_cleanup::remove(template_folder / std::string(kInstallRecordName));
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  install_cleanup::stopped_ubuntu_seeds(*home_dir);
  std::string detail;
  if (reply.is_object()) {
    // Only an explicit false produces the notice. If the member is missing or true, the detail
    // stays empty.
    if (const auto replaced = reply.find("replaced"); replaced != reply.end() && replaced->is_object() &&
                                                      json_text::bool_member(*replaced, "previous_removed") == false) {
      const auto text = json_text::string_member(*replaced, "detail");
      detail = fmt::format("The new Linux image is active. {}",
                           text ? *text : "The previous image could not be deleted yet; it will be retried.");
    }
  }
  // The detail set here survives to the end of the refresh, because the RefreshDone change that
  // follows leaves that field alone.
  set_phase("refresh", "done", 0, 0, 100, std::move(detail));
  update_status(Activated{release_of(record.package)});
  // The member has been turned into the status detail above and is removed from the value handed
  // to the caller.
  if (reply.is_object()) reply.erase("replaced");
  return reply;
}

// Deletes the whole staged folder, so it first requires a proper directory holding a readable
// install record. The order is check, stop the VM, remove the files, then clear the seeds.
Status discard_staged_image(const fs::path& staged) {
  struct stat st {};
  // Nothing at the path counts as success, so a caller may ask again after an earlier discard.
  if (::stat(staged.c_str(), &st) != 0) return {};
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const std::string untracked =
      fmt::format("{} is not a tracked Linux image update; remove it before continuing", staged.string());
  if (!install_cleanup::safe_directory(*home_dir, staged)) return fail(untracked);
  auto record = read_install_record(staged);
  if (!record) return fail(record.error());
  if (!*record) return fail(untracked);

  // Must succeed before the removal below; otherwise the disk image could be deleted under a
  // running VM.
  auto stopped = vm_tasks::blocking("stop staged Ubuntu image: ", [&]() -> Status {
    const auto lume = lume::lume_path();
    if (!lume) return fail(std::string(kLumeMissing));
    return stop_template(*lume, kStagedName);
  });
  if (!stopped) return stopped;
  auto removed = vm_tasks::blocking("remove staged Ubuntu image: ", [&]() -> Status {
    // remove_tree returns an error number, with 0 for success.
    if (const int error = files::remove_tree(staged); error != 0)
      return fail(fmt::format("remove staged Ubuntu image: {}", files::error_text(error)));
    return {};
  });
  if (!removed) return removed;
  auto home_again = home();
  if (!home_again) return fail(home_again.error());
  install_cleanup::stopped_ubuntu_seeds(*home_again);
  return {};
}

// The lenient form of discard_staged_image: a folder that is missing, unsuitable or without a
// readable record is left alone and reported as success. Errors from the discard itself are still
// passed on.
Status discard_tracked_staged_image() {
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  const fs::path staged = staged_dir(*home_dir);
  if (!install_cleanup::safe_directory(*home_dir, staged)) return {};
  auto record = read_install_record(staged);
  if (!record || !*record) return {};
  return discard_staged_image(staged);
}

// Reads the service and the catalog and updates the availability fields, without downloading. If
// either read fails, the previous availability and its check time remain.
Result<RefreshDecision> check_update(const std::string& base, const std::string& token) {
  auto environments = host_daemon::environments();
  if (!environments) return fail(environments.error());
  const auto profile = ubuntu_profile(*environments);
  const std::string installed = profile ? json_text::string_member(*profile, "release").value_or("") : "";
  auto release = linux_image_pack::latest_catalog(base, token);
  if (!release) return fail(release.error());
  const auto decision = refresh_decision(profile, *release);
  // The available release is named only for this decision; for the others it is cleared, so the
  // status does not offer an update that refresh would not install.
  const bool newer = decision == RefreshDecision::NewerAvailable;
  set_availability(installed, newer ? release->release : "", newer);
  return decision;
}

// Runs the steps as a named task under the permit shared by the operations. A second call while
// one is running is refused at once and does not queue.
Result<json> refresh(const std::string& base, const std::string& token) {
  auto permit = try_take_permit();
  if (!permit) return fail(std::string(kInProgress));
  // The destructor of Permit releases the semaphore, so the permit lives in one shared object. It
  // is released when the last holder lets go; this function and the task closure each hold a
  // reference.
  auto shared_permit = std::make_shared<Permit>(std::move(*permit));
  return vm_tasks::run_task<json>(
      "ubuntu-refresh",
      "Ubuntu refresh task failed: ", [permit = shared_permit, base, token]() mutable -> Result<json> {
        install_cleanup::sweep_home();
        set_phase("refresh", "checking", 0, 0, 0, "");
        auto result = vm_tasks::blocking("Ubuntu refresh task failed: ", [&] { return refresh_steps(base, token); });
        // set_phase leaves the release and availability fields alone, so an update found before
        // the failure stays visible beside the error.
        if (!result) {
          set_phase("refresh", "error", 0, 0, 0, result.error());
        } else {
          // Needed for the path that found nothing newer, which ends without setting a final phase
          // and would otherwise stay at "checking".
          update_status(RefreshDone{});
        }
        permit.reset();  // the task hands the permit back itself
        return result;
      });
}

}  // namespace lume_linux_image
