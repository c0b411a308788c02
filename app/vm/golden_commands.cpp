/*
 * Turns golden-image commands into HTTP requests to the host service and hands back the JSON body,
 * or an error text when a call fails or is refused. Seven commands share forward() and differ in
 * method, path, body and in the function that words a refusal. The status command goes its own
 * way: while a restore image is downloading, it takes the image's full size from the bundled
 * catalog and compares it with the file in the cache. An obstacle in that extra work leaves the
 * status as received, so progress can be absent but does not turn a good status into an error. No
 * state is kept between calls.
 */
#include "app/vm/golden_commands.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "app/platform/bundle.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/saturating.h"
#include "common/text.h"

namespace golden_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;  // percent-escapes kept
};

// libcurl allocates the text it returns, so it is copied and then released with curl_free. A part
// the URL lacks gives none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Scheme and host are lowered so that callers can compare them exactly; the path keeps its case
// because it names a file. With flags 0 libcurl refuses a text without a scheme instead of
// guessing one.
std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  return UrlParts{text::ascii_lower(*scheme), text::ascii_lower(*host), *path};
}

// stat follows symbolic links, so a linked image counts with its target's size. An absent file and
// an unreadable one both give none.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The forwarding of one command: the body parsed on 200, `refused` for every other status.
template <class Refused>
Result<json> forward(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                     Refused refused) {
  // Stays alive until the return, so that the limit spans the whole command and not just one step
  // of it.
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  auto reply = host_daemon::request(method, path, body, host_daemon::kWorkTimeLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(refused(*reply));
  return host_daemon::parse_body(reply->body);
}

// The returned function keeps only a view of the path, so the text must outlive it; the callers
// here pass literals. A 409 for /golden/build reads "daemon /golden/build -> 409: " followed by
// the body as peer_text returns it.
auto with_body(std::string_view path) {
  return [path](const host_daemon::Reply& r) {
    return fmt::format("daemon {} -> {}: {}", path, r.status, secrets::peer_text(r.body));
  };
}

}  // namespace

std::optional<nlohmann::ordered_json> macos_restore_download_progress(std::string_view catalog, const fs::path& cache,
                                                                      std::string_view version,
                                                                      std::string_view build) {
  auto parsed = json_text::parse(catalog);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto entries = parsed->find("entries");
  if (entries == parsed->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  // The first entry that matches both version and build wins; later duplicates are not looked at.
  const json* entry = nullptr;
  for (const auto& candidate : *entries) {
    if (json_text::string_member(candidate, "version") == version &&
        json_text::string_member(candidate, "build") == build) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  const auto size = entry->find("size");
  // The size is the divisor of the percentage, so zero is refused here. Negative and fractional
  // numbers fail the unsigned test.
  if (size == entry->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) return std::nullopt;
  const std::uint64_t total = size->get<std::uint64_t>();
  const auto url_text = json_text::string_member(*entry, "url");
  if (!url_text) return std::nullopt;
  const auto url = parse_url(*url_text);
  // An entry that points to another host or scheme gives no progress at all, even if a file of
  // that name lies in the cache.
  if (!url || url->scheme != "https" || url->host != kRestoreImageHost) return std::nullopt;
  // The cached file is named after the last path segment: "/a/b/Restore.ipsw" gives
  // "Restore.ipsw". Escapes stay encoded, so a "%2F" cannot turn into a separator.
  const auto slash = url->path.rfind('/');
  const std::string image = slash == std::string::npos ? url->path : url->path.substr(slash + 1);
  // A path ending in a slash leaves no name, and the dot names would measure the cache folder or
  // its parent instead of an image.
  if (image.empty() || image == "." || image == "..") return std::nullopt;

  std::uint64_t received = 0;
  // The finished file takes precedence over a ".part" file left beside it. With neither present
  // the count stays 0, which is reported as 0 percent and not as none.
  if (auto finished = size_of(cache / image)) {
    received = *finished;
  } else if (auto partial = size_of(cache / (image + ".part"))) {
    received = *partial;
  }
  // A file larger than the catalog's size would otherwise show more than 100 percent.
  received = std::min(received, total);
  // Multiplying before dividing keeps the whole-number percentage: 5,000 of 15,000 bytes gives
  // 500,000 / 15,000 = 33, where dividing first would give 0. Saturation keeps a huge size from
  // wrapping round to a small product.
  const std::uint64_t product = saturating::mul(received, 100);
  nlohmann::ordered_json progress;
  progress["receivedBytes"] = received;
  progress["totalBytes"] = total;
  progress["percent"] = product / total;
  return progress;
}

Result<nlohmann::json> setup_build_golden() {
  return golden_commands::forward("POST", "/golden/build", "", with_body("/golden/build"));
}

Result<nlohmann::ordered_json> setup_golden_status() {
  const http::ScopedDeadline whole_command(host_daemon::kCommandLimit);
  auto status = host_daemon::golden_status();
  if (!status) return status;
  // Progress is worked out only in the building phase and, below, only for the download step;
  // other states skip the file reads.
  if (!status->is_object() || json_text::string_member(*status, "phase") != "building") return status;
  const auto step = json_text::string_member(*status, "step");
  if (!step || !step->starts_with(golden_commands::kDownloadStepPrefix)) return status;
  const std::string version = json_text::string_member(*status, "guest_os_version").value_or("");
  const std::string build = json_text::string_member(*status, "guest_os_build").value_or("");
  const auto resources = platform::bundle::resource_dir();
  const auto home = env::home();
  if (!resources || !home) return status;
  auto catalog =
      files::read_file(*resources / "daemon-src" / "resources" / "macos-restore-catalog.json", files::Links::Follow);
  if (!catalog) return status;
  if (auto progress =
          golden_commands::macos_restore_download_progress(*catalog, env::data_dir_in(*home) / "cache", version, build))
    (*status)["download_progress"] = std::move(*progress);
  return status;
}

Result<nlohmann::json> setup_golden_permissions() {
  return golden_commands::forward("GET", "/golden/permissions", "", with_body("/golden/permissions"));
}

Result<nlohmann::json> setup_golden_open_permission(const std::string& pane) {
  // Building the body through the JSON library escapes quotes and backslashes in the pane name, so
  // it stays a single string value.
  const std::string body = json_text::to_compact(nlohmann::json{{"pane", pane}});
  return golden_commands::forward("POST", "/golden/permissions/open", body, with_body("/golden/permissions/open"));
}

Result<nlohmann::json> setup_golden_credential() {
  // The reply carries the credential: a refusal names the status only, never the body.
  return golden_commands::forward("GET", "/golden/credential", "", [](const host_daemon::Reply& r) {
    return fmt::format("daemon /golden/credential -> {}", r.status);
  });
}

Result<nlohmann::json> setup_golden_finalize() {
  return golden_commands::forward("POST", "/golden/finalize", "", with_body("/golden/finalize"));
}

Result<nlohmann::json> setup_golden_requalify() {
  return golden_commands::forward("POST", "/golden/requalify", "", with_body("/golden/requalify"));
}

Result<nlohmann::json> setup_golden_reset() {
  return golden_commands::forward("POST", "/golden/reset", "", with_body("/golden/reset"));
}

}  // namespace golden_commands
