// The download engine: catalog lookup, the locked and resumable partial file, hashing and
// signature checking in the pass that writes, and the retry loop.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <expected>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/foundation/install_cleanup.h"
#include "app/runtimes/runtime_pack.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"
#include "common/thread.h"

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
  const Abandoned& abandoned;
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

// What happens to each block of the archive once it has arrived: it is written to the partial,
// fed to SHA-256 and fed to the signature verifier, each on a thread of its own and in arrival
// order, so that receiving never waits for the disk or the digests. Every byte is still hashed in
// the pass that writes it; the file is never read back. At most kQueuedBlocks blocks wait, so
// memory stays flat whatever the archive's size; their buffers are used again (fresh ones would
// cost a page fault per page of every block).
class BlockPipeline {
 public:
  static constexpr std::size_t kQueuedBlocks = 4;
  static constexpr std::size_t kBlock = 1 << 20;
  // Writeback of the partial is started every this many bytes, so that the flush at the end only
  // waits for the tail rather than for the whole archive.
  static constexpr std::uint64_t kWritebackStretch = 16 << 20;

  BlockPipeline(int fd, minisign::StreamVerifier verifier) : fd_(fd), verifier_(std::move(verifier)) {
    lanes_[0].feed = [this](const Block& b) { digest_.update(b.bytes); };
    lanes_[1].feed = [this](const Block& b) { verifier_.update(b.bytes); };
    lanes_[2].feed = [this](const Block& b) { write(b); };
    lanes_[0].worker = threads::spawn("pack-sha256", [this] { run(lanes_[0]); });
    lanes_[1].worker = threads::spawn("pack-verify", [this] { run(lanes_[1]); });
    lanes_[2].worker = threads::spawn("pack-write", [this] { run(lanes_[2]); });
  }
  ~BlockPipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& lane : lanes_) lane.worker.join();
  }
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // An empty buffer with room for a block.
  std::string buffer() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      std::string fresh;
      fresh.reserve(kBlock);
      return fresh;
    }
    std::string reused = std::move(free_.back());
    free_.pop_back();
    reused.clear();
    return reused;
  }

  // Hands a block on; `write` is false for bytes already in the file (a resumed start).
  void push(std::string bytes, bool write) {
    if (bytes.empty()) return;
    auto block = std::make_shared<Block>(Block{std::move(bytes), write});
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& lane : lanes_)
        if (lane.queue.size() >= kQueuedBlocks) return false;
      return true;
    });
    for (auto& lane : lanes_) lane.queue.push_back(block);
    changed_.notify_all();
  }

  // Blocks to write go to the file's current position, which starts at `offset`.
  void writes_start_at(std::uint64_t offset) {
    wait_idle();
    written_ = synced_ = offset;
  }
  // Starts both digests afresh (the server sent the whole archive after all).
  void restart(minisign::StreamVerifier verifier) {
    wait_idle();
    digest_ = Sha256();
    verifier_ = std::move(verifier);
  }
  // Once every block so far is through: 0, or the error of the first write that failed (later
  // blocks are then not written).
  int settle_writes() {
    wait_idle();
    return write_error_;
  }
  // The error of a failed write seen so far, without waiting.
  int write_error() {
    std::lock_guard lock(mutex_);
    return write_error_;
  }
  // Once every block is through: the SHA-256 in hex, and the signature's verdict.
  std::pair<std::string, Status> finish() {
    wait_idle();
    std::string hex = digest_.hex();
    return {std::move(hex), verifier_.finish()};
  }

 private:
  struct Block {
    std::string bytes;
    bool write = true;
  };
  struct Lane {
    std::function<void(const Block&)> feed;
    std::deque<std::shared_ptr<Block>> queue;
    bool busy = false;
    std::thread worker;
  };

  void write(const Block& block) {
    if (!block.write) return;
    {
      std::lock_guard lock(mutex_);
      if (write_error_ != 0) return;
    }
    if (const int err = files::write_all(fd_, block.bytes); err != 0) {
      std::lock_guard lock(mutex_);
      write_error_ = err;
      return;
    }
    written_ += block.bytes.size();
    if (written_ - synced_ >= kWritebackStretch) {
      (void)::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                              SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
  }

  bool idle() const {
    for (const auto& lane : lanes_)
      if (lane.busy || !lane.queue.empty()) return false;
    return true;
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return idle(); });
  }
  void run(Lane& lane) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
      if (lane.queue.empty()) return;  // stopping, nothing left
      auto block = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      changed_.notify_all();
      lock.unlock();
      lane.feed(*block);
      lock.lock();
      // The last lane done with a block keeps its buffer for the receiver.
      if (block.use_count() == 1 && free_.size() < kQueuedBlocks + 2) free_.push_back(std::move(block->bytes));
      block.reset();
      lane.busy = false;
      changed_.notify_all();
    }
  }

  int fd_;
  Sha256 digest_;
  minisign::StreamVerifier verifier_;
  std::uint64_t written_ = 0;  // the write lane's own
  std::uint64_t synced_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Lane, 3> lanes_;
  std::vector<std::string> free_;
  int write_error_ = 0;
  bool stopping_ = false;
};

// Streams the archive into the locked partial. Pieces are gathered into blocks that go through
// the pipeline.
class Receiver {
 public:
  Receiver(int fd, const fs::path& partial, std::uint64_t kept, std::uint64_t total, bool resumed,
           BlockPipeline& blocks, const minisign::PublicKey& key, const minisign::Signature& signature,
           Progress& progress)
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
    if (block_.capacity() < BlockPipeline::kBlock) block_ = blocks_.buffer();
    block_.append(data);
    received_ += data.size();
    if (block_.size() >= BlockPipeline::kBlock) return pass_on(blocks_.write_error());
    return true;
  }

  // Hands on what was gathered and waits until everything is written. False: `failure` says why.
  bool flush() {
    if (!pass_on(0)) return false;
    return written(blocks_.settle_writes());
  }

  bool decided() const { return decided_; }
  std::uint64_t received() const { return received_; }

  std::optional<Failure> failure;

 private:
  bool pass_on(int write_error) {
    if (!written(write_error)) return false;
    blocks_.push(std::exchange(block_, std::string()), /*write=*/true);
    progress_.report(received_, total_);
    return true;
  }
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
  BlockPipeline& blocks_;
  const minisign::PublicKey& key_;
  const minisign::Signature& signature_;
  Progress& progress_;
  std::string block_;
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
  catalog.cancelled = job.abandoned;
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
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return failure("initialize runtime-pack verification: " + verifier.error(), Kind::Final);
  BlockPipeline blocks(fd, std::move(*verifier));

  // 9. Kept bytes are hashed again; the rest is asked for.
  if (kept > 0) {
    std::uint64_t done = 0;
    while (done < kept) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRereadBlock, kept - done));
      std::string block = blocks.buffer();
      block.resize(want);
      const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        remove_partial(partial);
        return failure(fmt::format("read runtime-pack download: {}", files::error_text(err)), Kind::Final);
      }
      if (n == 0) break;
      block.resize(static_cast<std::size_t>(n));
      blocks.push(std::move(block), /*write=*/false);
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
    auto answer = http::perform(request);
    if (receiver.failure) {
      const Failure& f = *receiver.failure;
      return failure(f.message, f.kind, f.resumed);
    }
    if (!answer) {
      if (!receiver.decided()) return failure("download runtime pack: " + answer.error(), Kind::Retryable);
      // What arrived is kept for the next try.
      if (!receiver.flush()) {
        const Failure& f = *receiver.failure;
        return failure(f.message, f.kind, f.resumed);
      }
      (void)::fsync(fd);
      return failure("read runtime-pack download: " + answer.error(), Kind::Retryable);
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

DownloadedPack::DownloadedPack(std::optional<std::uint64_t> sequence_, fs::path path, nlohmann::json package_)
    : sequence(sequence_), package(std::move(package_)), path_(path), staged_(std::move(path)) {}

Result<DownloadedPack> download_with_retries(const std::string& base, const std::string& token,
                                             const std::string& package, const std::optional<std::string>& release,
                                             const fs::path& folder, const std::string& public_key_line,
                                             const ProgressCallback& progress_callback,
                                             const RetryNoteCallback& retry_note, const Abandoned& abandoned) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create runtime-pack download directory: {}", files::error_text(ec)));
  install_cleanup::sweep_home();

  Progress progress(progress_callback);
  const Job job{base, token, package, release, folder, public_key_line, progress, abandoned};
  std::uint32_t number = 1;
  bool restarted = false;
  for (;;) {
    auto result = attempt(job);
    if (result) return std::move(*result);
    if (abandoned && abandoned()) return fail(std::string(kAbandoned));
    Failure& f = result.error();
    switch (f.kind) {
      case Kind::Retryable:
        if (number >= kAttempts) return fail(f.message + std::string(kInterruptedSuffix));
        {
          const auto wait = kRetryWaits[number - 1];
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
