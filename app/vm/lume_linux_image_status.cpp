// The one process-wide status of the Linux environment operations, the retry notice of a resumed
// download, the engine callbacks that feed both, and the permit that keeps the operations one at a
// time.

#include <fmt/format.h>

#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_events.h"
#include "common/clock.h"
#include "common/json_fields.h"
#include "common/saturating.h"
#include "common/seam.h"
#include "common/thread.h"

namespace lume_linux_image {
namespace {

// How far a resumed download must get past its restart point before RetryNote::text_at drops the
// notice.
constexpr std::uint64_t kRetryNoteSpan = 8'388'608;  // 8 MiB

// Created on first use and not destroyed, so threads still running at process exit can keep using
// it. Access goes through with, which holds the lock for the length of the callback.
threads::Guarded<EnvironmentInstallStatus>& cell() {
  static auto& c = *new threads::Guarded<EnvironmentInstallStatus>;
  return c;
}

// Starts with a count of one, so a single operation can hold it. Like the status cell, it outlives
// static destruction.
std::counting_semaphore<1>& environment_sync() {
  static auto& s = *new std::counting_semaphore<1>(1);
  return s;
}

// A clock set before the epoch gives 0; a direct cast of the negative value would turn it into a
// huge number.
std::uint64_t now_seconds() {
  const auto since = clocks::current().now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

using json_fields::Field;

// Ties each JSON key to the member behind it. A new member of the status appears in the output
// only once it is listed here.
constexpr auto kInstallStatusRecord = json_fields::record(
    Field{"phase", &EnvironmentInstallStatus::phase}, Field{"operation", &EnvironmentInstallStatus::operation},
    Field{"receivedBytes", &EnvironmentInstallStatus::receivedBytes},
    Field{"totalBytes", &EnvironmentInstallStatus::totalBytes}, Field{"percent", &EnvironmentInstallStatus::percent},
    Field{"detail", &EnvironmentInstallStatus::detail}, Field{"release", &EnvironmentInstallStatus::release},
    Field{"installedRelease", &EnvironmentInstallStatus::installedRelease},
    Field{"availableRelease", &EnvironmentInstallStatus::availableRelease},
    Field{"updateAvailable", &EnvironmentInstallStatus::updateAvailable},
    Field{"checkedAt", &EnvironmentInstallStatus::checkedAt});

}  // namespace

nlohmann::ordered_json EnvironmentInstallStatus::to_ordered_json() const {
  return json_fields::write(*this, kInstallStatusRecord);
}

// Replaces the six progress fields under one lock, so a reader does not see the phase of one step
// with the bytes of another. The release and availability fields keep their values across phases.
void set_phase(std::string_view operation, std::string_view phase, std::uint64_t received, std::uint64_t total,
               std::uint64_t percent, std::string detail) {
  cell().with([&](EnvironmentInstallStatus& s) {
    s.operation = std::string(operation);
    s.phase = std::string(phase);
    s.receivedBytes = received;
    s.totalBytes = total;
    // Caps the percentage at 100, for instance when more bytes are reported than the announced
    // total.
    s.percent = std::min<std::uint64_t>(percent, 100);
    s.detail = std::move(detail);
  });
}

void set_install_status(std::string_view phase, std::uint64_t received, std::uint64_t total, std::uint64_t percent,
                        std::string detail) {
  set_phase("install", phase, received, total, percent, std::move(detail));
}

// Stamps checkedAt along with the values, so the time belongs to the result shown. The clock is
// read before the lock is taken.
void set_availability(std::string installed, std::string available, bool update_available) {
  const std::uint64_t checked = now_seconds();
  cell().with([&](EnvironmentInstallStatus& s) {
    s.installedRelease = std::move(installed);
    s.availableRelease = std::move(available);
    s.updateAvailable = update_available;
    s.checkedAt = checked;
  });
}

void set_target_release(std::string release) {
  cell().with([&](EnvironmentInstallStatus& s) { s.release = std::move(release); });
}

// Changes a few fields and leaves the rest, where set_phase would overwrite the whole progress
// group.
void update_status(const StatusChange& change) {
  cell().with([&](EnvironmentInstallStatus& s) {
    if (const auto* retried = std::get_if<DownloadRetried>(&change)) {
      s.receivedBytes = retried->offset;
      // With no total known yet the percentage is left as it was, which also avoids dividing by
      // zero. An offset of 3 GiB in a 12 GiB download gives 25.
      if (s.totalBytes > 0)
        s.percent = std::min<std::uint64_t>(100, saturating::mul(retried->offset, 100) / s.totalBytes);
      // Lock order: the status first, the note second, on every path.
      s.detail = retried->note ? retried->note->text() : std::string();
    } else if (std::holds_alternative<RefreshDone>(change)) {
      // Leaves detail and installedRelease untouched, so the notice and release stored by a
      // preceding activation survive.
      s.phase = "done";
      s.percent = 100;
      s.updateAvailable = false;
      s.availableRelease.clear();
    } else if (const auto* activated = std::get_if<Activated>(&change)) {
      s.installedRelease = activated->release;
      s.availableRelease.clear();
      s.updateAvailable = false;
    }
  });
}

// Returns a copy taken under the lock; it does not follow later changes.
EnvironmentInstallStatus install_status() {
  return cell().with([](const EnvironmentInstallStatus& s) { return s; });
}

// Text and offset change together under the lock, because text_at judges the age of the text by
// that offset.
void RetryNote::set(std::string text, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  offset_ = offset;
}

std::string RetryNote::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Reading through here can expire the note, which text does not do. After a restart at 100,000,000
// bytes the text is returned up to 108,388,608 and cleared at the next byte. It then stays empty
// until set is called again.
std::string RetryNote::text_at(std::uint64_t received) {
  std::lock_guard lock(mutex_);
  if (!text_.empty() && received > saturating::add(offset_, kRetryNoteSpan)) text_.clear();
  return text_;
}

// Below 1 GiB the size is in whole units of 1,048,576 bytes, rounded down: 536,870,912 gives "512
// MB". From there on it has one decimal: 1,610,612,736 gives "1.5 GB".
std::string retry_note(std::uint32_t attempt, std::uint32_t max, std::uint64_t offset) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::string size = offset < kGiB ? fmt::format("{} MB", offset / 1'048'576)
                                         : fmt::format("{:.1f} GB", static_cast<double>(offset) / kGiB);
  return fmt::format("The connection dropped. Resuming from {} (try {} of {})\u2026", size, attempt, max);
}

linux_image_pack::ProgressCallback progress_report(std::string operation, std::shared_ptr<RetryNote> note) {
  return [operation = std::move(operation), note = std::move(note)](std::uint64_t received, std::uint64_t total) {
    // A total of 0 is replaced by 1 to avoid a division by zero, and the multiplication saturates
    // instead of wrapping.
    const std::uint64_t percent = saturating::mul(received, 100) / std::max<std::uint64_t>(total, 1);
    // The text is copied out and the note's lock released before set_phase takes the status lock.
    // Holding both here would reverse the order update_status uses and could deadlock.
    std::string detail = note ? note->text_at(received) : std::string();
    set_phase(operation, "download", received, total, percent, std::move(detail));
    nlohmann::ordered_json payload;
    payload["phase"] = "download";
    payload["receivedBytes"] = received;
    payload["totalBytes"] = total;
    payload["percent"] = percent;
    // Only a refresh names its operation in the event; progress without this member belongs to
    // another operation.
    if (operation == "refresh") payload["operation"] = operation;
    platform::page_events::emit(vm_events::kEnvironmentProgress, payload);
  };
}

linux_image_pack::RetryNoteCallback retry_report(std::shared_ptr<RetryNote> note) {
  // The note is set before the status change, because update_status reads its text from there. In
  // the other order the status would show the notice of the previous attempt.
  return [note = std::move(note)](std::uint32_t attempt, std::uint32_t max, std::uint64_t kept) {
    if (note) note->set(retry_note(attempt, max, kept), kept);
    update_status(DownloadRetried{kept, note});
  };
}

Permit::~Permit() {
  // The flag keeps a permit that holds nothing from raising the count above one, which would let
  // two operations run together.
  if (held_) environment_sync().release();
}

// Does not wait: the caller gets an empty optional when the semaphore is taken. Otherwise the
// returned object is responsible for the release.
std::optional<Permit> try_take_permit() {
  if (!environment_sync().try_acquire()) return std::nullopt;
  return Permit();
}

// Resets the status alone. The semaphore is not touched, so a permit held across the reset still
// blocks the next operation.
void reset_for_tests() {
  cell().with([](EnvironmentInstallStatus& s) { s = EnvironmentInstallStatus{}; });
}

namespace {
// Registered during static initialisation. That does not depend on the status cell, which is
// created on first use.
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

}  // namespace lume_linux_image
