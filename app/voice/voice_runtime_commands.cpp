// Removal, the automatic-update setting, the setup commands and the update at start.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "app/coordinator/coordinator.h"
#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// stat follows a link and lstat does not, so a link to a folder passes the first test and fails
// the last. This keeps removal from working through a link into a folder elsewhere.
bool is_real_folder(const fs::path& path) {
  struct stat followed {};
  struct stat own {};
  return ::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode) && ::lstat(path.c_str(), &own) == 0 &&
         !S_ISLNK(own.st_mode);
}

// A runtime folder removal may delete: a real folder holding a manifest that is a regular file.
bool is_runtime_folder(const fs::path& folder) {
  struct stat manifest {};
  return is_real_folder(folder) && ::stat((folder / kManifestFile).c_str(), &manifest) == 0 &&
         S_ISREG(manifest.st_mode);
}

// What removal puts in the place of a refused installation record: a record of this Cell, named
// after a runtime on disk that no readable previous record names (so that a removal run again after
// the wait for the service still finds it), with every runtime on disk, which removal deletes since
// the refused record cannot say which are its own. A folder in the record's place goes first: the
// new record could not be renamed over it.
Result<std::pair<Installation, std::vector<std::string>>> replace_refused_record(const SupervisorConfig& config) {
  auto voice_root = root();
  if (!voice_root) return fail(voice_root.error());
  const fs::path place = *voice_root / "installation.json";
  if (struct stat st{}; ::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    if (const int err = files::remove_tree(place); err != 0) return fail(files::error_text(err));
  // The binding fields come from the current Cell, so the record passes those parts of
  // binding_matches in remove. The runtime given here stays only when the loop below picks no
  // name, and the revision is left for remove to set.
  Installation record{.owner = std::string(kOwner),
                      .cell_id = config.cellId,
                      .customer_id = config.customerId,
                      .generation = config.generation,
                      .runtime = std::string(64, '0')};
  std::optional<std::string> previous;
  // A previous record that is missing, refused or damaged leaves this empty; then the first
  // runtime in the sorted list is chosen.
  if (auto bytes = read_private(*voice_root / "previous.json"))
    if (auto earlier = parse_installation(*bytes)) previous = earlier->runtime;
  std::vector<std::string> on_disk;
  const fs::path runtimes = *voice_root / "runtimes";
  std::error_code ec;
  if (is_real_folder(runtimes)) {
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(runtimes, ec)) {
      const std::string name = entry.path().filename().string();
      // Entries whose name is no digest, or that hold no manifest, are left out and so are not
      // deleted.
      if (text::is_hex_digest(name) && is_runtime_folder(entry.path())) on_disk.push_back(name);
    }
  }
  // Directory order is unspecified; sorting makes the choice repeatable. With runtimes "aa…" and
  // "bb…" on disk and "aa…" in the previous record, the new record names "bb…".
  std::ranges::sort(on_disk);
  for (const auto& name : on_disk) {
    if (name == previous) continue;
    record.runtime = name;
    break;
  }
  return std::pair{std::move(record), std::move(on_disk)};
}

}  // namespace

// Removal works in three steps: write voice as disabled, wait for the service to report that it
// stopped, then delete the runtimes. Deleting earlier would take files from under a running
// service.
Result<VoiceStatus> remove(const Session& session) {
  // This comes before the lock, so that an install now holding it can notice the change and give
  // up, and removal need not wait for its full run.
  advance_install_epoch();
  std::lock_guard held(install_lock());
  auto config = authorized(session);
  if (!config) return fail(config.error());
  auto loaded = load_installation();
  std::optional<Installation> record;
  std::vector<std::string> on_disk;  // runtimes to delete besides the records' own
  if (loaded) {
    record = std::move(*loaded);
  } else if (auto refused = replace_refused_record(*config); !refused) {
    return fail(refused.error());
  } else {
    std::tie(record, on_disk) = std::move(*refused);
  }
  // No record, or one bound to another Cell, customer or generation, is not an error: nothing is
  // changed and the present status is returned.
  if (!record || !binding_matches(*record, *config)) return current_status();
  record->enabled = false;
  record->update_automatically = false;
  // The configuration, the record and the final status all carry this one new revision.
  record->revision = crypto::uuid_text(crypto::uuid_v4());
  // The configuration goes first. If it cannot be written, the installation record is not saved in
  // its disabled form and removal can be run again.
  if (auto written = write_configuration(*config, *record); !written) return fail(written.error());
  if (auto saved = save_installation(*record); !saved) return fail(saved.error());

  auto& clock = clocks::current();
  // Looking every 250 ms for 15 s makes about 60 looks before removal gives up waiting.
  const auto deadline = clock.steady_now() + 15s;
  while (clock.steady_now() < deadline && current_status().state != "stopped") clock.sleep_for(250ms);
  // On a timeout the disabled record is already saved and the runtimes are still on disk. A later
  // removal loads that record and takes up the deletion from there.
  if (current_status().state != "stopped")
    return fail("Voice is disabled. Reopen Vantor Host to finish removing its models after the service stops.");

  auto voice_root = root();
  if (!voice_root) return fail(voice_root.error());
  const fs::path runtimes = *voice_root / "runtimes";
  if (is_real_folder(runtimes)) {
    // Candidates may name the same runtime twice. The second one no longer finds a folder and is
    // passed over.
    std::vector<Installation> candidates{*record};
    if (auto bytes = read_private(*voice_root / "previous.json"))
      if (auto earlier = parse_installation(*bytes)) candidates.push_back(*earlier);
    for (const auto& name : on_disk) {
      // The copy keeps the new record's binding, so only the runtime name decides whether it
      // passes the check below.
      candidates.push_back(*record);
      candidates.back().runtime = name;
    }
    for (const auto& candidate : candidates) {
      // A previous record of another Cell or generation does not lead to a deletion.
      if (!binding_matches(candidate, *config)) continue;
      const fs::path folder = runtimes / candidate.runtime;
      if (!is_runtime_folder(folder)) continue;
      // A failure ends removal before the status becomes "not_installed"; folders already deleted
      // are simply skipped on the next run.
      if (const int err = files::remove_tree(folder); err != 0) return fail(files::error_text(err));
    }
  }
  status_write(*config, record->revision, "not_installed", std::nullopt);
  return current_status();
}

// Only the installation record changes here; the service configuration is not rewritten. A refused
// record is returned as an error with its own message, where read_installation would have hidden
// it as "none".
Status set_automatic_updates(const Session& session, bool enabled) {
  std::lock_guard held(install_lock());
  auto config = authorized(session);
  if (!config) return fail(config.error());
  auto record = load_installation();
  if (!record) return fail(std::move(record.error()));
  if (!*record || !binding_matches(**record, *config)) return fail("Set up voice first");
  (*record)->update_automatically = enabled;
  return save_installation(**record);
}

// Nobody is waiting for an answer at start, so each failure ends the update quietly, the result of
// the install included.
void update_on_open() {
  auto session = coordinator::signed_in();
  if (!session) return;
  auto record = read_installation();
  if (!record || !record->enabled || !record->update_automatically) return;
  auto latest = runtime_pack::latest_catalog(session->base, session->token, std::string(kPackage));
  // The test is for a different release, not a higher one. The choice passed on is true because
  // the record was just found to ask for automatic updates.
  if (!latest || latest->release == record->release) return;
  (void)install(*session, true);
}

Result<VoiceStatus> install_voice(bool automatic_updates) {
  auto session = coordinator::signed_in("Sign in to set up voice");
  if (!session) return fail(std::move(session.error()));
  return voice_runtime::install(*session, automatic_updates);
}

// Does not take the install lock, which a running install may hold, and does not wait for that
// install to end. It succeeds even when nothing is being installed.
Status cancel_voice_install() {
  voice_runtime::advance_install_epoch();
  return {};
}

// A signed-out caller is turned away before remove moves the epoch, so the attempt does not cancel
// a running install.
Result<VoiceStatus> remove_voice() {
  auto session = coordinator::signed_in("Sign in to remove voice");
  if (!session) return fail(std::move(session.error()));
  return voice_runtime::remove(*session);
}

Status set_voice_automatic_updates(bool enabled) {
  auto session = coordinator::signed_in("Sign in to change voice updates");
  if (!session) return fail(std::move(session.error()));
  return voice_runtime::set_automatic_updates(*session, enabled);
}

}  // namespace voice_runtime
