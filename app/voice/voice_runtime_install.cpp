// Installing, repairing or updating the voice runtime: checks, the signed download, a checked
// unpack into a folder named by the archive's digest, the switch-over with a ready wait, and the
// restore of what ran before when the switch-over fails.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor.h"
#include "app/foundation/install_cleanup.h"
#include "app/foundation/lock_order.h"
#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "common/archive.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/seam.h"
#include "common/thread.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCancelled = "Voice setup was cancelled";
constexpr auto kReadyWait = 150s;

std::atomic<std::uint64_t> epoch_value{0};
void forget_epoch() { epoch_value.store(0); }
const seam::RegisterReset registered_reset(&forget_epoch);

bool epoch_moved(std::uint64_t snapshot) { return install_epoch() != snapshot; }

bool same_data_home(const SupervisorConfig& a, const SupervisorConfig& b) {
  return a.cellId == b.cellId && a.generation == b.generation;
}

std::uint64_t percent_of(std::uint64_t received, std::uint64_t total) {
  const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  return scaled / (total <= 1 ? 1 : total);
}

// Stage folders of installs that were killed: their process is gone, so nobody will finish or
// remove them, and each may hold a whole unpacked bundle. Called under the install lock, so a
// stage folder of this process is no running unpack either.
void remove_abandoned_stages(const fs::path& runtimes) {
  fd::Owned dir(::open(runtimes.c_str(), files::kDirFlags));
  if (!dir) return;
  for (const auto& name : files::list_names(dir.get()).names) {
    if (!name.starts_with(".stage-")) continue;
    const std::string_view rest = std::string_view(name).substr(7);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits) continue;
    if (pid == ::getpid() || !process::exists(pid)) (void)files::remove_at(dir.get(), name);
  }
}

// Waits for the status the restore or the switch-over is after; true when seen in time.
bool wait_for(const std::function<bool(const VoiceStatus&)>& reached) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kReadyWait;
  for (;;) {
    if (clock.steady_now() >= deadline) return false;
    if (reached(current_status())) return true;
    clock.sleep_for(1s);
  }
}

}  // namespace

void FairLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FairLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

threads::Ranked<FairLock>& install_lock() {
  static auto& lock = *new threads::Ranked<FairLock>(lock_order::kVoiceInstall);
  return lock;
}

std::uint64_t install_epoch() { return epoch_value.load(std::memory_order_acquire); }
void advance_install_epoch() { epoch_value.fetch_add(1, std::memory_order_seq_cst); }

void cancelled(std::uint64_t snapshot) {
  while (!epoch_moved(snapshot)) clocks::current().sleep_for(100ms);
}

Status unpack_archive(const fs::path& archive, const fs::path& destination) {
  if (auto checked = cell_runtime::preflight_archive(archive); !checked) return checked;
  if (!archives::extract(archive, destination)) return fail("Could not unpack the voice bundle");
  return {};
}

namespace {

// What the entry checks found, held for the whole install.
struct Run {
  const Session& session;
  std::uint64_t snapshot = 0;
  SupervisorConfig config;
  fs::path voice_root;
  std::optional<Installation> previous;  // usable for this Data Home only
  std::optional<nlohmann::json> prior;   // the host-owned service configuration now in place
  std::string previous_revision() const { return previous ? previous->revision : std::string(); }
};

// The entry checks, under the lock: nothing is written but the voice root.
Status enter(Run& run) {
  if (epoch_moved(run.snapshot)) return fail(std::string(kCancelled));
  auto config = authorized(run.session);
  if (!config) return fail(config.error());
  run.config = *config;
  auto voice_root = root();
  if (!voice_root) return fail(voice_root.error());
  run.voice_root = *voice_root;
  if (auto made = private_directory(run.voice_root); !made) return fail(made.error());
  if (auto room = check_capacity(run.voice_root); !room) return fail(room.error());
  run.previous = read_installation();
  if (run.previous && !binding_matches(*run.previous, run.config)) run.previous.reset();
  auto prior = owned_config(run.config);
  if (!prior) return fail(prior.error());
  run.prior = std::move(*prior);
  return {};
}

// The download, watched for cancellation every 100 ms; none when the install was cancelled first,
// after the partial download has gone.
std::optional<Result<runtime_pack::DownloadedPack>> download_watched(const Run& run) {
  std::optional<Result<runtime_pack::DownloadedPack>> downloaded;
  std::mutex done_mutex;
  clocks::Waker finished;
  std::atomic<bool> give_up{false};
  // The download keeps its own wait budget: the whole schedule of its attempts.
  std::thread worker = threads::spawn("voice-download", [&] {
    auto result = runtime_pack::download_latest_with_progress(
        run.session.base, run.session.token, std::string(kPackage), run.voice_root,
        [&](std::uint64_t received, std::uint64_t total) {
          status_write(run.config, run.previous_revision(), "downloading", percent_of(received, total));
        },
        [&] { return give_up.load(); });
    {
      std::lock_guard lock(done_mutex);
      downloaded.emplace(std::move(result));
    }
    finished.wake();
  });
  bool cancelled_first = false;
  for (;;) {
    {
      std::lock_guard lock(done_mutex);
      if (downloaded) break;
    }
    if (epoch_moved(run.snapshot)) {
      cancelled_first = true;
      break;
    }
    // A poll in real time: on a clock that moves with every sleep it would spend the download's
    // own time limits.
    static clocks::SystemClock real;
    real.sleep_for(100ms, &finished);
  }
  if (!cancelled_first) {
    worker.join();
    return downloaded;
  }
  give_up = true;
  worker.join();
  downloaded.reset();  // drops a pack that arrived meanwhile
  runtime_pack::discard_partials_where(run.voice_root, kPackage, std::nullopt, std::nullopt);
  return std::nullopt;
}

// Makes "{runtimes}/{digest}" the validated release: reused when it is there, else unpacked into a
// stage folder of its own and renamed into place.
Status place_runtime(const fs::path& runtimes, const fs::path& runtime_folder, const fs::path& archive,
                     const std::string& release) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(runtime_folder, ec))) {
    if (auto made = private_directory(runtime_folder); !made) return made;
    return validate_runtime(runtime_folder, release);
  }
  const fs::path stage = runtimes / fmt::format(".stage-{}-{}", ::getpid(), crypto::uuid_text(crypto::uuid_v4()));
  if (::mkdir(stage.c_str(), 0700) != 0) return fail(files::error_text(errno));
  install_cleanup::TemporaryPath guard(stage);
  Status step = unpack_archive(archive, stage);
  if (step) step = validate_runtime(stage, release);
  if (step && ::rename(stage.c_str(), runtime_folder.c_str()) != 0) step = fail(files::error_text(errno));
  if (fs::exists(fs::symlink_status(stage, ec))) (void)install_cleanup::remove(stage);
  (void)guard.take();
  return step;
}

// Download, checks and unpack of the new release; answers the record to switch to.
Result<Installation> prepare_runtime(const Run& run, bool automatic_updates) {
  std::string digest;
  std::string release;
  {
    auto downloaded = download_watched(run);
    if (!downloaded) return fail(std::string(kCancelled));
    if (!*downloaded)
      return fail("The voice download is unavailable. Check your connection and Vantor Host updates, then try again.");
    runtime_pack::DownloadedPack pack = std::move(**downloaded);
    downloaded.reset();

    if (epoch_moved(run.snapshot)) return fail(std::string(kCancelled));
    auto second = authorized(run.session);
    if (!second) return fail(second.error());
    if (!same_data_home(*second, run.config))
      return fail("Your Data Home changed during setup. Start again on its current computer.");
    auto hashed = hash_file(pack.path());
    if (!hashed) return fail(hashed.error());
    digest = *hashed;
    auto named = pack.package.is_object() ? json_text::string_member(pack.package, "release") : std::nullopt;
    if (!named) return fail("Voice release is missing");
    release = *named;
    status_write(run.config, "", "installing", std::nullopt);
    const fs::path runtimes = run.voice_root / "runtimes";
    if (auto made = private_directory(runtimes); !made) return fail(made.error());
    remove_abandoned_stages(runtimes);
    if (auto placed = place_runtime(runtimes, runtimes / digest, pack.path(), release); !placed)
      return fail(placed.error());
  }  // the staged archive goes here
  auto third = authorized(run.session);
  if (!third) return fail(third.error());
  if (!same_data_home(*third, run.config) || epoch_moved(run.snapshot))
    return fail("Voice setup was cancelled or your Data Home changed");
  return Installation{.owner = std::string(kOwner),
                      .cell_id = run.config.cellId,
                      .customer_id = run.config.customerId,
                      .generation = run.config.generation,
                      .runtime = digest,
                      .release = release,
                      .enabled = true,
                      .update_automatically = automatic_updates,
                      .revision = crypto::uuid_text(crypto::uuid_v4())};
}

// Record, configuration, supervisor reload, then the wait for the new service to be ready.
Result<VoiceStatus> switch_over(const Run& run, const Installation& installed) {
  if (auto saved = save_installation(installed); !saved) return fail(saved.error());
  if (auto written = write_configuration(run.config, installed); !written) return fail(written.error());
  status_write(run.config, installed.revision, "starting", std::nullopt);
  const auto cell = supervisor_port::current();
  if (auto refreshed = cell->refresh_if_outdated(); !refreshed) return fail(refreshed.error());
  if (auto restarted = cell->restart(); !restarted) return fail(restarted.error());
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kReadyWait;
  for (;;) {
    if (clock.steady_now() >= deadline) return fail("Voice did not become ready");
    if (epoch_moved(run.snapshot)) return fail(std::string(kCancelled));
    auto now_config = cell->load_config();
    if (!now_config) return fail(now_config.error());
    if (!same_data_home(*now_config, run.config)) return fail("Your Data Home changed during setup");
    VoiceStatus status = current_status();
    if (status.ready) return status;
    clock.sleep_for(1s);
  }
}

// After a failed switch-over with `message`: puts back what ran before, unless someone else changed
// the record or the Data Home meanwhile. Always a failure, saying what was restored.
Result<VoiceStatus> restore(const Run& run, const Installation& installed, const std::string& message) {
  const std::string changed =
      "Voice setup stopped because the Data Home or installation changed. Your privacy choice is unchanged.";
  auto current = read_installation();
  if (!current || current->revision != installed.revision) return fail(changed);
  const auto cell = supervisor_port::current();
  auto now_config = cell->load_config();
  if (!now_config || !same_data_home(*now_config, run.config)) return fail(changed);
  Installation restored = run.previous ? *run.previous : installed;
  if (!run.previous) restored.enabled = false;
  Status put_back =
      run.prior ? cell_supervisor::atomic_private_write(config_path(run.config), json_text::to_compact(*run.prior))
                : write_configuration(run.config, restored);
  if (!put_back) return fail(put_back.error());
  if (auto saved = save_installation(restored); !saved) return fail(saved.error());
  (void)cell->restart();
  const bool back = wait_for([&](const VoiceStatus& s) { return restored.enabled ? s.ready : s.state == "stopped"; });
  if (!back)
    return fail(
        "Voice setup failed and recovery needs attention. Open Vantor Host and repair voice. Your privacy choice is "
        "unchanged.");
  return fail(fmt::format("{}. {} Your privacy choice is unchanged.", message,
                          restored.enabled ? "The previous voice installation is running." : "Voice is stopped."));
}

}  // namespace

Result<VoiceStatus> install(const Session& session, bool automatic_updates) {
  Run run{.session = session, .snapshot = install_epoch()};
  std::lock_guard held(install_lock());
  if (auto entered = enter(run); !entered) return fail(entered.error());
  status_write(run.config, run.previous_revision(), "downloading", 0);

  auto installed = prepare_runtime(run, automatic_updates);
  if (!installed) {
    status_write(run.config, run.previous_revision(), "needs_attention", std::nullopt);
    return fail(installed.error());
  }
  if (run.previous) {
    if (auto kept = cell_supervisor::atomic_private_write(run.voice_root / "previous.json", to_text(*run.previous));
        !kept)
      return fail(kept.error());
  }
  auto switched = switch_over(run, *installed);
  if (switched) return switched;
  return restore(run, *installed, switched.error());
}

}  // namespace voice_runtime
