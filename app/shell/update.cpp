// Checking for a release, the update lock, the run and its two ways in. Downloading, checking and
// swapping in the archive are in update_install.cpp.
#include "app/shell/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/removal_flag.h"
#include "app/foundation/secrets.h"
#include "app/platform/bundle.h"
#include "app/shell/update_internal.h"
#include "app/signals/signals.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/seam.h"
#include "common/text.h"
#include "common/thread.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kFirstAttempt = 60s;
// The manifest is one small document.
constexpr auto kCheckLimit = 30s;
// Counted from the end of a round: when the first round starts at 60 s and takes 5 s, the next one
// starts at 665 s.
constexpr auto kBetweenAttempts = 600s;
// How every check failure begins, in the unattended run and in the commands alike.
constexpr std::string_view kCheckFailed = "update check failed: ";

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty part fails, which is how 1.2.3- and 1.2.3+ are refused.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// A number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. For
    // 18446744073709551616 the value is 1844674407370955161 when the last digit 6 arrives, above
    // the bound 1844674407370955160, so the answer is none; a last digit of 5 still fits.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty parts, so 1..3 gives three parts with an empty middle one, and empty text gives one
// empty part. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The version this process put in place and has not yet restarted into. Held for a whole run, it
// serializes the runs of this process; the file lock serializes them with other processes.
threads::Guarded<std::optional<Version>>& run_state() {
  static auto& state = *new threads::Guarded<std::optional<Version>>;
  return state;
}

// The file lock of one run: held from the check to the end of the install.
class UpdateLock {
 public:
  // Blocks without a time limit while another process holds the lock. The file stays after the
  // release: deleting it would let two processes lock different files of the same name.
  static Result<UpdateLock> take() {
    const fs::path folder = env::data_dir();
    std::error_code ec;
    files::create_private_directories(folder, ec);
    if (ec) return fail(fmt::format("update lock: mkdir {}: {}", folder.string(), files::error_text(ec)));
    const fs::path path = folder / "app-update.lock";
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
    // lock; O_NOFOLLOW refuses a symbolic link under the lock's name.
    fd::Owned file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return fail(fmt::format("update lock: open {}: {}", path.string(), files::error_text(errno)));
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(fmt::format("update lock: {}: {}", path.string(), files::error_text(errno)));
    }
    return UpdateLock(std::move(file));
  }

 private:
  explicit UpdateLock(fd::Owned file) : file_(std::move(file)) {}
  fd::Owned file_;  // closing it releases the lock
};

void report(std::string_view code, signals::Severity severity) {
  signals::report_detailed(signals::Component::HostApp, code, severity, std::nullopt, {}, json::object());
}

void print_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Starts the installed application in place of this process; says so when it could not.
void restart(platform::shell::Shell& app) {
  if (auto restarted = app.restart(platform::bundle::executable_path()); !restarted)
    print_error("could not restart Vantor Host: " + restarted.error());
}

}  // namespace

// Cuts from the back: 1.4.0-rc.2+linux-x64 gives the build linux-x64, then the pre-release parts
// rc and 2, then the numbers 1, 4 and 0.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The plus is looked for first because a build part may contain hyphens; starting with the dash
  // would cut 1.4.0+linux-x64 inside its build part.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    for (auto part : split(v.build, '.'))
      if (!identifier_chars(part)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto part : split(core.substr(dash + 1), '.')) {
      // A part of digits alone must also pass numeric, so rc.01 and a number beyond 64 bits are
      // refused. Comparing relies on this to tell numbers from words.
      if (!identifier_chars(part) || (digits(part) && !numeric(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = numeric(numbers[0]), minor = numeric(numbers[1]), patch = numeric(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Gives back the text that parse accepted, so the result can be parsed again.
std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Answers -1, 0 or 1 by semantic version precedence. The build is left out, so 1.4.0+a and 1.4.0+b
// compare equal and neither counts as an update of the other.
int Version::compare(const Version& other) const {
  for (auto [a, b] : {std::pair{major, other.major}, {minor, other.minor}, {patch, other.patch}})
    if (a != b) return a < b ? -1 : 1;
  // A release outranks its pre-releases.
  if (pre.empty() || other.pre.empty()) return pre.empty() == other.pre.empty() ? 0 : (pre.empty() ? 1 : -1);
  // The first differing part decides. rc.2 ranks below rc.10 because both second parts are
  // numbers; compared as text, 10 would come before 2.
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const auto a = numeric(pre[i]), b = numeric(other.pre[i]);
    if (a && b) {
      if (*a != *b) return *a < *b ? -1 : 1;
    } else if (a || b) {
      return a ? -1 : 1;  // numbers rank below words
    } else if (const int c = pre[i].compare(other.pre[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared parts are all equal, so the longer list ranks higher: rc is below rc.1.
  if (pre.size() == other.pre.size()) return 0;
  return pre.size() < other.pre.size() ? -1 : 1;
}

namespace {
// Notes the release does not carry are written as null.
constexpr auto kUpdateCheckRecord =
    json_fields::record(json_fields::Field{"available", &UpdateCheck::available},
                        json_fields::Field{"currentVersion", &UpdateCheck::current_version},
                        json_fields::Field{"latestVersion", &UpdateCheck::latest_version},
                        json_fields::Field{"notes", &UpdateCheck::notes});
}  // namespace

nlohmann::ordered_json UpdateCheck::to_json() const { return json_fields::write(*this, kUpdateCheckRecord); }

std::string endpoint() { return coordinator::base() + "/app-updates/quorl-host/manifest"; }

std::string platform_key() {
  utsname names{};
  if (::uname(&names) != 0) return "linux-unknown";
  return std::string("linux-") + names.machine;
}

// Gives a newer release, an empty optional when the offered version is not newer, or a failure.
// Only a missing platform marks the failure as no release; a malformed manifest is an ordinary
// failure.
std::expected<std::optional<Release>, CheckFailure> read_manifest(std::string_view body, const Version& current,
                                                                  std::string_view platform) {
  // Why may quote the manifest, a peer's words.
  const auto unreadable = [](std::string_view why) {
    return std::unexpected(
        CheckFailure{fmt::format("the update manifest cannot be read: {}", secrets::peer_error(why))});
  };
  auto parsed = json_text::parse(body);
  if (!parsed) return unreadable(parsed.error());
  const json& manifest = *parsed;
  if (!manifest.is_object()) return unreadable(json_text::type_error(manifest, "a manifest object"));

  auto version_text = json_text::member<std::string>(manifest, "version");
  if (!version_text) return unreadable(version_text.error());
  if (!*version_text) return unreadable("missing field `version`");
  const auto version = Version::parse(**version_text);
  if (!version)
    return unreadable(fmt::format("`version` {} is not a semantic version", json_text::shown(**version_text)));
  auto notes = json_text::member<std::string>(manifest, "notes", true);
  if (!notes) return unreadable(notes.error());
  // The date is not kept, but one that cannot be read as text still makes the manifest unreadable.
  if (auto date = json_text::member<std::string>(manifest, "pub_date", true); !date) return unreadable(date.error());
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end()) return unreadable("missing field `platforms`");
  if (!platforms->is_object()) return unreadable(json_text::type_error(*platforms, "a map of platforms"));

  // Comes before the platform lookup, so a manifest with nothing newer is no failure even when it
  // lacks this platform. An equal or older version ends here, so a downgrade is never offered.
  if (version->compare(current) <= 0) return std::optional<Release>();

  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return std::unexpected(CheckFailure{
        fmt::format("the platform `{}` was not found in the update manifest's `platforms` object", platform), true});
  if (!entry->is_object()) return unreadable(json_text::type_error(*entry, "a platform entry"));
  auto url = json_text::member<std::string>(*entry, "url");
  if (!url) return unreadable(url.error());
  if (!*url) return unreadable("missing field `url`");
  auto signature = json_text::member<std::string>(*entry, "signature");
  if (!signature) return unreadable(signature.error());
  if (!*signature) return unreadable("missing field `signature`");
  return std::optional<Release>(Release{version->text(), std::move(*notes), std::move(**url), std::move(**signature)});
}

// Fails before any request goes out when the address or the running version is unusable; without a
// parsed version there is nothing to compare an offer with.
Result<Updater> updater() {
  const std::string url = endpoint();
  if (auto why = internal::address_problem(url)) return fail(fmt::format("bad update endpoint {}: {}", url, *why));
  const auto current = Version::parse(build_constants::version());
  if (!current)
    return fail(fmt::format("the running version {} is not a semantic version", build_constants::version()));
  return Updater{url, *current, platform_key()};
}

std::expected<std::optional<Release>, CheckFailure> check(const Updater& updater) {
  // The named object keeps the deadline in force until the function returns; a temporary would end
  // at once.
  const http::ScopedDeadline whole_check(kCheckLimit);
  http::Request request;
  request.url = updater.endpoint;
  request.headers.add("Accept", "application/json");
  request.follow_redirects = true;
  internal::set_transfer_limits(request);
  // The manifest is a small document: a server that trickles it must not keep the update lock for
  // as long as it likes.
  request.time_limit = http::default_time_limit();
  auto reply = http::perform(request);
  if (!reply) return std::unexpected(CheckFailure{std::move(reply.error())});
  if (reply->status == 204) return std::optional<Release>();
  // A 404 is marked as no release: check_for_update then answers that nothing is available, while
  // the install path still fails but reports no signal.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(CheckFailure{
        fmt::format("the update endpoint answered {}", coordinator::status_text(reply->status)), reply->status == 404});
  return read_manifest(reply->body, updater.current, updater.platform);
}

// True when a release was put in place, false when nothing newer is offered. It does not restart;
// its callers do so after it returns, when both locks are released.
Result<bool> download_and_install_available(platform::shell::Shell& app) {
  auto configured = updater();
  if (!configured) return fail(configured.error());

  // The process-wide state is taken first and the file lock second, and both are held through
  // check and install. With 1.4.0 running, a thread that waited while another installed 1.5.0
  // compares the offer with 1.5.0, finds it equal and answers false instead of installing it
  // twice.
  return run_state().with([&](std::optional<Version>& put_in_place) -> Result<bool> {
    auto lock = UpdateLock::take();
    if (!lock) return fail(lock.error());
    // A run that waited for another one's install compares with what that one put in place.
    if (put_in_place && put_in_place->compare(configured->current) > 0) configured->current = *put_in_place;

    auto offered = check(*configured);
    if (!offered) {
      if (!offered.error().no_release) report("host_app.update.check_failed", signals::Severity::Warning);
      return fail(std::string(kCheckFailed) + offered.error().message);
    }
    if (!*offered) return false;

    if (auto installed = download_and_install(app, **offered); !installed) {
      report("host_app.update.install_failed", signals::Severity::Error);
      return fail("update install failed: " + installed.error());
    }
    // Set only after the install succeeded, so a failed release is offered again in a later run.
    put_in_place = Version::parse((*offered)->version);
    return true;
  });
}

// Each continue jumps to the loop's condition, so a skipped or failed round still waits before the
// next one. The loop ends when the sleep answers false because the set is stopping.
void run_unattended_updates(platform::shell::Shell& app, tasks::TaskSet& tasks) {
  if (!tasks.sleep_for(kFirstAttempt)) return;
  do {
    if (factory_uninstall::uninstalling()) continue;
    const auto host_id = host_config::read_host_id();
    if (!host_id) {
      print_error("unattended Host update check failed: " + host_id.error());
      continue;
    }
    if (!*host_id) continue;
    auto outcome = download_and_install_available(app);
    if (!outcome) {
      print_error("unattended Host update check failed: " + outcome.error());
    } else if (*outcome && !factory_uninstall::uninstalling()) {
      // The removal flag is asked again because an uninstall may have begun during the download.
      // If the restart fails, the loop goes on, and the version put in place keeps the same
      // release from being installed again.
      restart(app);
    }
  } while (tasks.sleep_for(kBetweenAttempts));
}

// Installs nothing, so it takes neither the process state nor the file lock and does not wait for
// a run in progress.
Result<UpdateCheck> check_for_update() {
  auto configured = updater();
  if (!configured) return fail(configured.error());
  UpdateCheck answer;
  answer.current_version = configured->current.text();
  answer.latest_version = answer.current_version;
  auto offered = check(*configured);
  if (!offered) {
    // A failure marked as no release falls through to the answer that nothing is available.
    if (!offered.error().no_release) return fail(std::string(kCheckFailed) + offered.error().message);
  } else if (*offered) {
    answer.available = true;
    answer.latest_version = (*offered)->version;
    answer.notes = (*offered)->notes;
  }
  return answer;
}

// Unlike the unattended run, it returns an error when there is nothing to install or the restart
// fails. After a failed restart the new version is already in place.
Status install_update(platform::shell::Shell& app) {
  auto outcome = download_and_install_available(app);
  if (!outcome) return fail(std::move(outcome.error()));
  if (!*outcome) return fail("no update available");
  if (auto restarted = app.restart(platform::bundle::executable_path()); !restarted)
    return fail("could not restart Vantor Host: " + restarted.error());
  return {};
}

// Otherwise a version put in place by one test would raise the one that the next test compares
// with.
void reset_for_tests() {
  run_state().with([](std::optional<Version>& put_in_place) { put_in_place.reset(); });
}

namespace {
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

}  // namespace update
