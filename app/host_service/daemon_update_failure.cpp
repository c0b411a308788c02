// The update-failure record: written when an update of the host service fails, read by the host
// status, removed by the next update that verifies.
#include <fmt/format.h>

#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/daemon_update.h"
#include "app/platform/page_events.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

using json_fields::Field;

// Keeps the last update failure as a JSON file in the data directory and turns it back into a
// record for readers. One field table drives reading, parsing and writing, so keys and members
// cannot drift apart between them. Surfacing a failure persists it first and then notifies the
// interface whether or not the write succeeded. Absence of the file is what stands for no failure,
// so clearing means deleting it.
constexpr auto kFailure = json_fields::record<DaemonUpdateFailure>(
    "DaemonUpdateFailure", json_fields::Form::object, Field{"revision", &DaemonUpdateFailure::revision},
    Field{"detail", &DaemonUpdateFailure::detail}, Field{"occurredAt", &DaemonUpdateFailure::occurredAt},
    Field{"logPath", &DaemonUpdateFailure::logPath});

// Exists only in memory: time 0 and an empty log path mark what could not be recovered, and the
// damaged file stays as it is.
DaemonUpdateFailure made_up(std::string detail) { return DaemonUpdateFailure{"unknown", std::move(detail), 0, ""}; }

// The reason the record could not be written, or nothing.
std::optional<std::string> persist(const DaemonUpdateFailure& record) {
  auto path = daemon_update_failure_path();
  if (!path) return path.error();
  std::error_code ec;
  // An update can fail before anything has created the data directory, for instance when the
  // shipped revision cannot be read, so it is created here as well.
  files::create_private_directories(path->parent_path(), ec);
  if (ec) return fmt::format("create update status directory: {}", files::error_text(ec));
  const std::string text = json_text::to_pretty(record.to_json()) + "\n";
  if (auto written = files::write_atomic(*path, text, daemon_internal::plain_unique()); !written)
    return fmt::format("write update failure: {}", files::error_text(written.error().error));
  return std::nullopt;
}

}  // namespace

Result<DaemonUpdateFailure> DaemonUpdateFailure::from_json(const nlohmann::json& value) {
  return json_fields::read(value, kFailure);
}

Result<DaemonUpdateFailure> DaemonUpdateFailure::parse(std::string_view text) {
  return json_fields::parse(text, kFailure);
}

nlohmann::ordered_json DaemonUpdateFailure::to_json() const { return json_fields::write(*this, kFailure); }

Result<fs::path> daemon_update_failure_path() {
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME");
  return *data / std::string(kUpdateFailureName);
}

std::optional<DaemonUpdateFailure> current_daemon_update_failure() {
  auto path = daemon_update_failure_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto kind = fs::status(*path, ec).type();
  // Only a definite absence, which includes a link whose target is gone, means no failure. Other
  // status errors, such as a denied permission, fall through to the read and come back as a
  // made-up record.
  if (kind == fs::file_type::not_found) return std::nullopt;
  auto text = files::read_file(*path);
  if (!text)
    return made_up(
        fmt::format("the Host service update status could not be read from {}: {}", path->string(), text.error()));
  auto record = DaemonUpdateFailure::parse(*text);
  if (!record)
    return made_up(fmt::format("the Host service update status at {} is invalid; retry the update", path->string()));
  return std::move(*record);
}

std::string surface_daemon_update_failure(std::string_view revision, std::string_view detail) {
  // A missing home must not stop the report: the record is still built and announced, and persist
  // supplies the reason it was not saved.
  const fs::path home = env::home().value_or(fs::path());
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clocks::current().now().time_since_epoch());
  // The count is signed, so a clock before 1970 is clamped: -5 becomes 0 instead of wrapping to a
  // huge unsigned number.
  DaemonUpdateFailure record{std::string(revision), std::string(detail),
                             since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count()),
                             text::utf8_lossy(launchd_error_log_path(home).native())};
  // Only this returned text gains the persistence reason; the record sent to the pages keeps the
  // original detail. If detail is "disk full" and persist answers "no $HOME", the caller gets
  // "disk full; the failure also could not be persisted: no $HOME".
  std::string message(detail);
  if (auto reason = persist(record)) message += fmt::format("; the failure also could not be persisted: {}", *reason);
  // The owner's to see: the pages show its card and the main window comes forward.
  platform::page_events::emit(platform::page_events::kDaemonUpdateFailed, record.to_json());
  platform::page_events::show_main_window();
  return message;
}

Status clear_daemon_update_failure_at(const fs::path& path) {
  std::error_code ec;
  // Removing a file that is not there returns false without setting ec, so the result is ignored
  // and ec alone decides.
  fs::remove(path, ec);
  if (ec) return fail(fmt::format("remove {}: {}", path.string(), files::error_text(ec)));
  return {};
}
