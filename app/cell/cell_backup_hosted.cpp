// Hosted backups: export from the local Cell, staged privately, uploaded where the coordinator
// says, verified, recorded; and the list of verified backups.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup_internal.h"
#include "app/cell/supervisor_port.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "app/runtimes/runtime_pack.h"
#include "common/crypto.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_backup {
namespace {

using http::is_success;
using nlohmann::json;

using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;

// The coordinator's backup records. Their errors never named the key; members are read in the
// order below, which is not the order a descriptor is written in.
constexpr auto kDescriptor = json_fields::bare(json_fields::record<HostedBackupDescriptor>(
    "HostedBackupDescriptor", Form::object, Field{"backupId", &HostedBackupDescriptor::backupId},
    Field{"cellId", &HostedBackupDescriptor::cellId}, Field{"state", &HostedBackupDescriptor::state},
    Field{"ciphertextDigest", &HostedBackupDescriptor::ciphertextDigest},
    Field{"generation", &HostedBackupDescriptor::generation}, Field{"sizeBytes", &HostedBackupDescriptor::sizeBytes},
    Field{"createdAt", &HostedBackupDescriptor::createdAt},
    Field{"verifiedAt", &HostedBackupDescriptor::verifiedAt, Absent::kept}));

// Each entry is read whole before the next, so the first faulty entry gives the error.
struct BackupList {
  // Kept as raw JSON so that verified_backups_from_text can check that it is an array and read the
  // entries one by one.
  json backups;
};
constexpr auto kList = json_fields::bare(
    json_fields::record<BackupList>("HostedBackupList", Form::object, Field{"backups", &BackupList::backups}));

constexpr auto kPrepared = json_fields::bare(
    json_fields::record<PreparedBackup>("PreparedBackup", Form::object, Field{"backupId", &PreparedBackup::backupId},
                                        Field{"uploadUrl", &PreparedBackup::uploadUrl},
                                        Field{"uploadHeaders", &PreparedBackup::uploadHeaders, Absent::kept}));

// The table checks the members' presence and types; the two times are raw JSON there, so their
// kind is checked here, createdAt first.
Result<HostedBackupDescriptor> descriptor_from(const json& v) {
  auto d = json_fields::read(v, kDescriptor);
  if (!d) return d;
  // The coordinator's times are any numbers; they are kept as it wrote them.
  if (!d->createdAt.is_number()) return fail(json_text::type_error(d->createdAt, "f64"));
  // Null is allowed here because a listed backup need not be verified yet.
  if (!d->verifiedAt.is_null() && !d->verifiedAt.is_number()) return fail(json_text::type_error(d->verifiedAt, "f64"));
  return d;
}

// The staged ciphertext: created new and private, removed whatever happens.
class StagedFile {
 public:
  // Takes over both the descriptor and the duty to remove the file, so the path must name a file
  // that this run created.
  StagedFile(std::filesystem::path path, fd::Owned fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Runs on success as well as on every early return. If the descriptor is still open, the name
  // goes first and the member closes the file afterwards.
  ~StagedFile() { ::unlink(path_.c_str()); }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Ends writing but keeps the file: upload opens it again by its path.
  void close() { fd_.reset(); }

 private:
  std::filesystem::path path_;
  fd::Owned fd_;
};

// Size and digest of the bytes as they were streamed to disk. The same pair goes into the
// preparation, the upload length, the completion and the saved status, so they all describe one
// ciphertext.
struct Exported {
  std::uint64_t size = 0;
  std::string digest;
};

// Streams the reply straight to the staged file, hashing and counting on the way, so the backup is
// never held whole in memory here. On success the file is synced and closed, and only its path is
// still of use.
Result<Exported> export_into(StagedFile& staged, const supervisor_port::LocalManagement& management,
                             const std::string& key) {
  http::Request request;
  request.method = "POST";
  request.url =
      fmt::format("http://{}:{}/v1/cell/management/backups/export", management.bind_host, management.bind_port);
  request.headers.add("Authorization", "Bearer " + management.management_token);
  request.headers.add("Content-Type", "application/json");
  request.body = json_text::to_compact(json{{"backup_key", crypto::base64url(key)}});

  crypto::Sha256Stream hash;
  std::uint64_t size = 0;
  std::string sink_error;
  // Only a success reply is written to the file; an error page is left for the status check.
  request.on_body = [&](const http::Response& head, std::string_view piece) {
    // Returning true lets an error reply run to its end, so that its status can be reported below;
    // returning false stops the transfer.
    if (!is_success(head.status) || piece.empty()) return true;
    // Unsigned addition wraps, so a sum below the old size means overflow: with 10 left before the
    // maximum, a piece of 20 bytes would bring size to 9.
    if (size + piece.size() < size) {
      sink_error = "encrypted Cell backup is too large";
      return false;
    }
    // Counted before the write, so a size above zero means that a success body had begun; the
    // error wording below depends on that.
    size += piece.size();
    hash.update(piece);
    if (const int err = files::write_all(staged.fd(), piece); err != 0) {
      sink_error = fmt::format("write encrypted Cell backup: {}", files::error_text(err));
      return false;
    }
    return true;
  };
  auto reply = supervisor_port::current()->management_send(request);
  // Looked at before the reply, because a transfer stopped by the callback may also come back as a
  // failed one, and the callback knows the real cause.
  if (!sink_error.empty()) return fail(sink_error);
  if (!reply) {
    // A transfer that began and then broke is a broken stream, not a refused request.
    if (size > 0) return fail(fmt::format("read encrypted Cell backup stream: {}", reply.error()));
    return fail(fmt::format("export encrypted Cell backup: {}", reply.error()));
  }
  if (!is_success(reply->status))
    return fail(fmt::format("Cell backup export returned {}", coordinator::status_text(reply->status)));
  // Must come before close, since it needs the descriptor; it also brings out write errors that
  // the system had put off.
  if (::fsync(staged.fd()) != 0) return fail(fmt::format("sync encrypted Cell backup: {}", files::error_text(errno)));
  staged.close();
  // A success reply without a body would otherwise be uploaded and recorded as a backup of zero
  // bytes.
  if (size == 0) return fail("Cell returned an empty encrypted backup");
  return Exported{size, "sha256:" + hash.finish_hex()};
}

Status check_upload_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // The flag lets the parser take schemes this libcurl does not support, so that such a URL is
  // refused below for not being HTTPS rather than as malformed.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("Hosted Cell backup returned an invalid upload URL");
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return fail("Hosted Cell backup returned an invalid upload URL");
  // The comparison is finished before curl_free, because scheme points into memory that libcurl
  // allocated and the caller must release.
  const bool https = text::ascii_lower(scheme) == "https";
  curl_free(scheme);
  if (!https) return fail("Hosted Cell backup upload must use HTTPS");
  return {};
}

// Sends the staged file with a single PUT. The URL and the headers are checked before the file is
// opened or anything is sent.
Status upload(const std::filesystem::path& staged, const Exported& exported, const PreparedBackup& prepared) {
  if (auto checked = check_upload_url(prepared.uploadUrl); !checked) return checked;
  http::Request request;
  request.method = "PUT";
  request.url = prepared.uploadUrl;
  // A large backup may take its time on a slow line; a stalled one must still end.
  request.time_limit = std::chrono::milliseconds(0);
  request.connect_limit = kUploadConnectLimit;
  request.idle_limit = kUploadIdleLimit;
  for (const auto& [name, value] : prepared.uploadHeaders) {  // a map: ascending name order
    // Header names are case-insensitive in HTTP, so the check uses lower case while the name is
    // sent as given. One name outside these two refuses the whole upload.
    const auto lower = text::ascii_lower(name);
    if (lower != "content-type" && lower != "x-goog-meta-vantor-sha256")
      return fail("Hosted Cell backup returned an unsupported upload header");
    request.headers.add(name, value);
  }
  // A fresh descriptor starts reading at offset 0. O_NOFOLLOW makes the open fail if the name has
  // become a symbolic link.
  fd::Owned file(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail(fmt::format("open staged Cell backup: {}", files::error_text(errno)));
  // The length announced is the count taken during the export, the same one the coordinator was
  // told.
  request.body_size = exported.size;
  // Captures only the descriptor's number, so file must stay open until perform returns; as a
  // local of this function it does.
  request.body_source = [fd = file.get()](char* buffer, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, std::min<std::size_t>(size, 4096));
      // Zero is passed on as the end of the file. A read broken off by a signal (EINTR) is tried
      // again instead of failing the upload.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(files::error_text(errno));
    }
  };
  auto reply = http::perform(request);
  if (!reply) return fail(fmt::format("upload encrypted Cell backup: {}", reply.error()));
  if (!is_success(reply->status))
    return fail(fmt::format("Encrypted Cell backup upload returned {}", coordinator::status_text(reply->status)));
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const HostedBackupDescriptor& d) {
  return {{"backupId", d.backupId},   {"cellId", d.cellId},        {"generation", d.generation},
          {"state", d.state},         {"sizeBytes", d.sizeBytes},  {"ciphertextDigest", d.ciphertextDigest},
          {"createdAt", d.createdAt}, {"verifiedAt", d.verifiedAt}};
}

// One faulty entry fails the whole list, even if its state would have left it out. Entries with
// the states verified, pending, verified give two results, the first and the third.
Result<std::vector<HostedBackupDescriptor>> verified_backups_from_text(std::string_view text) {
  auto list = json_fields::parse(text, kList);
  if (!list) return fail(std::move(list.error()));
  const json& backups = list->backups;
  if (!backups.is_array()) return fail(json_text::type_error(backups, "a sequence"));
  std::vector<HostedBackupDescriptor> out;
  for (const auto& entry : backups) {
    auto d = descriptor_from(entry);
    if (!d) return fail(d.error());
    if (d->state == "verified") out.push_back(std::move(*d));
  }
  return out;
}

Result<PreparedBackup> prepared_backup_from_text(std::string_view text) { return json_fields::parse(text, kPrepared); }

// Runs export, preparation, upload, completion and saving in that order, each using the results of
// the ones before. The lock is held throughout, so a second backup in this process waits for the
// first to end.
Result<HostedBackupStatus> create_hosted() {
  std::lock_guard lock(backup_lock());
  // One budget from the start: the export and the coordinator's calls draw from it; the upload,
  // as a download, ends by its own limits while it stalls.
  const runtime_pack::ScopedWaitBudget budget(kCreateHostedLimit);
  auto management = supervisor_port::current()->local_management();
  if (!management) return fail(management.error());
  // Asked before the key is fetched, because fetching makes a key when there is none; a signed-out
  // user therefore fails without that effect.
  auto login = coordinator::signed_in("Sign in before creating a hosted Cell backup");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, token] = *login;
  auto key = recovery_key_bytes(management->cell_id);
  if (!key) return fail(key.error());
  auto folder = backup_root();
  if (!folder) return fail(folder.error());
  // The process id keeps two running programs apart, and the lock keeps runs within one program
  // apart. Process 512 at second 1700000000 stages ".backup-512-1700000000.ciphertext".
  const auto path = *folder / fmt::format(".backup-{}-{}.ciphertext", ::getpid(), now());
  auto created = files::create_exclusive(path);
  if (!created) return fail(fmt::format("stage encrypted Cell backup: {}", files::error_text(created.error())));
  // Declared after lock, so it is destroyed first: the staged file is gone before another backup
  // can begin.
  StagedFile staged(path, std::move(*created));

  // The lambda is called at once and exists to bound the life of counted, which ends with the
  // export. The upload further down stays outside any such scope.
  auto exported = [&] {
    const runtime_pack::BudgetedWait counted;
    return export_into(staged, *management, *key);
  }();
  if (!exported) return fail(exported.error());

  // The coordinator learns the digest and size before it gives an upload place, and the completion
  // repeats them.
  auto prepare = [&] {
    const runtime_pack::BudgetedWait counted;
    return coordinator::prepare_cell_backup(base, token,
                                            json{{"cell_id", management->cell_id},
                                                 {"generation", management->generation},
                                                 {"ciphertext_digest", exported->digest},
                                                 {"size_bytes", exported->size}});
  }();
  if (!prepare) return fail(std::move(prepare.error().message));
  auto prepared = prepared_backup_from_text(*prepare);
  if (!prepared)
    return fail(fmt::format("parse hosted Cell backup preparation: {}", secrets::peer_error(prepared.error())));

  if (auto sent = upload(staged.path(), *exported, *prepared); !sent) return fail(sent.error());

  // Reached only after the upload got a success status. The id is the one the preparation
  // returned.
  auto complete = [&] {
    const runtime_pack::BudgetedWait counted;
    return coordinator::complete_cell_backup(
        base, token, prepared->backupId, json{{"ciphertext_digest", exported->digest}, {"size_bytes", exported->size}});
  }();
  if (!complete) return fail(std::move(complete.error().message));

  // Built only once the coordinator has accepted the completion; until then a failure leaves the
  // earlier stored status as it was. verifiedAt is this machine's clock.
  HostedBackupStatus status{.configured = true,
                            .state = "verified",
                            .backupId = prepared->backupId,
                            .sizeBytes = exported->size,
                            .ciphertextDigest = exported->digest,
                            .verifiedAt = now()};
  // A record that cannot be saved fails the command, although the coordinator has completed the
  // backup by then.
  if (auto saved = save_status(status); !saved) return fail(saved.error());
  return status;
}

Result<nlohmann::ordered_json> recover_hosted(const std::string& backup_id, const std::string& recovery_code) {
  constexpr std::string_view kPrefix = "cellbackup_";
  // The prefix has 11 characters, so 43 in all leaves 32 for the id itself.
  if (backup_id.size() != 43 || !backup_id.starts_with(kPrefix))
    return fail("Hosted Cell recovery backup ID is invalid");
  // Decoded before the recovery starts, so a mistyped code fails without touching the Cell.
  auto key = decode_recovery_code(recovery_code);
  if (!key) return fail(key.error());
  return cell_setup::recover_hosted(backup_id, *key);
}

Result<std::vector<HostedBackupDescriptor>> list_hosted() {
  // Needs a name: an unnamed object would end on this line, and the deadline with it. It covers
  // both the sign-in and the list call.
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  auto login = coordinator::signed_in("Sign in before listing Cell recovery backups");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, token] = *login;
  auto reply = coordinator::cell_backups(base, token);
  if (!reply) return fail(std::move(reply.error().message));
  auto backups = verified_backups_from_text(*reply);
  // The reader's words quote the reply, which the coordinator may have filled with our secrets.
  if (!backups) return fail(fmt::format("parse hosted Cell backup list: {}", secrets::peer_error(backups.error())));
  return backups;
}

}  // namespace cell_backup
