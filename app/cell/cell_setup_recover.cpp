// Recovery of the Customer Cell on this Mac from a hosted encrypted backup.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "app/cell/cell_setup_flow.h"
#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "app/runtimes/runtime_pack.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"

namespace cell_setup {
namespace {

using coordinator::CoordinatorRefusal;
using nlohmann::json;

// The download's body on its way into the restore: the downloading thread puts pieces in, the
// restore takes them out, and at most a few MiB wait in between.
class Pipe {
 public:
  // 4 MiB. put() waits for the level to fall below this and then adds its whole piece, so the
  // level can pass it by up to one piece: 4,190,000 bytes waiting plus a piece of 16,384 gives
  // 4,206,384.
  static constexpr std::size_t kHighWater = 4 << 20;

  // Downloader side. False once the reader went away.
  bool put(const http::Response& head, std::string_view piece) {
    std::unique_lock lock(mutex_);
    // The first status stays. It is announced before the wait for room, so that status() can
    // return and the restore can start draining the pipe.
    if (!status_) status_ = head.status;
    changed_.notify_all();
    if (!http::is_success(head.status)) return false;  // an error page is never passed on
    // This wait is what slows the download to the pace of the restore. It also ends when the
    // reader leaves, or the downloading thread would hang here.
    changed_.wait(lock, [&] { return reader_gone_ || buffered_ < kHighWater; });
    if (reader_gone_) return false;
    // An empty piece must not be queued: read() would return 0 for it, which means the end of the
    // body.
    if (!piece.empty()) {
      chunks_.emplace_back(piece);
      buffered_ += piece.size();
      changed_.notify_all();
    }
    return true;
  }
  // Called once, after the transfer has ended either way, so that neither status() nor read()
  // waits for more. A reply without a body never reaches put(), and its status is taken from the
  // outcome here.
  void finish(const Result<http::Response>& outcome) {
    std::lock_guard lock(mutex_);
    done_ = true;
    if (outcome) {
      if (!status_) status_ = outcome->status;
    } else {
      error_ = outcome.error();
    }
    changed_.notify_all();
  }

  // Reader side. The status once known, or the transport failure of a download that ended first.
  Result<int> status() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_.has_value() || done_; });
    // The status goes before an error: a download that broke off after its head still reports its
    // status here, and its failure comes out of read().
    if (status_) return *status_;
    return fail(error_.value_or("no reply"));
  }
  // Blocks until there are bytes or the download has ended, and returns 0 at a clean end. Pieces
  // already queued are handed out before a transport error is reported.
  Result<std::size_t> read(char* buffer, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (error_) return fail(*error_);
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    // Takes from the front piece alone, so a call may return less than `size`. With a piece of
    // 16,384 bytes and a buffer of 10,000, the first call returns 10,000 and the second 6,384.
    const std::size_t n = std::min(size, front.size() - offset_);
    std::memcpy(buffer, front.data() + offset_, n);
    offset_ += n;
    buffered_ -= n;
    if (offset_ == front.size()) {
      // `front` refers to the removed piece and must not be used after this; offset_ starts again
      // at 0 for the next one.
      chunks_.pop_front();
      offset_ = 0;
    }
    // Wakes a put() that is waiting for room.
    changed_.notify_all();
    return n;
  }
  // Releases a put() that is waiting for room and makes later ones return false. Call it before
  // joining the downloading thread.
  void close_reader() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    changed_.notify_all();
  }

 private:
  // Guards all the fields below, which both threads use.
  std::mutex mutex_;
  // Shared by the waits for a status, for bytes and for room, hence notify_all: waking a single
  // waiter could pick one whose condition has not changed.
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  // Bytes of the front piece already read.
  std::size_t offset_ = 0;
  // Unread bytes over all pieces, the rest of a partly read front piece included.
  std::size_t buffered_ = 0;
  // Empty until a reply's head is known; then left unchanged.
  std::optional<int> status_;
  std::optional<std::string> error_;
  bool done_ = false;
  bool reader_gone_ = false;
};

// Run before the election enters the record, so that an address without HTTPS stops the recovery
// before the supervisor is installed.
Status check_download_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // The flag lets schemes unknown to libcurl through the parser, so that they get the HTTPS
  // message below instead of being called invalid. An address with no scheme at all still fails
  // here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("Global returned an invalid Cell recovery URL");
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return fail("Global returned an invalid Cell recovery URL");
  // The comparison is finished before the string, which libcurl allocated, is freed.
  const bool https = text::ascii_lower(scheme) == "https";
  curl_free(scheme);
  if (!https) return fail("Customer Cell recovery download must use HTTPS");
  return {};
}

// Takes a prepared record to the recovery hold. In place of a move's transfer passes and drain,
// the backup is streamed into the newly installed target, which is then restarted, proved ready
// and activated. The two references below belong to recover_hosted() and must outlive the run.
struct Recovery : SetupFlow {
  const std::string& backup_id;
  const std::string& key_text;

  // The download streams straight into the local Cell's restore; neither is held whole.
  Status restore(supervisor_port::Supervisor& supervisor, const ElectionTarget& target, const std::string& url) {
    // Shared, because the thread and both requests' callbacks hold the pipe as well; the thread
    // also has its own copy of the address.
    auto pipe = std::make_shared<Pipe>();
    std::thread downloader = threads::spawn("cell-recovery", [pipe, url] {
      http::Request get;
      get.url = url;
      // A large backup may take its time on a slow line; a stalled one must still end.
      get.time_limit = std::chrono::milliseconds(0);
      get.connect_limit = kDownloadConnectLimit;
      get.idle_limit = kDownloadIdleLimit;
      // A false from put() tells the transfer to stop, be it for an error page or because the
      // restore has ended.
      get.on_body = [pipe](const http::Response& head, std::string_view piece) { return pipe->put(head, piece); };
      pipe->finish(http::perform(get));
    });
    // Covers every return below, since destroying a std::thread that is still joinable ends the
    // program. The reader is closed first, or the join could wait forever on a put() that has no
    // more room.
    struct Join {
      std::thread& thread;
      Pipe& pipe;
      ~Join() {
        pipe.close_reader();
        thread.join();
      }
    } join{downloader, *pipe};

    // Waits for the head of the download, so that the local Cell is not asked to restore anything
    // when the backup can't be fetched.
    auto status = pipe->status();
    if (!status) return fail(fmt::format("download encrypted Cell backup: {}", status.error()));
    if (!http::is_success(*status))
      return fail(fmt::format("Encrypted Cell backup download returned {}", coordinator::status_text(*status)));
    auto management = supervisor.local_management();
    if (!management) return fail(management.error());
    // The local Cell is asked again what it is just before the backup is sent, so that the bytes
    // and the recovery key don't go to another Cell or generation than the elected one.
    if (management->cell_id != target.cell_id || management->generation != target.generation)
      return fail("Local recovery target no longer matches Global");
    http::Request put;
    put.method = "POST";
    put.url =
        fmt::format("http://{}:{}/v1/cell/management/backups/restore", management->bind_host, management->bind_port);
    put.headers.add("Authorization", "Bearer " + management->management_token);
    put.headers.add("X-Vantor-Recovery-Key", key_text);
    put.headers.add("Content-Type", "application/vnd.vantor.cell-backup-v1");
    // The length isn't given: the body is pulled piece by piece and ends when read() returns 0.
    put.body_source = [pipe](char* buffer, std::size_t size) { return pipe->read(buffer, size); };
    auto restored = supervisor.management_send(put);
    if (!restored) return fail(fmt::format("restore encrypted Customer Cell backup: {}", restored.error()));
    if (!http::is_success(restored->status))
      return fail(fmt::format("Customer Cell backup restore returned {}", coordinator::status_text(restored->status)));
    return {};
  }

  Status run() {
    auto supervisor = supervisor_port::current();
    auto secrets = supervisor->read_secrets(state.sourceAssignment.cell_id);
    if (!secrets) return fail(secrets.error());
    if (auto s = phase("recovery_installing_runtime", true); !s) return s;
    // The download's waits draw from the recovery's budget; its moving bytes do not.
    if (auto installed = supervisor->sync_runtime(base, token); !installed) return installed;
    // Declared outside the block so that the answer outlives the counting, which has to stop
    // before the restore.
    std::optional<RecoveryElectionResponse> recovery;
    {
      // Every wait and request up to the backup's download draws from it, and ends when it runs out.
      const runtime_pack::BudgetedWait counted;
      if (auto s = phase("recovery_runtime_installed"); !s) return s;
      auto elected = elect_recovery_after_runtime(base, token, backup_id, state, *secrets);
      if (!elected) return fail(elected.error());
      recovery = std::move(*elected);
    }
    // The same form as a move's election, so that the same validation and config code serves both.
    // `target` below refers into this copy.
    const ElectionResponse election = recovery->election();
    // Both checks come before the election's id, nonce and digest are put into the record.
    if (auto valid = validate_election(state, election); !valid) return valid;
    if (auto url = check_download_url(recovery->downloadUrl); !url) return url;
    const ElectionTarget& target = election.target;
    state.migrationId = target.migration_id;
    state.readinessNonce = election.readiness_nonce;
    state.supervisorConfigDigest = target.supervisor_config_digest;
    if (auto s = phase("recovery_elected", true); !s) return s;
    auto config = supervisor_config(election);
    if (!config) return fail(config.error());
    {
      // Counting resumes for the installation and the first proof of readiness, and stops again at
      // the end of the block, ahead of the restore.
      const runtime_pack::BudgetedWait counted;
      if (auto installed = supervisor->install_supervised(*config, *secrets); !installed)
        return fail(installed.error());
      if (auto ready = prove_ready(*supervisor, target); !ready) return ready;
    }
    if (auto s = phase("restoring_backup"); !s) return s;
    // The backup's bytes, as a download's, do not spend the budget; a stall ends by its own limits.
    if (auto restored = restore(*supervisor, target, recovery->downloadUrl); !restored) return restored;
    // From here the counting lasts to the end of the function.
    const runtime_pack::BudgetedWait counted;
    // Readiness was proved before the restore, so it is proved again by the restarted supervisor
    // before the target goes active.
    if (auto restarted = supervisor->restart_and_wait(); !restarted) return fail(restarted.error());
    if (auto ready = prove_ready(*supervisor, target); !ready) return ready;
    if (auto active = supervisor->activate_and_wait(); !active) return fail(active.error());
    if (auto reported = report_active(base, host.host_id, host.host_key, target); !reported) return reported;
    auto committed = advance_recovery(base, token, target.migration_id);
    if (!committed) return fail(committed.error());
    if (committed->migration_state != "reconnect") return fail("Recovered Customer Cell generation did not commit");
    // Two advances, as at the end of a move: the first must answer "reconnect", the second
    // "recovery_hold".
    auto held = advance_recovery(base, token, target.migration_id);
    if (!held) return fail(held.error());
    if (held->migration_state != "recovery_hold") return fail("Recovered Customer Cell did not certify");
    return phase("recovery_hold", true);
  }
};

}  // namespace

// Leaves out the download address, which validation and the supervisor's config don't use.
ElectionResponse RecoveryElectionResponse::election() const {
  return ElectionResponse{.target = target, .bootstrap = bootstrap, .readiness_nonce = readiness_nonce};
}

Result<RecoveryElectionResponse> recovery_election_from_text(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(parsed.error());
  auto election = election_from_json(*parsed);
  if (!election) return fail(election.error());
  // Looked up after the election has been read from the same object, so a fault in the election is
  // reported first.
  const auto url = parsed->find("downloadUrl");
  if (url == parsed->end()) return fail("missing field `downloadUrl`");
  auto text_url = json_text::as_string(*url);
  if (!text_url) return fail(text_url.error());
  return RecoveryElectionResponse{.target = std::move(election->target),
                                  .bootstrap = std::move(election->bootstrap),
                                  .readiness_nonce = std::move(election->readiness_nonce),
                                  .downloadUrl = std::move(*text_url)};
}

std::expected<RecoveryElectionResponse, CoordinatorRefusal> elect_recovery(
    const std::string& base, const std::string& token, const std::string& backup_id, const CellSetupState& state,
    const supervisor_port::SupervisorSecrets& secrets) {
  // The body of a move's election with the backup's id added.
  json body = election_request(state, secrets);
  body["recovery_backup_id"] = backup_id;
  auto reply = coordinator::prepare_cell_recovery(base, token, body);
  // The refusal is passed on whole, because the retry loop decides by it whether to ask again.
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto parsed = recovery_election_from_text(*reply);
  // An unreadable answer becomes a refusal with 0 and no further detail, so that callers handle
  // one error type.
  if (!parsed)
    return std::unexpected(CoordinatorRefusal{
        0, fmt::format("parse Customer Cell recovery preparation: {}", secrets::peer_error(parsed.error())),
        std::nullopt});
  return std::move(*parsed);
}

Result<RecoveryElectionResponse> elect_recovery_after_runtime(const std::string& base, const std::string& token,
                                                              const std::string& backup_id, const CellSetupState& state,
                                                              const supervisor_port::SupervisorSecrets& secrets) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kElectionWindow;
  for (;;) {
    auto attempt = elect_recovery(base, token, backup_id, state, secrets);
    if (attempt) return std::move(*attempt);
    // The deadline is tested after an attempt, not before the next. With a window of 120 s, an
    // attempt that fails at 119 s is followed by a pause and one more at about 121 s. A refusal of
    // another kind ends the loop at once.
    if (!retryable_election(attempt.error()) || clock.steady_now() >= deadline)
      return fail(std::move(attempt.error().message));
    pause(std::chrono::seconds(2));
  }
}

Result<ElectionProgress> advance_recovery(const std::string& base, const std::string& token,
                                          const std::string& migration_id) {
  auto reply = coordinator::advance_cell_recovery(base, token, migration_id);
  // A refusal's message is returned as it is; only an answer that can't be read gets the prefix
  // below.
  if (!reply) return fail(std::move(reply.error().message));
  auto progress = progress_from_text(*reply);
  if (!progress)
    return fail(fmt::format("parse Customer Cell recovery advance: {}", secrets::peer_error(progress.error())));
  return progress;
}

Result<nlohmann::ordered_json> recover_hosted(const std::string& backup_id, const std::string& backup_root_key) {
  std::lock_guard lock(setup_lock());
  // One budget for the whole recovery, from its start.
  const runtime_pack::ScopedWaitBudget budget(kRecoverLimit);
  auto login = coordinator::signed_in("Sign in before recovering your Customer Cell");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, token] = *login;
  auto host = local_host_identity();
  if (!host) return fail(host.error());
  // The text form in which the key is sent to the local Cell and compared with the stored secrets.
  const std::string key_text = crypto::base64url(backup_root_key);
  auto loaded = load_state();
  if (!loaded) return fail(loaded.error());
  CellSetupState state;
  if (*loaded && (*loaded)->hostId != host->host_id)
    return fail("Customer Cell recovery belongs to another Host enrollment");
  // After a purge the Cell's secrets are gone: a "managed" record starts afresh, as a move does.
  if (!*loaded || (*loaded)->phase == "managed") {
    // Only discovery is counted here; the lambda's scope ends the counting before the secrets are
    // stored and run() begins.
    auto found = [&] {
      const runtime_pack::BudgetedWait counted;
      return discovery(base, token);
    }();
    if (!found) return fail(found.error());
    // The identity takes the caller's backup key instead of a new one, so that a later call with
    // the same key passes the comparison below.
    auto identity = generate_local_identity_with_backup(backup_root_key);
    if (!identity) return fail(identity.error());
    const auto& assignment = found->assignment;
    // Stored before the record, because run() and a resumed recovery both read the secrets by the
    // record's Cell id.
    if (auto stored = supervisor_port::current()->save_bootstrap_secrets(assignment.cell_id, identity->secrets);
        !stored)
      return fail(stored.error());
    state = CellSetupState{.schema = 1,
                           .phase = "recovery_prepared",
                           .hostId = host->host_id,
                           .sourceAssignment = assignment,
                           .cellPublicKey = identity->cell_public_key,
                           .migrationPublicKey = identity->migration_public_key,
                           .updatedAt = now()};
    if (auto saved = save_state(state); !saved) return fail(saved.error());
  } else {
    // An unfinished setup is resumed with its own identity, whether a recovery or a move began it,
    // provided the given key is the one it was set up with.
    state = std::move(**loaded);
    auto secrets = supervisor_port::current()->read_secrets(state.sourceAssignment.cell_id);
    if (!secrets) return fail(secrets.error());
    // The lengths must agree first, as CRYPTO_memcmp reads the same number of bytes from both. Its
    // running time does not depend on where they differ. A mismatch leaves the record untouched.
    if (secrets->backupRootKey.size() != key_text.size() ||
        CRYPTO_memcmp(secrets->backupRootKey.data(), key_text.data(), key_text.size()) != 0)
      return fail("This in-progress Cell setup uses another recovery code");
  }
  Recovery recovery{{base, token, *host, state}, backup_id, key_text};
  if (auto recovered = recovery.run(); !recovered) {
    // Recorded and returned as in a move: a failed save is ignored in favour of the recovery's own
    // error.
    state.error = recovered.error();
    (void)recovery.save();
    return fail(recovered.error());
  }
  auto status = current_status();
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace cell_setup
