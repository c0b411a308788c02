// The private-network step of enrollment, its deferrals and the proof of an interrupted one.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/admin_script.h"
#include "app/foundation/host_config.h"
#include "app/foundation/secrets.h"
#include "app/platform/bundle.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/seam.h"
#include "common/text.h"
#include "common/thread.h"

namespace coordinator_commands {
namespace {

namespace fs = std::filesystem;
using private_network::DeferredNetwork;
using private_network::HomeNetworkOutcome;

// Handed to the script builder when the installer runs alone; the path that also installs
// protection builds its script without this text.
constexpr std::string_view kNetworkPrompt =
    "Vantor Host needs your password once to set up the private network that connects this Mac to your Agents.";
constexpr std::string_view kOldNetworkStillHere =
    "This computer still has a private network from an earlier setup, and your workspace\u2019s private network "
    "isn\u2019t ready yet. Contact Vantor support to clear the old network, then try again.";
// Inclusive limit: a certificate text of 65,536 bytes passes, one of 65,537 is refused.
constexpr std::size_t kMaxCaBytes = 65'536;

// Marks this host's network enrollment and writes the marker, as one change of the marker file.
Status mark(const std::string& host_id, bool complete, const std::optional<std::string>& deferred_state) {
  // Held across the read, the change and the write; otherwise another writer taking the same lock
  // could change the file in between and have its change overwritten.
  const auto lock = host_config::writer_lock();
  auto marker = host_config::read_network_marker();
  host_config::mark_network_enrollment(marker, host_id, complete, deferred_state);
  return host_config::write_network_marker(marker);
}

// The staging folder of one network step: created new and owner-only, removed with everything in
// it (links never followed) when the step ends, whatever the outcome.
class Staging {
 public:
  static Result<Staging> create() {
    // The random name avoids collisions, and mkdir fails on a name that already exists, so a
    // folder or link placed there beforehand is never taken over.
    const fs::path path =
        env::temporary_folder() / fmt::format("vantor-wellmere-{}", crypto::uuid_text(crypto::uuid_v4()));
    // Created owner-only at once: the temporary folder is shared with every user.
    if (::mkdir(path.c_str(), 0700) != 0)
      return fail(fmt::format("stage Wellmere enrollment: {}", files::error_text(errno)));
    // From here the object owns the folder, so the failure return below removes it too. A failed
    // mkdir returns earlier and removes nothing.
    Staging staging(path);
    // The mode is set again through the open descriptor because the umask can strip bits from the
    // one given to mkdir.
    staging.dir_.reset(::open(path.c_str(), files::kDirFlags));
    if (!staging.dir_ || ::fchmod(staging.dir_.get(), 0700) != 0) {
      return fail(fmt::format("protect Wellmere staging: {}", files::error_text(errno)));
    }
    return staging;
  }
  Staging(Staging&& other) noexcept : path_(std::move(other.path_)), dir_(std::move(other.dir_)) {
    // A moved-from path has no guaranteed value. Clearing it leaves one owner, so the source's
    // destructor does not delete the folder that the new object still uses.
    other.path_.clear();
  }
  Staging(const Staging&) = delete;
  ~Staging() {
    // A destructor has no way to report a failed removal, so the result is dropped and the outcome
    // of the step stands.
    if (!path_.empty()) (void)files::remove_tree(path_);
  }

  const fs::path& path() const { return path_; }

  // A new owner-only file in the folder; an existing name or a link there is an error.
  Status write(std::string_view name, std::string_view bytes, std::string_view stage_label,
               std::string_view protect_label) const {
    // Created relative to the open folder rather than by full path, so the file lands in the
    // folder made by create() even if its path has since come to name something else.
    auto file = files::create_exclusive(std::string(name), 0600, dir_.get());
    if (!file) return fail(fmt::format("{}: {}", stage_label, files::error_text(file.error())));
    if (const int error = files::write_all(file->get(), bytes); error != 0) {
      return fail(fmt::format("{}: {}", stage_label, files::error_text(error)));
    }
    if (::fchmod(file->get(), 0600) != 0) return fail(fmt::format("{}: {}", protect_label, files::error_text(errno)));
    return {};
  }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  // Stays open for the life of the object because write() creates its files relative to it.
  fd::Owned dir_;
};

bool loopback_host(std::string host) {
  host = text::ascii_lower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Checks the controller URL; answers whether the installer must allow plain HTTP to it.
Result<bool> controller_allows_http(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Any scheme parses (it is refused below, with its own message); blanks are part of a path.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
                     CURLUE_OK) {
    return fail("Wellmere controller URL is invalid.");
  }
  // libcurl allocates the text it hands out, so it is copied and then released with curl_free. A
  // part the URL lacks becomes nullopt.
  const auto part = [&parsed](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return fail("Wellmere controller URL is invalid.");
  if (*scheme == "https") return false;
  if (*scheme == "http" && loopback_host(*host)) return true;
  return fail("Wellmere controller must use HTTPS outside loopback.");
}

// The grant's checks that come before anything is staged.
Result<bool> check_grant(const private_network::Enrollment& grant) {
  if (grant.backend != "wellmere") return fail("The coordinator selected an unsupported private network.");
  // Both limits are inclusive and count bytes: 16 and 4096 pass, 15 and 4097 are refused.
  if (grant.credential.size() < 16 || grant.credential.size() > 4096) {
    return fail("Wellmere enrollment credential is invalid.");
  }
  return controller_allows_http(grant.management_url);
}

// The credential goes along with the output as a secret, because what the installer prints may
// repeat it.
std::string failure_text(const std::string& step, const std::string& label, std::string_view output,
                         const std::string& secret) {
  return admin_script::describe_failure(step, label, std::nullopt, output, {secret});
}

// The administrator step, and its protection half when a bundle is given.
Result<HomeNetworkOutcome> install(const Staging& staging, const std::string& installer,
                                   const guest_network::Bundle* protection, const std::string& secret) {
  if (!protection) {
    auto script = admin_script::macos_admin_applescript(installer, kNetworkPrompt);
    if (!script) return fail(std::move(script.error()));
    // The wait for the script must end before this returns: the caller's staging folder, which
    // holds the grant the installer reads, is deleted soon after.
    if (auto ran = admin_script::run_admin_applescript(std::move(*script)).get(); !ran) {
      return fail(failure_text("Private network setup", "Wellmere installer", ran.error(), secret));
    }
    return HomeNetworkOutcome{};
  }
  // Both files go into the folder that already holds the grant, and the combined script is given
  // that folder. They must be written before the script runs.
  for (auto [name, bytes] : {std::pair{guest_network::kScriptName, std::string_view(protection->script())},
                             std::pair{guest_network::kPlistName, std::string_view(protection->plist())}}) {
    const std::string path = (staging.path() / name).string();
    if (auto written = staging.write(name, bytes, fmt::format("stage {}", path), fmt::format("protect {}", path));
        !written) {
      return fail(std::move(written.error()));
    }
  }
  auto script = private_network::with_home_network_applescript(installer, *protection, staging.path());
  if (!script) return fail(std::move(script.error()));
  auto ran = admin_script::run_admin_applescript(std::move(*script)).get();
  if (ran) return HomeNetworkOutcome{.kind = HomeNetworkOutcome::Kind::installed};
  const auto second = admin_script::second_step_failure(ran.error());
  // A failure of the second step counts as a protection problem only when the network's files are
  // in place. It is then returned as a successful Result carrying a failed outcome, so the caller
  // still marks the network enrollment complete. Otherwise the whole step fails.
  if (second && private_network::wellmere_files_installed()) {
    return HomeNetworkOutcome::failed(
        failure_text("Home network protection setup", "protection script", *second, secret));
  }
  // Prefers the text extracted for the second step, when there is one, over the raw error of the
  // whole script.
  return fail(failure_text("Private network setup", "Wellmere installer", second.value_or(ran.error()), secret));
}

// Stages the grant (and the protection files) and runs the administrator step. The staging folder
// goes when this returns, whatever the outcome.
Result<HomeNetworkOutcome> stage_and_install(const fs::path& runtime, const private_network::RuntimeDigests& digests,
                                             const private_network::Enrollment& grant, bool allow_http,
                                             const guest_network::Bundle* protection) {
  auto staging = Staging::create();
  if (!staging) return fail(std::move(staging.error()));
  // The installer script is given the path of this file, not the credential itself.
  if (auto written = staging->write("grant.token", grant.credential, "stage Wellmere grant", "protect Wellmere grant");
      !written) {
    return fail(std::move(written.error()));
  }
  // Stays empty when the grant brings no certificate, and the script builder receives it that way.
  std::optional<fs::path> ca_file;
  if (grant.controller_ca_pem) {
    const std::string& pem = *grant.controller_ca_pem;
    // This looks at the size and the presence of a PEM header; the certificate itself is not
    // parsed here.
    if (pem.size() > kMaxCaBytes || pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fail("Wellmere controller CA is invalid.");
    }
    if (auto written =
            staging->write("controller-ca.pem", pem, "stage Wellmere controller CA", "protect Wellmere controller CA");
        !written) {
      return fail(std::move(written.error()));
    }
    ca_file = staging->path() / "controller-ca.pem";
  }
  const std::string installer = private_network::macos_installer_script(
      runtime, digests, grant.management_url, staging->path() / "grant.token", ca_file, allow_http);
  return install(*staging, installer, protection, grant.credential);
}

// The proof cache: the last proven host and when.
struct Proof {
  std::string host_id;
  // Steady time, so that setting the computer's clock neither extends nor ends a proof.
  std::chrono::steady_clock::time_point at;
};
threads::Guarded<std::optional<Proof>>& proof_cache() {
  // Created on first use and never destroyed, so it stays usable while other static objects are
  // torn down at exit.
  static auto& cache = *new threads::Guarded<std::optional<Proof>>;
  return cache;
}

}  // namespace

// Records the enrollment as incomplete, asks the coordinator for a grant, then checks it, verifies
// the bundled runtime, installs and records completion. A deferral is a successful result, not an
// error. Any failure before the last mark leaves the enrollment recorded as not complete.
Result<NetworkStep> enroll_host_network(const std::string& base, const std::string& session, const std::string& host_id,
                                        const guest_network::Bundle* protection) {
  // A host already marked as deferred keeps that mark until the reply decides; marking it here
  // would pass no deferred state.
  if (!host_config::network_enrollment_deferred(host_id)) {
    if (auto marked = mark(host_id, false, std::nullopt); !marked) return fail(std::move(marked.error()));
  }
  auto url = coordinator::internal::host_url(base, "/me/hosts", host_id, "/private-network-enrollment",
                                             "private-network enrollment");
  if (!url) return fail(std::move(url.error()));
  auto reply = coordinator::internal::send({.method = "POST", .url = *url, .bearer = session, .empty_body = true});
  if (!reply) return fail(fmt::format("private-network enrollment: {}", reply.error()));

  if (reply->status == 503) {
    const auto header = reply->headers.get("Retry-After");
    const auto from_header = header ? retry_after_seconds(*header) : std::nullopt;
    // A 503 counts as a deferral only when its body is recognised as one; any other 503 is an
    // ordinary failure.
    auto deferred = private_network::classify_private_network_unavailable(503, reply->body);
    if (!deferred) return fail("private-network enrollment returned 503");
    // The body's own delay wins and the header merely fills a gap: with none in the body and
    // "Retry-After: 120", the delay is 120 seconds.
    if (!deferred->retry_after_s) deferred->retry_after_s = from_header;
    // Checked before the deferral is recorded: a network still configured here turns the deferral
    // into an error that the owner has to act on.
    if (private_network::status().configured) return fail(std::string(kOldNetworkStillHere));
    if (auto marked = mark(host_id, false, deferred->state); !marked) return fail(std::move(marked.error()));
    return NetworkStep(std::move(*deferred));
  }
  if (reply->status == 401) return fail(std::string(coordinator::kSessionExpired));
  if (!coordinator::internal::is_success(reply->status)) {
    return fail(fmt::format("private-network enrollment returned {}", coordinator::status_text(reply->status)));
  }
  auto grant = private_network::parse_enrollment(reply->body);
  // The parser's text may quote the reply, which carries the credential, so it passes through
  // secrets::peer_error first.
  if (!grant) return fail(fmt::format("private-network enrollment response: {}", secrets::peer_error(grant.error())));
  auto allow_http = check_grant(*grant);
  if (!allow_http) return fail(std::move(allow_http.error()));

  const auto resources = platform::bundle::resource_dir();
  if (!resources) return fail("resolve Host resources: the application has no resource folder");
  const fs::path runtime = *resources / private_network::kRuntimeFolderName;
  // Verified before the administrator is asked for a password; the digests also go into the
  // installer script.
  auto digests = private_network::verify_runtime(runtime);
  if (!digests) return fail(std::move(digests.error()));

  auto outcome = stage_and_install(runtime, *digests, *grant, *allow_http, protection);
  if (!outcome) return fail(std::move(outcome.error()));
  // Reached with failed protection as well, since the network itself is then installed. If the
  // marker cannot be written, the step fails although the installer has run.
  if (auto marked = mark(host_id, true, std::nullopt); !marked) return fail(std::move(marked.error()));
  return NetworkStep(NetworkEnrolled{std::move(*outcome)});
}

// Sends nothing to the coordinator; it records the same kind of deferral as a 503 does, with the
// state "approval" and no message or delay.
Result<DeferredNetwork> defer_network_until_approved(const std::string& host_id) {
  if (auto marked = mark(host_id, false, std::string("approval")); !marked) return fail(std::move(marked.error()));
  return DeferredNetwork{.state = "approval"};
}

// Leaves the reply untouched without a deferral or when it is not an object. Otherwise it
// overwrites these four members, giving an absent message or delay as null rather than leaving it
// out.
void add_network_deferral(nlohmann::json& reply, const std::optional<DeferredNetwork>& deferral) {
  if (!deferral || !reply.is_object()) return;
  reply["private_network"] = "deferred";
  reply["state"] = deferral->state;
  reply["message"] = deferral->message ? nlohmann::json(*deferral->message) : nlohmann::json();
  reply["retry_after_s"] = deferral->retry_after_s ? nlohmann::json(*deferral->retry_after_s) : nlohmann::json();
}

// Reads the whole-seconds form: " +120 " gives 120, while an HTTP date, a lone "+", "++5" or "1.5"
// gives none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view header) {
  for (char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view value = text::trim(header);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161, a 5 gives
    // exactly UINT64_MAX and is accepted, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

// Cheap local checks come first, then the cached proof, then a request to the coordinator. Every
// doubt, including a failed request, answers false.
bool network_enrollment_proven(const std::string& base, const std::optional<std::string>& session,
                               const std::string& host_id, const private_network::PrivateNetworkStatus& status) {
  if (!status.connected) return false;
  if (!host_config::network_enrollment_interrupted(host_id)) return false;
  if (!status.ip || status.ip->empty()) return false;
  auto& clock = clocks::current();
  const bool recently_proven = proof_cache().with([&](const std::optional<Proof>& proven) {
    // The cast drops fractions, so 59.9 seconds still counts and 60 does not. A proof for another
    // host is ignored.
    return proven && proven->host_id == host_id &&
           std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - proven->at).count() <= 59;
  });
  if (recently_proven) return true;
  // Checked after the cache, so a recent proof holds even without a session.
  if (!session) return false;
  // The request runs outside the cache's lock, so a slow reply does not block other callers; two
  // of them may both ask.
  auto record = coordinator::host_detail(base, *session, host_id);
  if (!record || !record->is_object()) return false;
  const auto overlay_it = record->find("overlay");
  const nlohmann::json overlay = overlay_it == record->end() ? nlohmann::json() : *overlay_it;
  if (!overlay.is_object()) return false;
  const auto reported = overlay.find("reported_at");
  if (reported == overlay.end() || !reported->is_number()) return false;
  const auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch.count() < 0) return false;
  const double now = std::chrono::duration<double>(since_epoch).count();
  // Accepts a report less than 600 seconds away in either direction, which tolerates clocks that
  // differ: 599 passes, 600 does not. Written as a negated "less than" so that a NaN is refused
  // too.
  if (!(std::fabs(reported->get<double>() - now) < 600.0)) return false;
  if (json_text::bool_member(overlay, "connected") != true) return false;
  // The coordinator must name the very address this Mac reports, so a record of an earlier address
  // proves nothing.
  if (json_text::string_member(overlay, "ip") != *status.ip) return false;
  // Success alone is stored, replacing any other host's proof; after a false answer the next call
  // asks again.
  proof_cache().with([&](std::optional<Proof>& proven) { proven = Proof{host_id, clock.steady_now()}; });
  return true;
}

void reset_for_tests() {
  proof_cache().with([](std::optional<Proof>& proven) { proven.reset(); });
}

namespace {
// Constructing this object during static initialisation registers the reset, so no other code here
// has to call it.
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

}  // namespace coordinator_commands
