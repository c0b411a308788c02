// Delivery of the helper executables into ~/.quorl: staged copy, smoke test, then promotion by
// rename, so the active copy is only ever replaced by one that has just proven it starts.
#include "app/host_service/glassport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/foundation/lock_order.h"
#include "app/platform/bundle.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/tools.h"

namespace fs = std::filesystem;

namespace glassport {

namespace {

// Serialises deliveries: every caller may ask at once, the later ones find the copies current. Its
// place among the program's locks: app/foundation/lock_order.h.
threads::RankedMutex& sidecar_sync() {
  static auto& lock = *new threads::RankedMutex(lock_order::kSidecarDelivery);
  return lock;
}

constexpr std::chrono::seconds kSmokeLimit{6};

constexpr std::string_view kKeptIdentity = "kept \u2014 existing copy is identity-signed, bundled copy is ad-hoc";

struct Sidecar {
  std::string_view name;
  SmokeTest smoke;
  bool required;
};
constexpr std::array kSidecars = {
    Sidecar{kHelper, SmokeTest::Ping, true},
    Sidecar{kPublisher, SmokeTest::Exec, true},
    Sidecar{kLauncher, SmokeTest::Exec, false},
};

// Writes the staged copy as a new file: whatever had the staged name before (a file, a link) is
// unlinked first, never followed. The copy is made executable before it is closed.
Status stage(const fs::path& staged, std::string_view bytes) {
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return fail(fmt::format("stage: {}", files::errno_text()));
  auto out = files::create_exclusive(staged);
  if (!out) return fail(fmt::format("stage: {}", files::error_text(out.error())));
  if (const int err = files::write_all(out->get(), bytes); err != 0)
    return fail(fmt::format("stage: {}", files::error_text(err)));
  if (::fchmod(out->get(), 0755) != 0) return fail(fmt::format("chmod: {}", files::errno_text()));
  // Closed before the smoke test runs it: a file still open for writing cannot be executed.
  if (::close(out->release()) != 0) return fail(fmt::format("stage: {}", files::errno_text()));
  return {};
}

Status run_smoke(SmokeTest smoke, const fs::path& executable) {
  return smoke == SmokeTest::Ping ? helper_smoke(executable) : exec_smoke(executable);
}

}  // namespace

std::optional<fs::path> service_launcher() {
  const auto data = env::home_data_dir();
  if (!data) return std::nullopt;
  const fs::path launcher = *data / std::string(kLauncher);
  struct stat st {};
  if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return launcher;
}

Status exec_smoke(const fs::path& executable) {
  process::Options options;
  options.time_limit = kSmokeLimit;
  options.capture_output = false;
  // Output to the null device: the check waits for the program, not for a child of it that may
  // hold the output open long after the program itself has ended.
  options.discard_output = true;
  auto out = process::run({executable.string(), "--sidecar-smoke-test"}, options);
  if (!out) return fail(fmt::format("spawn: {}", out.error()));
  if (out->wait_error) return fail(fmt::format("wait: {}", *out->wait_error));
  if (out->timed_out) return fail("timed out");
  if (out->term_signal != 0) return fail(fmt::format("killed by signal {}", out->term_signal));
  return {};  // an exit by itself passes, whatever its code
}

Status helper_smoke(const fs::path& executable) {
  process::Options options;
  options.stdin_data = "{\"cmd\":\"ping\"}\n";  // then closed, so the helper meets end of input
  options.time_limit = kSmokeLimit;
  options.capture_output = false;
  // Only a line ended by a line feed within the limit answers; half a line and a hang do not.
  options.whole_lines_only = true;
  auto line = std::make_shared<std::optional<std::string>>();
  options.on_line = [line](process::Stream stream, std::string_view text) {
    if (stream == process::Stream::Out && !*line) *line = std::string(text);
  };
  auto out = process::run({executable.string()}, options);
  if (!out) return fail(fmt::format("spawn {}: {}", executable.string(), out.error()));
  if (!*line) {
    if (out->timed_out) return fail("timed out waiting for a response");
    return fail("process died before answering (code-signature kill?)");
  }
  if (text::trim(**line).empty()) return fail("process died before answering (code-signature kill?)");
  return {};
}

std::optional<bool> is_adhoc_signed(const fs::path& executable) {
  auto out = process::run({std::string(tools::kCodesign), "-dvv", executable.string()});
  if (!out || !out->success()) return std::nullopt;
  const std::string described = text::utf8_lossy(out->out) + text::utf8_lossy(out->err);
  return described.find("Signature=adhoc") != std::string::npos;
}

Result<std::string> sync_one(std::string_view name, SmokeTest smoke) {
  const fs::path source = platform::bundle::executable_path().parent_path() / std::string(name);
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME for sidecar delivery");
  const fs::path active = *data / std::string(name);
  const fs::path staged = *data / fmt::format(".{}.staged", name);

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("missing from the installed Host app");
  // Executables, not records: of any size.
  auto bundled = files::read_file(source, files::Links::Follow, files::kAnySize);
  if (!bundled) return fail(fmt::format("read bundled: {}", bundled.error()));
  auto current = files::read_file(active, files::Links::Refuse, files::kAnySize);
  if (current && *current == *bundled) return std::string("up-to-date");

  if (::stat(active.c_str(), &st) == 0) {
    const auto source_adhoc = is_adhoc_signed(source);
    const auto active_adhoc = is_adhoc_signed(active);
    if (source_adhoc == true && active_adhoc == false) return std::string(kKeptIdentity);
  }

  std::error_code ec;
  files::create_private_directories(*data, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", data->string(), files::error_text(ec)));
  if (auto staged_ok = stage(staged, *bundled); !staged_ok) return fail(staged_ok.error());
  if (auto passed = run_smoke(smoke, staged); !passed) {
    ::unlink(staged.c_str());
    return fail(fmt::format("staged copy failed its smoke test ({}) \u2014 kept the existing binary", passed.error()));
  }
  if (::rename(staged.c_str(), active.c_str()) != 0) return fail(fmt::format("promote: {}", files::errno_text()));
  return std::string("updated");
}

std::expected<Result<std::string>, std::string> sync_on_worker() {
  std::optional<Result<std::string>> outcome;
  std::string failure = "the delivery ended without an outcome";
  try {
    auto worker = threads::spawn("sidecar-sync", [&] {
      try {
        outcome = sync_bundled_sidecars_to_home();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
    });
    worker.join();
  } catch (const std::exception& e) {  // the thread could not be started
    return std::unexpected(std::string(e.what()));
  }
  if (!outcome) return std::unexpected(failure);
  return std::move(*outcome);
}

Result<std::string> sync_bundled_sidecars_to_home() {
  std::lock_guard lock(sidecar_sync());
  const fs::path exe = platform::bundle::executable_path();
  if (exe.empty() || !text::is_utf8(exe.native()) || exe.native().find("/Contents/MacOS/") == std::string::npos)
    return std::string("development process; bundled sidecars left unchanged");
  if (!env::home()) return fail("no $HOME for sidecar delivery");
  if (exe.parent_path().empty()) return fail("could not resolve the installed Host app executable directory");

  std::vector<std::string> summary, failures;
  for (const auto& sidecar : kSidecars) {
    auto outcome = sync_one(sidecar.name, sidecar.smoke);
    const std::string entry = fmt::format("{}: {}", sidecar.name, outcome ? *outcome : outcome.error());
    std::fprintf(stderr, "[sidecar-sync] %s\n", entry.c_str());
    if (outcome || !sidecar.required)
      summary.push_back(entry);
    else
      failures.push_back(entry);
  }
  const auto join = [](const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : "; ") + part;
    return joined;
  };
  if (!failures.empty()) return fail(join(failures));
  return join(summary);
}

Result<std::map<std::string, std::string>> active_sidecar_sha256() {
  const auto data = env::home_data_dir();
  if (!data) return fail("no $HOME for active sidecar provenance");
  std::map<std::string, std::string> digests;
  for (std::string_view name : {kHelper, kPublisher}) {
    auto digest = crypto::sha256_file_hex(*data / std::string(name));
    if (!digest) return fail(digest.error());
    digests.emplace(name, std::move(*digest));
  }
  return digests;
}

}  // namespace glassport
