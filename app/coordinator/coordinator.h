#pragma once
// The client of the coordinator, the maker's HTTPS service for accounts, hosts and agents: its
// base address, the stored sign-in session, how requests are authenticated and replies judged,
// the refusal record, and the typed calls of this subsystem.
//
// Every call makes one request through common/http with no time limit unless it says otherwise.
// User calls carry the session as a bearer token; host calls carry the host key. Sessions and keys
// never appear in a message.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/http.h"
#include "common/result.h"

namespace coordinator {

// ---- Base address, session store ----------------------------------------------------------

// The coordinator's one HTTPS origin, without a trailing slash; built into the program.
std::string base();

// The session stored for `base`, from the process-wide cache or else the keychain. A keychain that
// cannot be read answers none and is asked again next time; a missing item is remembered.
std::optional<std::string> load_session(const std::string& base);

// The coordinator's address and the session stored for it: what a command that acts for the
// signed-in owner starts from.
struct Session {
  std::string base;
  std::string token;
};
// The refusal of a command that needs a session, unless the command words its own.
inline constexpr std::string_view kSignInFirst = "sign in first";
// The session for the current base; without one, the failure is `refusal`.
Result<Session> signed_in(std::string_view refusal = kSignInFirst);

// Stores the session in the keychain first; the cache follows only when that worked.
Status save_session(const std::string& base, const std::string& session);
// Deletes the keychain item (missing counts as deleted); then the cache remembers "none", so later
// lookups do not read the keychain again.
Status clear_session(const std::string& base);

// Whether a session is stored for `base` (load_session finds one).
bool session_stored(const std::string& base);

// Gives peer texts the session they withhold. The program entry calls it once at start-up.
void install_session_lookup();

// Forgets every cached session and the cached roster (tests start from "not looked up yet").
void reset_for_tests();

// ---- Replies and refusals ------------------------------------------------------------------

// The whole of a command that makes one call, or a few quick ones: what one call may take.
inline constexpr std::chrono::seconds kCommandLimit{30};

inline constexpr std::string_view kSessionExpired = "session expired — sign in again";
inline constexpr std::string_view kSessionNotAccepted = "session not accepted by the coordinator";

// "503 Service Unavailable": the number, a space and the standard reason phrase, or
// "<unknown status code>" in its place.
std::string status_text(int status);

// How much of a peer's own words a message repeats: the excerpt every message keeps of an outside
// value (secrets::peer_text), so that a refusal of a megabyte never reaches the owner whole.
std::string peer_words(std::string_view text);

// What the application keeps of a reply that refused a request.
struct CoordinatorRefusal {
  std::uint16_t status = 0;  // 0: no answer, or a success reply that could not be read
  std::string message;       // for the owner; may be empty
  std::optional<std::string> code;
  // With status 0 and no answer: how the call failed.
  http::CallFailure::Kind transport = http::CallFailure::Kind::Transport;

  // Never fails: a body that is not JSON gives "{what} returned {status}". The message and the
  // code are the peer's words, cut to peer_words.
  static CoordinatorRefusal from_response(const http::Response& reply, std::string_view what);
  bool operator==(const CoordinatorRefusal&) const = default;
};

// ---- Host credentials ----------------------------------------------------------------------

// ---- Account, host and eligibility queries -------------------------------------------------

// A query's failure with the refusals callers act on told apart from the rest; `message` is the
// text the Result form of the query fails with.
struct QueryFailure {
  enum class Kind {
    Other,
    SessionNotAccepted,  // the coordinator refused the session (401 where the call says so)
    Gone,                // the coordinator no longer knows what was asked about (404 where the call says so)
    // A refusal came on a kept connection and no answer on a new one came in time: it may have
    // been another request's, so nothing may be done on it.
    RefusalUnconfirmed,
  };
  Kind kind = Kind::Other;
  std::string message;
};
template <class T>
using Query = std::expected<T, QueryFailure>;

// GET /me: the reply, whatever its shape. 401: kSessionNotAccepted.
Result<nlohmann::json> me(const std::string& base, const std::string& session);
// The same, with a refused session of kind SessionNotAccepted, and a refusal that came on a kept
// connection and could not be confirmed on a new one of kind RefusalUnconfirmed.
Query<nlohmann::json> try_me(const std::string& base, const std::string& session);
// The session check that the host status polls: try_me, keeping what it learnt. A refusal that
// could not be confirmed reads as the refusal the coordinator last gave this session, when the last
// confirmed answer was one; otherwise it stays RefusalUnconfirmed, never an accepted session.
Query<nlohmann::json> check_session(const std::string& base, const std::string& session);

struct MyHost {
  std::string host_id;
  std::optional<std::string> sharing_scope;  // "workspace" or "me"
  bool can_change_sharing = false;           // false without a sharing scope
  std::optional<std::string> ownership;      // "workspace" or "person"
  bool operator==(const MyHost&) const = default;
};
Result<std::vector<MyHost>> my_hosts(const std::string& base, const std::string& session);

// The text host_detail fails with when the coordinator no longer knows the host (404). The record
// is asked on a new connection: its answers erase registrations.
inline constexpr std::string_view kGone = "gone";
// A time limit of zero is the client's default.
Result<nlohmann::json> host_detail(const std::string& base, const std::string& session, const std::string& host_id,
                                   std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));
// The same, with an unknown host of kind Gone.
Query<nlohmann::json> try_host_detail(const std::string& base, const std::string& session, const std::string& host_id,
                                      std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

struct CellHostingEligibility {
  std::optional<std::string> role;
  bool can_elect = false;
  std::string reason;
  std::optional<std::string> active_profile;
  std::optional<std::uint64_t> active_generation;
  bool active_on_this_host = false;
  std::optional<std::string> election_state;
  bool election_on_this_host = false;
  bool operator==(const CellHostingEligibility&) const = default;
};
// The interface's form: camelCase keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const CellHostingEligibility& eligibility);
Result<CellHostingEligibility> cell_hosting_eligibility(const std::string& base, const std::string& session,
                                                        const std::string& host_id);

// True only when every one of max(attempts, 1) probes of the stored host key, 2 s apart, was
// rejected; every doubt answers false. Never fails.
bool stored_host_registration_rejected(const std::string& base, const std::string& host_id, unsigned attempts);

// The stored session unless `me` says the coordinator no longer accepts it (any other failure
// keeps it). Never fails.
std::optional<std::string> accepted_session(const std::string& base);

// The sign-in providers of GET /auth/providers (fetched by the host status).
struct AuthProviders {
  bool google = false;
  bool apple = false;
  bool email = false;
  bool operator==(const AuthProviders&) const = default;
};
// GET /auth/providers, without credentials. The host status puts its own fallback in place of any
// failure.
Result<AuthProviders> fetch_auth_providers(const std::string& base);
nlohmann::ordered_json to_json(const AuthProviders& providers);

// The workspace's private-network readiness (GET /me/private-network).
struct WorkspacePrivateNetwork {
  std::optional<std::string> backend;
  std::string state = "unknown";  // "ready", "unavailable", "provisioning" or "unknown"
  std::optional<std::uint64_t> retry_after_s;
  bool operator==(const WorkspacePrivateNetwork&) const = default;
};
nlohmann::ordered_json to_json(const WorkspacePrivateNetwork& network);
// GET /me/private-network with the client's default time limit. A 404 is a workspace without one;
// every other success is read as the state. 401: kSessionExpired.
Result<WorkspacePrivateNetwork> workspace_private_network(const std::string& base, const std::string& session);

// ---- Uninstall request of a company computer -----------------------------------------------

namespace uninstall_reply {
struct RequestState {
  std::string state;  // "none", "pending", "approved" or "declined"
  std::optional<std::string> decommission_state;
  bool operator==(const RequestState&) const = default;
};
struct KeyRejected {
  bool operator==(const KeyRejected&) const = default;
};
struct NotCompanyComputer {
  std::string message;
  bool operator==(const NotCompanyComputer&) const = default;
};
struct Refused {
  std::string message;
  bool operator==(const Refused&) const = default;
};
struct NoAnswer {
  std::string message;
  bool operator==(const NoAnswer&) const = default;
};
}  // namespace uninstall_reply

using UninstallReply =
    std::variant<uninstall_reply::RequestState, uninstall_reply::KeyRejected, uninstall_reply::NotCompanyComputer,
                 uninstall_reply::Refused, uninstall_reply::NoAnswer>;

// With a reason, files the request (POST {"reason": …}); without, reads its state (GET). The host
// key is the bearer token; kUninstallRequestLimit for the whole exchange. Never fails: every
// outcome is a reply.
inline constexpr std::chrono::seconds kUninstallRequestLimit{20};
UninstallReply uninstall_request_call(const std::string& base, const std::string& host_id, const std::string& host_key,
                                      const std::optional<std::string>& reason);
UninstallReply host_uninstall_status(const std::string& base, const std::string& host_id, const std::string& host_key);
// Files the request with the reason trimmed and cut to its first 500 characters; an absent
// reason is sent as the empty string.
UninstallReply request_host_uninstall(const std::string& base, const std::string& host_id, const std::string& host_key,
                                      const std::optional<std::string>& reason);

// ---- Decommission ----------------------------------------------------------------------------

// The decommission's answer to a 404: the stored host is not one of the signed-in account's.
inline constexpr std::string_view kNotThisAccount = "This Mac's registration isn't part of the signed-in account.";
// A decommission that was not taken: its message, and whether the coordinator answered that the
// host is not one of the account's (a 404, said as kNotThisAccount).
struct DecommissionFailure {
  std::string message;
  bool not_this_account = false;
};
// POST /me/hosts/{host}/decommission {"delete_vms": …}. The reply, or null for an empty 2xx. A
// time limit of zero is the client's default; running out of it is a transport failure.
std::expected<nlohmann::json, DecommissionFailure> decommission_host(
    const std::string& base, const std::string& session, const std::string& host_id, bool delete_vms,
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

// ---- Customer Cell hosting and backups ------------------------------------------------------
//
// Each call answers the 2xx body as text, for the Cell's own strict readers, or the refusal worded
// as the Cell's flows report it: "{doing}: {transport error}" with status 0, or "{what} returned
// {status}", for some calls followed by ": " and the first 500 characters of the body. The code of
// a refusal is one of the three below when the reply names it, else the coordinator's own.

// The host is updating or offline: an election or recovery may be asked again shortly.
inline constexpr std::string_view kCellHostUpdateRequired = "cell_host_update_required";
inline constexpr std::string_view kCellHostOffline = "cell_host_offline";
// The host still follows an election that was never finished; it can be cancelled and asked anew.
inline constexpr std::string_view kHostHasAnotherCellElection = "host_has_another_cell_election";

using CellReply = std::expected<std::string, CoordinatorRefusal>;

// GET /v1/cells/discovery.
CellReply cell_discovery(const std::string& base, const std::string& session);
// POST /me/cell-hosting/elections with `body`.
CellReply elect_cell_host(const std::string& base, const std::string& session, const nlohmann::json& body);
// DELETE of the election; a 404 counts as cancelled.
CellReply cancel_cell_election(const std::string& base, const std::string& session, std::string_view migration_id);
// POST …/elections/{id}/transfer without a body.
CellReply start_cell_transfer(const std::string& base, const std::string& session, std::string_view migration_id);
// GET …/elections/{id}.
CellReply cell_election_progress(const std::string& base, const std::string& session, std::string_view migration_id);
// POST …/elections/{id}/advance {"target_active": …}.
CellReply advance_cell_election(const std::string& base, const std::string& session, std::string_view migration_id,
                                bool target_active);
// POST /fleet/hosts/{host}/cell-status with the host key; the body goes out in its members' order.
CellReply report_cell_ready(const std::string& base, const std::string& host_id, const std::string& host_key,
                            const nlohmann::ordered_json& body);
CellReply report_cell_active(const std::string& base, const std::string& host_id, const std::string& host_key,
                             const nlohmann::ordered_json& body);
// POST /me/cell-hosting/recoveries with `body`, and …/recoveries/{id}/advance {"target_active": true}.
CellReply prepare_cell_recovery(const std::string& base, const std::string& session, const nlohmann::json& body);
CellReply advance_cell_recovery(const std::string& base, const std::string& session, std::string_view migration_id);
// POST /me/cell-hosting/managed without a body, and …/managed/{id}/advance with the drain proof in
// its members' order.
CellReply prepare_managed_return(const std::string& base, const std::string& session);
CellReply advance_managed_return(const std::string& base, const std::string& session, std::string_view migration_id,
                                 const nlohmann::ordered_json& body);
// POST /me/cell-backups with `body`, POST /me/cell-backups/{id}/complete with `body`, and the list.
CellReply prepare_cell_backup(const std::string& base, const std::string& session, const nlohmann::json& body);
CellReply complete_cell_backup(const std::string& base, const std::string& session, std::string_view backup_id,
                               const nlohmann::json& body);
CellReply cell_backups(const std::string& base, const std::string& session);

// ---- Runtime packs -----------------------------------------------------------------------------

// The catalog is a small document: 20 s for the whole request, or less under a deadline.
inline constexpr std::chrono::seconds kCatalogTimeLimit{20};
// How the catalog is read as the first step of a download: with the download's connection limit,
// its stop, and a sink that takes the body as it arrives (the call then answers an empty text,
// and the sink bounds the body).
struct CatalogRead {
  std::chrono::milliseconds connect_limit{0};
  std::function<bool()> cancelled;
  http::BodySink on_body;
};

// GET of a runtime pack's release catalog at `url` with the session, following redirects.
// The body as text, or the refusal: "the coordinator session expired; sign in again" for a 401,
// "HTTP status {status} for url ({url})" for another failure status, the transport's own text
// (status 0) when no reply came.
std::expected<std::string, CoordinatorRefusal> runtime_pack_catalog(const std::string& url, const std::string& session,
                                                                    const CatalogRead& read = {});

}  // namespace coordinator
