// The download engine: catalog lookup, the locked and resumable partial file, hashing and
// signature checking in the pass that writes, and the retry loop.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <limits>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/runtimes/runtime_pack.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"

namespace runtime_pack {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRereadBlock = 1 << 20;
constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kIdleLimit = std::chrono::seconds(120);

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
    const std::uint64_t scaled =
        received > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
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
  const std::string& base;
  const std::string& token;
  const std::string& package;
  const std::optional<std::string>& release;
  const fs::path& folder;
  const std::string& key_line;
  Progress& progress;
};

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

// Streams the archive into the locked partial, feeding digest and verifier as it writes.
class Receiver {
 public:
  Receiver(int fd, const fs::path& partial, std::uint64_t kept, std::uint64_t total, bool resumed, Sha256& digest,
           minisign::StreamVerifier& verifier, const minisign::PublicKey& key, const minisign::Signature& signature,
           Progress& progress)
      : fd_(fd),
        partial_(partial),
        kept_(kept),
        received_(kept),
        total_(total),
        resumed_(resumed),
        digest_(digest),
        verifier_(verifier),
        key_(key),
        signature_(signature),
        progress_(progress) {}

  // Judges the answer before its first byte is written. False: `failure` says why.
  bool accept(const http::Response& head) {
    decided_ = true;
    if (head.status == 200) {
      if (kept_ > 0) {
        // The server ignored the range: start over in this attempt.
        if (::ftruncate(fd_, 0) != 0) {
          const int err = errno;
          remove_partial(partial_);
          failure = Failure{fmt::format("reset runtime-pack download: {}", files::error_text(err)), Kind::Final};
          return false;
        }
        kept_ = 0;
        received_ = 0;
        digest_ = Sha256();
        auto fresh = minisign::StreamVerifier::start(key_, signature_);
        if (!fresh) {
          failure = Failure{"initialize runtime-pack verification: " + fresh.error(), Kind::Final};
          return false;
        }
        verifier_ = std::move(*fresh);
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
    return true;
  }

  bool piece(const http::Response& head, std::string_view data) {
    if (!decided_ && !accept(head)) return false;
    if (data.size() > total_ - received_) {
      remove_partial(partial_);
      failure = Failure{"runtime-pack download exceeded its declared size", Kind::Integrity, resumed_};
      return false;
    }
    if (const int err = files::write_all(fd_, data); err != 0) {
      remove_partial(partial_);
      failure = Failure{fmt::format("write runtime-pack download: {}", files::error_text(err)), Kind::Final};
      return false;
    }
    digest_.update(data);
    verifier_.update(data);
    received_ += data.size();
    progress_.report(received_, total_);
    return true;
  }

  bool decided() const { return decided_; }
  std::uint64_t received() const { return received_; }

  std::optional<Failure> failure;

 private:
  int fd_;
  const fs::path& partial_;
  std::uint64_t kept_;
  std::uint64_t received_;
  std::uint64_t total_;
  bool resumed_;
  Sha256& digest_;
  minisign::StreamVerifier& verifier_;
  const minisign::PublicKey& key_;
  const minisign::Signature& signature_;
  Progress& progress_;
  bool decided_ = false;
};

http::Request download_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.time_limit = std::chrono::milliseconds(0);  // archives reach tens of gigabytes
  request.connect_limit = kConnectLimit;
  request.idle_limit = kIdleLimit;
  request.follow_redirects = true;
  return request;
}

Attempt attempt(const Job& job) {
  // 1. The catalog.
  http::Request catalog = download_request(catalog_url(job.base, job.package, job.release));
  catalog.headers.add("Authorization", "Bearer " + job.token);
  std::string body;
  bool answered = false;
  catalog.on_body = [&](const http::Response&, std::string_view piece) {
    answered = true;
    body.append(piece);
    return true;
  };
  auto reply = http::perform(catalog);
  if (!reply) {
    return failure((answered ? "read runtime-pack catalog: " : "reach runtime-pack catalog: ") + reply.error(),
                   Kind::Retryable);
  }
  if (reply->status == 401) return failure("the coordinator session expired; sign in again", Kind::Final);
  if (reply->status < 200 || reply->status > 299) {
    return failure(fmt::format("runtime-pack catalog returned {}", coordinator::status_text(reply->status)),
                   retryable_catalog_status(reply->status) ? Kind::Retryable : Kind::Final);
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
  Sha256 digest;
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return failure("initialize runtime-pack verification: " + verifier.error(), Kind::Final);

  // 9. Kept bytes are hashed again; the rest is asked for.
  if (kept > 0) {
    std::vector<char> buffer(kRereadBlock);
    std::uint64_t done = 0;
    while (done < kept) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRereadBlock, kept - done));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        remove_partial(partial);
        return failure(fmt::format("read runtime-pack download: {}", files::error_text(err)), Kind::Final);
      }
      if (n == 0) break;
      const std::string_view block(buffer.data(), static_cast<std::size_t>(n));
      digest.update(block);
      verifier->update(block);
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
    Receiver receiver(fd, partial, kept, total, resumed, digest, *verifier, *key, *signature, job.progress);
    http::Request request = download_request(entry->url);
    if (kept > 0) request.headers.add("Range", fmt::format("bytes={}-", kept));
    request.on_body = [&](const http::Response& head, std::string_view piece) { return receiver.piece(head, piece); };
    auto answer = http::perform(request);
    if (receiver.failure) {
      const Failure& f = *receiver.failure;
      return failure(f.message, f.kind, f.resumed);
    }
    if (!answer) {
      if (!receiver.decided()) return failure("download runtime pack: " + answer.error(), Kind::Retryable);
      (void)::fsync(fd);  // what arrived is kept for the next try
      return failure("read runtime-pack download: " + answer.error(), Kind::Retryable);
    }
    // An answer without body bytes is judged here.
    if (!receiver.decided() && !receiver.accept(*answer)) {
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
  if (digest.hex() != entry->archive_sha256) {
    remove_partial(partial);
    return failure("runtime-pack download checksum mismatch", Kind::Integrity, resumed);
  }
  if (auto verified = verifier->finish(); !verified) {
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

DownloadedPack::DownloadedPack(std::optional<std::uint64_t> sequence_, fs::path path, nlohmann::json package_)
    : sequence(sequence_), package(std::move(package_)), path_(path), staged_(std::move(path)) {}

Result<DownloadedPack> download_with_retries(const std::string& base, const std::string& token,
                                             const std::string& package, const std::optional<std::string>& release,
                                             const fs::path& folder, const std::string& public_key_line,
                                             const ProgressCallback& progress_callback,
                                             const RetryNoteCallback& retry_note) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create runtime-pack download directory: {}", files::error_text(ec)));
  install_cleanup::sweep_home();

  Progress progress(progress_callback);
  const Job job{base, token, package, release, folder, public_key_line, progress};
  std::uint32_t number = 1;
  bool restarted = false;
  for (;;) {
    auto result = attempt(job);
    if (result) return std::move(*result);
    Failure& f = result.error();
    switch (f.kind) {
      case Kind::Retryable:
        if (number >= kAttempts) return fail(f.message + std::string(kInterruptedSuffix));
        {
          const auto wait = kRetryWaits[number - 1];
          ++number;
          if (retry_note) retry_note(number, kAttempts, kept_partial_bytes(folder, package));
          clocks::current().sleep_for(wait);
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
                               {});
}

Result<DownloadedPack> download_latest_with_progress(const std::string& base, const std::string& token,
                                                     const std::string& package, const fs::path& folder,
                                                     ProgressCallback progress) {
  return download_with_retries(base, token, package, std::nullopt, folder, build_constants::runtime_pack_public_key(),
                               progress, {});
}

Result<DownloadedPack> download_latest_with_events(const std::string& base, const std::string& token,
                                                   const std::string& package, const fs::path& folder,
                                                   ProgressCallback progress, RetryNoteCallback retry_note) {
  return download_with_retries(base, token, package, std::nullopt, folder, build_constants::runtime_pack_public_key(),
                               progress, retry_note);
}

}  // namespace runtime_pack
