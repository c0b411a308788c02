// The download engine: catalog lookup, the locked and resumable partial file, hashing and
// signature checking in the pass that writes, and the retry loop.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/runtimes/runtime_pack.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"

namespace runtime_pack {
namespace {

namespace fs = std::filesystem;

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kIdleLimit = std::chrono::seconds(120);

// The budget the downloads of this thread draw from.
thread_local ScopedWaitBudget* tl_budget = nullptr;

// Counts what the enclosed wait on the coordinator took against the budget.
class Spending {
 public:
  explicit Spending(ScopedWaitBudget& budget) : budget_(budget), started_(clocks::current().steady_now()) {}
  ~Spending() { budget_.left -= clocks::current().steady_now() - started_; }
  Spending(const Spending&) = delete;
  Spending& operator=(const Spending&) = delete;

 private:
  ScopedWaitBudget& budget_;
  std::chrono::steady_clock::time_point started_;
};

// What the retry loop does with a failed attempt.
enum class Kind { Retryable, Final, Integrity };

struct Failure {
  std::string message;
  Kind kind = Kind::Final;
  bool resumed = false;  // Integrity only: the attempt had started from kept bytes
};

using Attempt = std::expected<DownloadedPack, Failure>;

std::unexpected<Failure> failure(std::string message, Kind kind, bool resumed = false) {
  return std::unexpected(Failure{std::move(message), kind, resumed});
}

// Progress reports go out only when the whole percentage changes, or after the memory was cleared.
class Progress {
 public:
  explicit Progress(const ProgressCallback& callback) : callback_(callback) {}
  void clear() { last_percent_.reset(); }
  void report(std::uint64_t received, std::uint64_t total) {
    if (!callback_) return;
    const std::uint64_t scaled = received > std::numeric_limits<std::uint64_t>::max() / 100
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : received * 100;
    const std::uint64_t percent = scaled / (total == 0 ? 1 : total);
    if (last_percent_ && *last_percent_ == percent) return;
    last_percent_ = percent;
    callback_(received, total);
  }

 private:
  const ProgressCallback& callback_;
  std::optional<std::uint64_t> last_percent_;
};

struct Job {
  ScopedWaitBudget& budget;
  const std::string& base;
  const std::string& token;
  const std::string& package;
  const std::optional<std::string>& release;
  const fs::path& folder;
  const std::string& key_line;
  Progress& progress;
  const Abandoned& abandoned;
};

// A refused redirect to plain HTTP ends the same way on every attempt.
Kind retry_kind(http::CallFailure::Kind kind) {
  return kind == http::CallFailure::Kind::RedirectToPlainHttp ? Kind::Final : Kind::Retryable;
}

bool retryable_catalog_status(int status) { return status >= 500 || status == 408 || status == 429; }
bool retryable_archive_status(int status) { return status >= 500 || status == 403 || status == 408 || status == 429; }

// Visible ASCII and tab only: what a header value may hold to be read as text.
bool plain_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void remove_partial(const fs::path& path) { (void)::unlink(path.c_str()); }

// What happens to the archive's bytes, in the thread that receives them and in arrival order: each
// piece is fed to SHA-256 and to the signature verifier while it is still in the processor's
// cache, and gathered into one block that is written to the partial whenever it is full. Nothing
// crosses to another processor, so each byte is brought in once, by the receiving, and then used
// where it is; the file is never read back. Memory stays flat whatever the archive's size.
class Sink {
 public:
  static constexpr std::size_t kBlock = 256 << 10;
  static_assert(kBlock <= 1 << 20, "kept bytes are read back one block at a time, at most 1 MiB");
  // Writeback of the partial is started every this many bytes, so that the flush at the end only
  // waits for the tail rather than for the whole archive.
  static constexpr std::uint64_t kWritebackStretch = 16 << 20;

  Sink(int fd, minisign::StreamVerifier verifier)
      : fd_(fd), verifier_(std::move(verifier)), block_(std::make_unique_for_overwrite<char[]>(kBlock)) {}

  // Bytes already in the file (a resumed start): digests only.
  void kept(std::string_view piece) { digest(piece); }
  // Received bytes: digested now, written once the block is full. False after a write failed
  // (`write_error` says why); nothing later is written then.
  bool take(std::string_view piece) {
    digest(piece);
    while (!piece.empty() && write_error_ == 0) {
      const std::size_t n = std::min(piece.size(), kBlock - filled_);
      std::memcpy(block_.get() + filled_, piece.data(), n);
      filled_ += n;
      piece.remove_prefix(n);
      if (filled_ == kBlock) write_block();
    }
    return write_error_ == 0;
  }
  // Writes what is gathered: 0, or the error of the first write that failed.
  int settle_writes() {
    if (filled_ > 0 && write_error_ == 0) write_block();
    return write_error_;
  }
  int write_error() const { return write_error_; }

  // Blocks to write go to the file's current position, which starts at `offset`.
  void writes_start_at(std::uint64_t offset) { written_ = synced_ = offset; }
  // Starts both digests afresh (the server sent the whole archive after all).
  void restart(minisign::StreamVerifier verifier) {
    digest_ = crypto::Sha256Stream();
    verifier_ = std::move(verifier);
  }
  // The SHA-256 in hex, and the signature's verdict.
  std::pair<std::string, Status> finish() {
    std::string hex = digest_.finish_hex();
    return {std::move(hex), verifier_.finish()};
  }

 private:
  void digest(std::string_view piece) {
    digest_.update(piece);
    verifier_.update(piece);
  }
  void write_block() {
    if (const int err = files::write_all(fd_, {block_.get(), filled_}); err != 0) {
      write_error_ = err;
      return;
    }
    written_ += filled_;
    filled_ = 0;
    if (written_ - synced_ >= kWritebackStretch) {
      (void)::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                              SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
  }

  int fd_;
  crypto::Sha256Stream digest_;
  minisign::StreamVerifier verifier_;
  std::unique_ptr<char[]> block_;
  std::size_t filled_ = 0;
  int write_error_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t synced_ = 0;
};

// Streams the archive into the locked partial through the sink, piece by piece as libcurl hands
// them over.
class Receiver {
 public:
  Receiver(int fd, const fs::path& partial, std::uint64_t kept, std::uint64_t total, bool resumed, Sink& blocks,
           const minisign::PublicKey& key, const minisign::Signature& signature, Progress& progress)
      : fd_(fd),
        partial_(partial),
        kept_(kept),
        received_(kept),
        total_(total),
        resumed_(resumed),
        blocks_(blocks),
        key_(key),
        signature_(signature),
        progress_(progress) {}

  // Judges the answer before its first byte is written. False: `failure` says why.
  bool accept(const http::Response& head) {
    decided_ = true;
    if (head.status == 200) {
      if (kept_ > 0) {
        // The server ignored the range: start over in this attempt.
        auto fresh = minisign::StreamVerifier::start(key_, signature_);
        if (!fresh) {
          failure = Failure{"initialize runtime-pack verification: " + fresh.error(), Kind::Final};
          return false;
        }
        blocks_.restart(std::move(*fresh));
        if (::ftruncate(fd_, 0) != 0) {
          const int err = errno;
          remove_partial(partial_);
          failure = Failure{fmt::format("reset runtime-pack download: {}", files::error_text(err)), Kind::Final};
          return false;
        }
        kept_ = 0;
        received_ = 0;
        progress_.clear();
        progress_.report(0, total_);
      }
    } else if (head.status == 206 && kept_ > 0) {
      const auto range = head.headers.get("Content-Range");
      const std::string expected = fmt::format("bytes {}-{}/{}", kept_, total_ - 1, total_);
      if (!range || !plain_text(*range) || *range != expected) {
        remove_partial(partial_);
        const std::string shown = range && plain_text(*range) ? *range : "";
        failure = Failure{fmt::format("the server resumed at an unexpected position ({})", shown), Kind::Retryable};
        return false;
      }
    } else if (head.status == 416) {
      remove_partial(partial_);
      failure = Failure{"the server refused to resume this download", Kind::Retryable};
      return false;
    } else {
      failure = Failure{fmt::format("runtime-pack download returned {}", coordinator::status_text(head.status)),
                        retryable_archive_status(head.status) ? Kind::Retryable : Kind::Final};
      return false;
    }
    if (::lseek(fd_, static_cast<off_t>(kept_), SEEK_SET) < 0) {
      const int err = errno;
      remove_partial(partial_);
      failure = Failure{fmt::format("write runtime-pack download: {}", files::error_text(err)), Kind::Final};
      return false;
    }
    blocks_.writes_start_at(kept_);
    return true;
  }

  bool piece(const http::Response& head, std::string_view data) {
    if (!decided_ && !accept(head)) return false;
    if (data.size() > total_ - received_) {
      remove_partial(partial_);
      failure = Failure{"runtime-pack download exceeded its declared size", Kind::Integrity, resumed_};
      return false;
    }
    received_ += data.size();
    if (!blocks_.take(data)) return written(blocks_.write_error());
    progress_.report(received_, total_);
    return true;
  }

  // Writes what was gathered. False: `failure` says why.
  bool flush() { return written(blocks_.settle_writes()); }

  bool decided() const { return decided_; }
  std::uint64_t received() const { return received_; }

  std::optional<Failure> failure;

 private:
  bool written(int write_error) {
    if (write_error == 0) return true;
    remove_partial(partial_);
    failure = Failure{fmt::format("write runtime-pack download: {}", files::error_text(write_error)), Kind::Final};
    return false;
  }

  int fd_;
  const fs::path& partial_;
  std::uint64_t kept_;
  std::uint64_t received_;
  std::uint64_t total_;
  bool resumed_;
  Sink& blocks_;
  const minisign::PublicKey& key_;
  const minisign::Signature& signature_;
  Progress& progress_;
  bool decided_ = false;
};

http::Request download_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.time_limit = std::chrono::milliseconds(0);  // tens of gigabytes: kArchiveAttemptLimit bounds it
  request.connect_limit = kConnectLimit;
  request.idle_limit = kIdleLimit;
  request.follow_redirects = true;
  return request;
}

Attempt attempt(const Job& job) {
  // 1. The catalog.
  std::string body;
  bool answered = false, too_large = false;
  coordinator::CatalogRead read{.connect_limit = kConnectLimit, .cancelled = job.abandoned};
  // Read here rather than into the reply, to tell a catalog that never came from one cut short;
  // held to the same limit as any reply body.
  read.on_body = [&](const http::Response&, std::string_view piece) {
    answered = true;
    too_large = piece.size() > http::kDefaultBodyLimit - body.size();
    if (!too_large) body.append(piece);
    return !too_large;
  };
  auto reply = [&] {
    const BudgetedWait within_budget;  // draws from job.budget, the one in force
    return coordinator::runtime_pack_catalog(catalog_url(job.base, job.package, job.release), job.token, read);
  }();
  if (too_large) {
    return failure(
        fmt::format("read runtime-pack catalog: the response body is larger than {} bytes", http::kDefaultBodyLimit),
        Kind::Retryable);
  }
  if (!reply) {
    const auto& refusal = reply.error();
    if (refusal.status == 0) {
      return failure((answered ? "read runtime-pack catalog: " : "reach runtime-pack catalog: ") + refusal.message,
                     retry_kind(refusal.transport));
    }
    if (refusal.status == 401) return failure(refusal.message, Kind::Final);
    return failure(fmt::format("runtime-pack catalog returned {}", coordinator::status_text(refusal.status)),
                   retryable_catalog_status(refusal.status) ? Kind::Retryable : Kind::Final);
  }
  const std::string text = text::utf8_lossy(body);

  // 2-4. The entry, its signature, the key and the size limit.
  auto entry = job.release ? select_platform(text, job.base, job.package, *job.release)
                           : select_latest_platform(text, job.base, job.package);
  if (!entry) return failure(entry.error(), Kind::Final);
  auto signature = decode_runtime_signature(entry->signature);
  if (!signature) return failure(signature.error(), Kind::Final);
  auto key = minisign::decode_public_key(job.key_line);
  if (!key) return failure("load runtime-pack public key: " + key.error(), Kind::Final);
  const std::uint64_t total = entry->archive_bytes;
  if (total > max_archive_bytes(job.package))
    return failure("runtime-pack catalog metadata is incomplete or unsafe", Kind::Final);

  // 5-6. Other releases' partials go (unless a download holds them); this one is locked.
  const fs::path partial = partial_path(job.folder, job.package, entry->archive_sha256);
  discard_partials_where(job.folder, job.package, partial, std::nullopt);
  auto locked = lock_partial(partial);
  if (!locked) return failure(locked.error(), Kind::Final);
  const int fd = locked->get();

  // 7. What is kept.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    remove_partial(partial);
    return failure(fmt::format("inspect runtime-pack download: {}", files::error_text(err)), Kind::Final);
  }
  std::uint64_t kept = static_cast<std::uint64_t>(st.st_size);
  if (total < kept) {
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      remove_partial(partial);
      return failure(fmt::format("reset runtime-pack download: {}", files::error_text(err)), Kind::Final);
    }
    kept = 0;
  }
  const bool resumed = kept > 0;

  // 8. Digest and verifier.
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return failure("initialize runtime-pack verification: " + verifier.error(), Kind::Final);
  Sink blocks(fd, std::move(*verifier));

  // 9. Kept bytes are hashed again; the rest is asked for.
  if (kept > 0) {
    const auto block = std::make_unique_for_overwrite<char[]>(Sink::kBlock);
    std::uint64_t done = 0;
    while (done < kept) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(Sink::kBlock, kept - done));
      const ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        remove_partial(partial);
        return failure(fmt::format("read runtime-pack download: {}", files::error_text(err)), Kind::Final);
      }
      if (n == 0) break;
      blocks.kept({block.get(), static_cast<std::size_t>(n)});
      done += static_cast<std::uint64_t>(n);
    }
    if (done < kept) {
      remove_partial(partial);
      return failure("the partial download changed while resuming", Kind::Retryable);
    }
  }

  // 10. Always reported, whatever was reported before.
  job.progress.clear();
  job.progress.report(kept, total);

  // 11-14. The archive request.
  if (kept < total) {
    Receiver receiver(fd, partial, kept, total, resumed, blocks, *key, *signature, job.progress);
    http::Request request = download_request(entry->url);
    if (kept > 0) request.headers.add("Range", fmt::format("bytes={}-", kept));
    // The answer is judged as soon as its status and headers are in: an error status whose body
    // never comes must not wait for the idle limit, nor be retried as a stall.
    request.on_head = [&](const http::Response& head) { return receiver.accept(head); };
    request.on_body = [&](const http::Response& head, std::string_view piece) { return receiver.piece(head, piece); };
    // A caller who gives up ends even a stalled transfer at once.
    request.cancelled = job.abandoned;
    // The archive is bound by its own limits, not by the wait budget.
    auto answer = [&] {
      const http::ScopedDeadline attempt_limit(kArchiveAttemptLimit);
      return http::call(request);
    }();
    if (receiver.failure) {
      const Failure& f = *receiver.failure;
      return failure(f.message, f.kind, f.resumed);
    }
    if (!answer) {
      if (!receiver.decided())
        return failure("download runtime pack: " + answer.error().message, retry_kind(answer.error().kind));
      // What arrived is kept for the next try.
      if (!receiver.flush()) {
        const Failure& f = *receiver.failure;
        return failure(f.message, f.kind, f.resumed);
      }
      (void)::fsync(fd);
      return failure("read runtime-pack download: " + answer.error().message, Kind::Retryable);
    }
    // An answer without body bytes is judged here.
    if (!receiver.decided() && !receiver.accept(*answer)) {
      const Failure& f = *receiver.failure;
      return failure(f.message, f.kind, f.resumed);
    }
    if (!receiver.flush()) {
      const Failure& f = *receiver.failure;
      return failure(f.message, f.kind, f.resumed);
    }
    if (::fsync(fd) != 0) {
      const int err = errno;
      remove_partial(partial);
      return failure(fmt::format("flush runtime-pack download: {}", files::error_text(err)), Kind::Final);
    }
    if (receiver.received() != total) {
      return failure(fmt::format("runtime-pack download stopped at {} of {} bytes", receiver.received(), total),
                     Kind::Retryable);
    }
  }

  // 15-16. Digest, then signature.
  auto [sha256, verified] = blocks.finish();
  if (sha256 != entry->archive_sha256) {
    remove_partial(partial);
    return failure("runtime-pack download checksum mismatch", Kind::Integrity, resumed);
  }
  if (!verified) {
    remove_partial(partial);
    return failure("runtime-pack signature verification failed: " + verified.error(), Kind::Integrity, resumed);
  }

  // 17. Staged while still locked, so no sweep can take it between the check and the rename.
  const fs::path staged = download_path(job.folder, job.package);
  if (::rename(partial.c_str(), staged.c_str()) != 0) {
    const int err = errno;
    remove_partial(partial);
    return failure(fmt::format("finish runtime-pack download: {}", files::error_text(err)), Kind::Final);
  }
  locked->reset();
  return DownloadedPack(manifest_sequence(text), staged, std::move(entry->package));
}

}  // namespace

ScopedWaitBudget::ScopedWaitBudget(std::chrono::milliseconds total_) : total(total_), left(total_) {
  if (tl_budget != nullptr) return;
  tl_budget = this;
  installed_ = true;
}

ScopedWaitBudget::~ScopedWaitBudget() {
  if (installed_) tl_budget = nullptr;
}

BudgetedWait::BudgetedWait() : budget_(tl_budget), started_(clocks::current().steady_now()) {
  if (budget_ == nullptr) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_->left);
  within_budget_.emplace(http::Deadline{started_ + std::max(left, std::chrono::milliseconds(0)), budget_->total});
}

BudgetedWait::~BudgetedWait() {
  within_budget_.reset();
  if (budget_ != nullptr) budget_->left -= clocks::current().steady_now() - started_;
}

DownloadedPack::DownloadedPack(std::optional<std::uint64_t> sequence_, fs::path path, nlohmann::json package_)
    : sequence(sequence_), package(std::move(package_)), path_(path), staged_(std::move(path)) {}

Result<DownloadedPack> download_with_retries(const std::string& base, const std::string& token,
                                             const std::string& package, const std::optional<std::string>& release,
                                             const fs::path& folder, const std::string& public_key_line,
                                             const ProgressCallback& progress_callback,
                                             const RetryNoteCallback& retry_note, const Abandoned& abandoned) {
  std::error_code ec;
  files::create_private_directories(folder, ec);
  if (ec) return fail(fmt::format("create runtime-pack download directory: {}", files::error_text(ec)));
  install_cleanup::sweep_home();

  ScopedWaitBudget own;  // in force only when no command set one
  ScopedWaitBudget& budget = *tl_budget;
  Progress progress(progress_callback);
  const Job job{budget, base, token, package, release, folder, public_key_line, progress, abandoned};
  std::uint32_t number = 1;
  bool restarted = false;
  for (;;) {
    auto result = attempt(job);
    if (result) return std::move(*result);
    if (abandoned && abandoned()) return fail(std::string(kAbandoned));
    Failure& f = result.error();
    switch (f.kind) {
      case Kind::Retryable:
        // A wait that would use up the budget would only lead to an attempt without time.
        if (number >= kAttempts || budget.left <= kRetryWaits[number - 1])
          return fail(f.message + std::string(kInterruptedSuffix));
        {
          const auto wait = kRetryWaits[number - 1];
          const Spending spent(budget);
          ++number;
          if (retry_note) retry_note(number, kAttempts, kept_partial_bytes(folder, package));
          if (!abandoned) {
            clocks::current().sleep_for(wait);
          } else {
            // Short steps, so that a caller who gave up is not kept waiting for the whole pause.
            for (auto left = std::chrono::nanoseconds(wait); left.count() > 0; left -= kAbandonPoll) {
              if (abandoned()) return fail(std::string(kAbandoned));
              clocks::current().sleep_for(std::min<std::chrono::nanoseconds>(left, kAbandonPoll));
            }
          }
        }
        break;
      case Kind::Integrity:
        // A resumed file may hold bytes of another build: one fresh start from byte 0.
        if (f.resumed && !restarted) {
          restarted = true;
          break;
        }
        return fail(std::move(f.message));
      case Kind::Final: return fail(std::move(f.message));
    }
  }
}

Result<DownloadedPack> download(const std::string& base, const std::string& token, const std::string& package,
                                const std::optional<std::string>& release, const fs::path& folder) {
  return download_with_retries(base, token, package, release, folder, build_constants::runtime_pack_public_key(), {},
                               {}, {});
}

Result<DownloadedPack> download_latest_with_progress(const std::string& base, const std::string& token,
                                                     const std::string& package, const fs::path& folder,
                                                     ProgressCallback progress, Abandoned abandoned) {
  return download_with_retries(base, token, package, std::nullopt, folder, build_constants::runtime_pack_public_key(),
                               progress, {}, abandoned);
}

Result<DownloadedPack> download_latest_with_events(const std::string& base, const std::string& token,
                                                   const std::string& package, const fs::path& folder,
                                                   ProgressCallback progress, RetryNoteCallback retry_note) {
  return download_with_retries(base, token, package, std::nullopt, folder, build_constants::runtime_pack_public_key(),
                               progress, retry_note, {});
}

}  // namespace runtime_pack
