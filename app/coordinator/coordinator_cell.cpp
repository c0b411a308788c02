// The Customer Cell's calls: hosting elections and their progress, recoveries, the return to
// managed hosting, the host's Cell reports and the hosted backups.
#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/secrets.h"
#include "common/text.h"

namespace coordinator {
namespace {

using internal::Call;
using internal::path_segment;

// Holds views, so the texts must outlive the call; the callers here pass literals. Leaving out the
// third value keeps the reply's body out of the message.
struct Wording {
  std::string_view doing;  // "{doing}: {transport error}"
  std::string_view what;   // "{what} returned {status}"
  bool excerpt = false;    // followed by ": " and the start of the body
};

// The codes the Cell's flows act on, named anywhere in the start of the body: the coordinator
// has put them at the top level, inside `detail` and in plain text.
std::optional<std::string> cell_code(std::string_view excerpt) {
  // This code counts only as a whole "code" member in compact JSON, with no space after the colon.
  // The two codes below count wherever their text appears.
  if (excerpt.find(R"("code":")" + std::string(kHostHasAnotherCellElection) + '"') != std::string_view::npos)
    return std::string(kHostHasAnotherCellElection);
  // The order decides when both are present: the first one listed is reported.
  for (std::string_view code : {kCellHostUpdateRequired, kCellHostOffline})
    if (excerpt.find(code) != std::string_view::npos) return std::string(code);
  return std::nullopt;
}

// The one place where this file's replies become results. A success hands back the body undecoded,
// so parsing it is left to the caller; a transport failure is a refusal with status 0.
CellReply judged(const Result<http::Response>& reply, const Wording& wording, bool not_found_is_success = false) {
  if (!reply) return std::unexpected(CoordinatorRefusal{0, fmt::format("{}: {}", wording.doing, reply.error()), {}});
  if (internal::is_success(reply->status) || (not_found_is_success && reply->status == 404)) return reply->body;
  // Invalid UTF-8 is replaced before the cut, so the cut counts whole characters. The cut text
  // serves only the search for a code, which therefore misses one that stands beyond the first 500
  // characters.
  const std::string body = text::utf8_lossy(reply->body);
  const std::string start = text::truncate_chars(body, 500);
  // Supplies the status and any code found in the body's "detail". Its message is replaced just
  // below by the wording of this call.
  auto refusal = CoordinatorRefusal::from_response(*reply, wording.what);
  // The start shown may echo our secrets: withheld as any refusal's words are.
  refusal.message = wording.excerpt ? fmt::format("{} returned {}: {}", wording.what, status_text(reply->status),
                                                  secrets::peer_refusal(body, 500))
                                    : fmt::format("{} returned {}", wording.what, status_text(reply->status));
  // A code found in the text wins over the one from "detail". Without a match the earlier code
  // stays, so callers still see codes that are not known here.
  if (auto code = cell_code(start)) refusal.code = std::move(code);
  return std::unexpected(std::move(refusal));
}

// Only the id is escaped; the rest is appended as it is and must be a fixed path with its own
// leading slash. An id "m/1" with "/advance" ends in "elections/m%2F1/advance".
std::string election_url(const std::string& base, std::string_view migration_id, std::string_view rest = {}) {
  return fmt::format("{}/me/cell-hosting/elections/{}{}", base, path_segment(migration_id), rest);
}

// Shared by the readiness and active reports, which post to the same address and differ only in
// the body and the wording. The body is ordered JSON, so its members are sent in the order the
// caller added them.
CellReply host_report(const std::string& base, const std::string& host_id, const std::string& host_key,
                      const nlohmann::ordered_json& body, const Wording& wording) {
  Call call{.method = "POST",
            .url = fmt::format("{}/fleet/hosts/{}/cell-status", base, path_segment(host_id)),
            .ordered_body = body};
  // The host proves itself with its own key here; no session is sent, so these reports do not
  // depend on a user being signed in.
  call.headers.add("X-Host-Key", host_key);
  return judged(internal::send(call), wording);
}

}  // namespace

// The body is returned as received, and a refusal names only the status, without an excerpt.
CellReply cell_discovery(const std::string& base, const std::string& session) {
  return judged(internal::send({.url = base + "/v1/cells/discovery", .bearer = session}),
                {"discover Customer Cell", "Customer Cell discovery"});
}

CellReply elect_cell_host(const std::string& base, const std::string& session, const nlohmann::json& body) {
  // The excerpt is asked for here so that the coordinator's reason reaches the message. A code
  // such as kHostHasAnotherCellElection is recognised whether or not an excerpt is shown.
  return judged(
      internal::send(
          {.method = "POST", .url = base + "/me/cell-hosting/elections", .bearer = session, .json_body = body}),
      {"elect this Host for Customer Cell hosting", "Customer Cell election", true});
}

// Cancelling an election that is already gone counts as done, so repeating the call after a lost
// reply succeeds. The returned body may then be that of the 404.
CellReply cancel_cell_election(const std::string& base, const std::string& session, std::string_view migration_id) {
  return judged(
      internal::send(
          {.method = "DELETE", .url = election_url(base, migration_id), .bearer = session, .empty_body = true}),
      {"cancel stale Customer Cell election", "Customer Cell election replacement", true},
      /*not_found_is_success=*/true);
}

// The election is named by the path alone, so the request has no body and says so with a zero
// Content-Length.
CellReply start_cell_transfer(const std::string& base, const std::string& session, std::string_view migration_id) {
  return judged(internal::send({.method = "POST",
                                .url = election_url(base, migration_id, "/transfer"),
                                .bearer = session,
                                .empty_body = true}),
                {"start encrypted Customer Cell transfer", "Customer Cell transfer", true});
}

// Reads the election's own address, the one that cancel_cell_election deletes. A 404 is a refusal
// here, unlike there.
CellReply cell_election_progress(const std::string& base, const std::string& session, std::string_view migration_id) {
  return judged(internal::send({.url = election_url(base, migration_id), .bearer = session}),
                {"read Customer Cell migration progress", "Customer Cell migration progress"});
}

// The caller states whether the target is active; advance_cell_recovery, in contrast, sends true
// each time.
CellReply advance_cell_election(const std::string& base, const std::string& session, std::string_view migration_id,
                                bool target_active) {
  return judged(internal::send({.method = "POST",
                                .url = election_url(base, migration_id, "/advance"),
                                .bearer = session,
                                .json_body = nlohmann::json{{"target_active", target_active}}}),
                {"advance Customer Cell migration", "Customer Cell migration advance", true});
}

CellReply report_cell_ready(const std::string& base, const std::string& host_id, const std::string& host_key,
                            const nlohmann::ordered_json& body) {
  // No excerpt is requested, so a refused report shows the status but not the coordinator's words.
  return host_report(base, host_id, host_key, body,
                     {"report Customer Cell readiness", "Customer Cell readiness report"});
}

CellReply report_cell_active(const std::string& base, const std::string& host_id, const std::string& host_key,
                             const nlohmann::ordered_json& body) {
  // Same address as the readiness report; the body has to tell the two apart.
  return host_report(base, host_id, host_key, body, {"report active Customer Cell", "Customer Cell active report"});
}

// The caller builds the body, and the later advance takes the migration id as a separate argument.
CellReply prepare_cell_recovery(const std::string& base, const std::string& session, const nlohmann::json& body) {
  return judged(
      internal::send(
          {.method = "POST", .url = base + "/me/cell-hosting/recoveries", .bearer = session, .json_body = body}),
      {"prepare Customer Cell recovery", "Customer Cell recovery preparation", true});
}

// Has no parameter for the target's state: calling it tells the coordinator that the target is
// active, so call it only once that holds.
CellReply advance_cell_recovery(const std::string& base, const std::string& session, std::string_view migration_id) {
  return judged(
      internal::send({.method = "POST",
                      .url = fmt::format("{}/me/cell-hosting/recoveries/{}/advance", base, path_segment(migration_id)),
                      .bearer = session,
                      .json_body = nlohmann::json{{"target_active", true}}}),
      {"advance Customer Cell recovery", "Customer Cell recovery advance", true});
}

// Sends neither an id nor a body; the session alone says whose Cell is meant. The advance below
// does need a migration id.
CellReply prepare_managed_return(const std::string& base, const std::string& session) {
  return judged(
      internal::send(
          {.method = "POST", .url = base + "/me/cell-hosting/managed", .bearer = session, .empty_body = true}),
      {"prepare managed Customer Cell return", "Managed Customer Cell return", true});
}

// Takes ordered JSON, so the members keep the caller's order; a plain nlohmann::json would sort
// them by key.
CellReply advance_managed_return(const std::string& base, const std::string& session, std::string_view migration_id,
                                 const nlohmann::ordered_json& body) {
  return judged(
      internal::send({.method = "POST",
                      .url = fmt::format("{}/me/cell-hosting/managed/{}/advance", base, path_segment(migration_id)),
                      .bearer = session,
                      .ordered_body = body}),
      {"advance managed Customer Cell return", "Managed Customer Cell return advance", true});
}

// First of two steps: complete_cell_backup then needs a backup id for its path.
CellReply prepare_cell_backup(const std::string& base, const std::string& session, const nlohmann::json& body) {
  return judged(
      internal::send({.method = "POST", .url = base + "/me/cell-backups", .bearer = session, .json_body = body}),
      {"prepare hosted Cell backup", "Hosted Cell backup preparation"});
}

CellReply complete_cell_backup(const std::string& base, const std::string& session, std::string_view backup_id,
                               const nlohmann::json& body) {
  // The id is escaped as one path segment, so a "/" in it cannot change which address is called.
  return judged(internal::send({.method = "POST",
                                .url = fmt::format("{}/me/cell-backups/{}/complete", base, path_segment(backup_id)),
                                .bearer = session,
                                .json_body = body}),
                {"verify hosted Cell backup", "Hosted Cell backup verification"});
}

// Shares its address with prepare_cell_backup; this one carries no body.
CellReply cell_backups(const std::string& base, const std::string& session) {
  return judged(internal::send({.url = base + "/me/cell-backups", .bearer = session}),
                {"list hosted Cell backups", "Hosted Cell backup list"});
}

}  // namespace coordinator
