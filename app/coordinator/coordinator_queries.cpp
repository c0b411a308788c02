// Read-only calls about the signed-in account and this Mac's registration, and their records.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/host_config.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/seam.h"
#include "common/thread.h"

namespace coordinator {
namespace {

// Also the cut-off for retrying: stored_host_registration_rejected makes no further probe once the
// time left is this long or shorter. Three attempts mean two pauses, so at least 4 s of waiting.
constexpr std::chrono::seconds kProbePause{2};

using internal::Call;
using internal::judge;
using internal::send;

// The member's value when it is exactly one of `words`, case included. An absent key and an
// unlisted word both give nullopt, so a caller can't tell them apart; a word newly sent by the
// coordinator reads as absent until it is listed here.
std::optional<std::string> one_of(const nlohmann::json& object, std::string_view key,
                                  std::initializer_list<std::string_view> words) {
  auto value = json_text::string_member(object, key);
  if (value && std::find(words.begin(), words.end(), *value) != words.end()) return value;
  return std::nullopt;
}

// Strict reading of a typed reply: the object, with no key given twice.
Result<nlohmann::json> typed_object(std::string_view body, std::string_view type_name) {
  // Read first, so a body that isn't JSON fails with decode_body's own message before the stricter
  // checks run.
  auto parsed = decode_body(body);
  if (!parsed) return parsed;
  // This second parse is run only for its verdict: it refuses a repeated key, and its value is
  // dropped in favour of the one already in `parsed`.
  if (auto strict = json_text::parse(body); !strict) return fail(decoding_error(strict.error()));
  // Valid JSON of another shape, such as a list, stops here, so callers may look up members
  // without checking the type again.
  if (!parsed->is_object()) {
    return fail(decoding_error(json_text::type_error(*parsed, fmt::format("struct {}", type_name))));
  }
  return parsed;
}

// The reply judged by `texts`; a failure whose status is `status` is of kind `kind`.
Query<nlohmann::json> judge_kind(const Result<http::Response>& reply, const internal::Texts& texts, int status,
                                 QueryFailure::Kind kind) {
  // judge alone decides between success and failure; `status` merely sorts the failures.
  auto judged = judge(reply, texts);
  if (judged) return std::move(*judged);
  // The kind is taken from the reply because the judged error is plain text. A transport failure
  // has no reply, hence no status, and is always Other.
  const bool of_kind = reply && reply->status == status;
  return std::unexpected(QueryFailure{of_kind ? kind : QueryFailure::Kind::Other, std::move(judged.error())});
}

// Drops the failure's kind and keeps its message, for the plain forms me and host_detail.
Result<nlohmann::json> text_failure(Query<nlohmann::json> query) {
  if (!query) return fail(std::move(query.error().message));
  return std::move(*query);
}

using json_fields::Absent;
using json_fields::Field;

// The interface's forms: camelCase keys, absent values as null.
constexpr auto kEligibilityRecord = json_fields::record(
    Field{"role", &CellHostingEligibility::role}, Field{"canElect", &CellHostingEligibility::can_elect},
    Field{"reason", &CellHostingEligibility::reason}, Field{"activeProfile", &CellHostingEligibility::active_profile},
    Field{"activeGeneration", &CellHostingEligibility::active_generation},
    Field{"activeOnThisHost", &CellHostingEligibility::active_on_this_host},
    Field{"electionState", &CellHostingEligibility::election_state},
    Field{"electionOnThisHost", &CellHostingEligibility::election_on_this_host});
// The coordinator's form: snake_case keys; a null is read as an absent key.
constexpr auto kEligibilityReply = json_fields::record<CellHostingEligibility>(
    "CellHostingEligibility", json_fields::Form::object, Field{"role", &CellHostingEligibility::role, Absent::kept},
    Field{"can_elect", &CellHostingEligibility::can_elect}, Field{"reason", &CellHostingEligibility::reason},
    Field{"active_profile", &CellHostingEligibility::active_profile, Absent::kept},
    Field{"active_generation", &CellHostingEligibility::active_generation, Absent::kept},
    Field{"active_on_this_host", &CellHostingEligibility::active_on_this_host},
    Field{"election_state", &CellHostingEligibility::election_state, Absent::kept},
    Field{"election_on_this_host", &CellHostingEligibility::election_on_this_host});
// Used for writing only. Replies are read by hand in auth_providers_from, where an absent provider
// becomes false.
constexpr auto kProvidersRecord =
    json_fields::record(Field{"google", &AuthProviders::google}, Field{"apple", &AuthProviders::apple},
                        Field{"email", &AuthProviders::email});
// Used for writing only. The coordinator's key is retry_after_s, read in
// workspace_private_network_from; the interface gets retryAfterS.
constexpr auto kWorkspaceNetworkRecord = json_fields::record(
    Field{"backend", &WorkspacePrivateNetwork::backend}, Field{"state", &WorkspacePrivateNetwork::state},
    Field{"retryAfterS", &WorkspacePrivateNetwork::retry_after_s});

}  // namespace

Query<nlohmann::json> try_me(const std::string& base, const std::string& session) {
  // A refused session is taken for signed out. The check is polled, so it keeps its connection;
  // a refusal on it counts once a new connection says it too.
  const internal::Texts texts{.transport = "reach coordinator", .on_401 = kSessionNotAccepted, .returned = "/me"};
  // send_call is used here because its error carries `unconfirmed`, the status that a new
  // connection could not repeat.
  auto reply = internal::send_call(Call{.url = base + "/me", .bearer = session, .confirm_on_new_connection = {401}});
  // This must come before the judging below: an unconfirmed 401 arrives as an error with no reply,
  // and judge_kind would file it under Other, hiding it from check_session.
  if (!reply && reply.error().unconfirmed == 401) {
    return std::unexpected(QueryFailure{QueryFailure::Kind::RefusalUnconfirmed,
                                        fmt::format("{}: {}", texts.transport, reply.error().message)});
  }
  // Narrows the richer error of send_call to the text that judge accepts. A confirmed 401 is still
  // a reply here, so its status survives and gives the SessionNotAccepted kind.
  Result<http::Response> judged = reply ? Result<http::Response>(std::move(*reply))
                                        : Result<http::Response>(fail(std::move(reply.error().message)));
  return judge_kind(judged, texts, 401, QueryFailure::Kind::SessionNotAccepted);
}

namespace {
// The session whose last confirmed answer from the session check was a refusal.
threads::Guarded<std::optional<std::string>>& refused_session() {
  // Allocated once and never freed, so a thread still polling while the process exits doesn't meet
  // a destroyed object.
  static auto& refused = *new threads::Guarded<std::optional<std::string>>;
  return refused;
}
void forget_refused_session() {
  refused_session().with([](auto& refused) { refused.reset(); });
}
const seam::RegisterReset registered_refusal_reset(&forget_refused_session);
}  // namespace

// Adds a memory of one refused session to try_me. Say a poll gets a confirmed 401: the session is
// remembered. The next poll gets a 401 it can't confirm: it still reports SessionNotAccepted. A
// later success forgets the session, and an unconfirmed 401 after that is reported as
// RefusalUnconfirmed.
Query<nlohmann::json> check_session(const std::string& base, const std::string& session) {
  // The network call is made before the lock is taken, so a slow coordinator doesn't hold up other
  // threads at the guarded value.
  auto answer = try_me(base, session);
  // A success has no kind; Other merely stands in for it, since it matches neither of the kinds
  // tested below.
  const auto kind = answer ? QueryFailure::Kind::Other : answer.error().kind;
  // The update and the reading share one lock, so no other thread's answer can slip in between
  // them.
  const bool knew_refused = refused_session().with([&](auto& refused) {
    // A success clears only the refusal of the same session; a refusal remembered for another
    // session stays. Timeouts and other failures change nothing, as they say nothing about the
    // session.
    if (answer && refused == session) refused.reset();
    // There is one slot: a refusal of a second session replaces the first.
    if (kind == QueryFailure::Kind::SessionNotAccepted) refused = session;
    return refused == session;
  });
  // A poll whose confirmation ran out of time says what the last confirmed answer said: the owner
  // sees no change that the coordinator did not make.
  if (kind == QueryFailure::Kind::RefusalUnconfirmed && knew_refused) {
    return std::unexpected(QueryFailure{QueryFailure::Kind::SessionNotAccepted, std::string(kSessionNotAccepted)});
  }
  return answer;
}

// Goes to try_me and not check_session, so the remembered refusal is neither used nor changed, and
// an unconfirmed 401 comes back as a "reach coordinator" message.
Result<nlohmann::json> me(const std::string& base, const std::string& session) {
  return text_failure(try_me(base, session));
}

// Reads leniently: a reply without a "hosts" list gives an empty vector and no error. An empty
// result therefore doesn't prove that the account has no computers.
std::vector<MyHost> my_hosts_from(const nlohmann::json& reply) {
  std::vector<MyHost> hosts;
  if (!reply.is_object()) return hosts;
  const auto list = reply.find("hosts");
  if (list == reply.end() || !list->is_array()) return hosts;
  for (const auto& entry : *list) {
    auto host_id = json_text::string_member(entry, "host_id");
    // An entry without an id is left out, and the rest of the list is still read.
    if (!host_id) continue;
    MyHost host{.host_id = std::move(*host_id)};
    host.sharing_scope = one_of(entry, "sharing_scope", {"workspace", "me"});
    // The right to change sharing counts only together with a scope this code knows. An entry with
    // sharing_scope "team" and can_change_sharing true ends up with no scope and false.
    host.can_change_sharing = host.sharing_scope && json_text::bool_member(entry, "can_change_sharing").value_or(false);
    host.ownership = one_of(entry, "ownership", {"workspace", "person"});
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Fails when the call itself fails or is refused; a successful reply of an unexpected shape is an
// empty list instead.
Result<std::vector<MyHost>> my_hosts(const std::string& base, const std::string& session) {
  auto reply = judge(send(Call{.url = base + "/me/hosts", .bearer = session}),
                     {.transport = "list hosts", .on_401 = kSessionExpired, .returned = "/me/hosts"});
  if (!reply) return fail(std::move(reply.error()));
  return my_hosts_from(*reply);
}

// Ids keep the order of the reply, and repeated ones are not merged.
Result<std::vector<std::string>> my_host_ids(const std::string& base, const std::string& session) {
  auto hosts = my_hosts(base, session);
  if (!hosts) return fail(std::move(hosts.error()));
  std::vector<std::string> ids;
  for (auto& host : *hosts) ids.push_back(std::move(host.host_id));
  return ids;
}

Query<nlohmann::json> try_host_detail(const std::string& base, const std::string& session, const std::string& host_id,
                                      std::chrono::milliseconds time_limit) {
  auto url = internal::host_url(base, "/fleet/hosts", host_id, "", "host detail");
  // No request has been sent at this point, so this failure says nothing about whether the host
  // still exists.
  if (!url) return std::unexpected(QueryFailure{.message = std::move(url.error())});
  // A host the coordinator no longer knows, or whose removal is done, has its registration cleared.
  return judge_kind(send(Call{.url = *url, .bearer = session, .time_limit = time_limit, .new_connection = true}),
                    {.transport = "host detail", .on_404 = kGone, .returned = fmt::format("/fleet/hosts/{}", host_id)},
                    404, QueryFailure::Kind::Gone);
}

// The Gone kind is lost here. A caller that acts on a removed host needs try_host_detail.
Result<nlohmann::json> host_detail(const std::string& base, const std::string& session, const std::string& host_id,
                                   std::chrono::milliseconds time_limit) {
  return text_failure(try_host_detail(base, session, host_id, time_limit));
}

// ---- Customer Cell eligibility --------------------------------------------------------------

nlohmann::ordered_json to_json(const CellHostingEligibility& e) { return json_fields::write(e, kEligibilityRecord); }

// Works in three steps: a strict parse, the removal of nulls, then the typed read. For example,
// {"role": null, "can_elect": true} reaches the reader as {"can_elect": true}.
Result<CellHostingEligibility> cell_hosting_eligibility_from(std::string_view body) {
  auto object = typed_object(body, "CellHostingEligibility");
  if (!object) return fail(std::move(object.error()));
  nlohmann::json present = nlohmann::json::object();
  // Values are moved out, which leaves `object` hollow; nothing below may read it.
  for (auto& [key, value] : object->items())
    if (!value.is_null()) present[key] = std::move(value);
  auto e = json_fields::read(present, kEligibilityReply);
  if (!e) return fail(decoding_error(e.error()));
  return e;
}

// The host id travels as a query parameter here, not as part of the path, hence with_query in
// place of host_url.
Result<CellHostingEligibility> cell_hosting_eligibility(const std::string& base, const std::string& session,
                                                        const std::string& host_id) {
  auto url = internal::with_query(base + "/me/cell-hosting/eligibility", "host_id", host_id);
  if (!url) return fail(fmt::format("bad coordinator url: {}", url.error()));
  // Asks for the body as text and not as parsed JSON: a repeated key can be noticed only in the
  // original text, because a parsed object holds one value per key.
  auto body =
      internal::judge_body(send(Call{.url = *url, .bearer = session}), {.transport = "check Customer Cell eligibility",
                                                                        .on_401 = kSessionExpired,
                                                                        .returned = "/me/cell-hosting/eligibility"});
  if (!body) return fail(std::move(body.error()));
  return cell_hosting_eligibility_from(*body);
}

// ---- Host-key probe and session check --------------------------------------------------------

HostKeyProbe classify_host_key_probe(int status, std::string_view body) {
  // A 403 counts as accepted: it is read as a refusal of this request, not of the key.
  if (internal::is_success(status) || status == 403) return HostKeyProbe::accepted;
  if (status == 401) {
    // A bare 401 isn't enough to reject a key. The body must carry this exact "detail" text, so a
    // 401 with an HTML page, or with other wording, falls through to inconclusive.
    auto parsed = decode_body(body);
    if (parsed && json_text::string_member(*parsed, "detail") == "invalid or missing credentials") {
      return HostKeyProbe::rejected;
    }
  }
  // Everything else lands here, such as a 404 or a 500, since neither tells whether the key is
  // good.
  return HostKeyProbe::inconclusive;
}

// Inconclusive covers every case without a verdict: malformed credentials, for which nothing is
// sent, and a call that got no reply.
HostKeyProbe check_host_key(const std::string& base, const std::string& host_id, const std::string& host_key) {
  // Must stay ahead of the formatting below, which puts host_id into the path as it stands,
  // without host_url.
  if (!well_formed_host_credentials(host_id, host_key)) return HostKeyProbe::inconclusive;
  // A rejected key has its registration erased.
  Call call{.url = fmt::format("{}/fleet/hosts/{}/livekit-desired", base, host_id),
            .time_limit = std::chrono::seconds(15),
            .new_connection = true};
  // This endpoint gets the key in its own header, whereas the uninstall request sends it as the
  // bearer.
  call.headers.add("x-host-key", host_key);
  auto reply = send(call);
  if (!reply) return HostKeyProbe::inconclusive;
  return classify_host_key_probe(reply->status, reply->body);
}

// True only when every probe in a row says rejected; a single accepted or inconclusive answer ends
// the loop with false. With attempts = 3 the sequence is probe, 2 s, probe, 2 s, probe. The key is
// read once, so all probes test the same one.
bool stored_host_registration_rejected(const std::string& base, const std::string& host_id, unsigned attempts) {
  const auto host_key = host_config::current_host_key();
  // Without a saved key there is nothing the coordinator could have rejected.
  if (!host_key) return false;
  // Zero attempts count as one. Otherwise the loop would be skipped and the function would return
  // true without having asked anything.
  const unsigned probes = std::max(attempts, 1u);
  for (unsigned i = 0; i < probes; ++i) {
    if (i > 0) {
      // A deadline that ends before the next probe could be made leaves the doubt standing.
      if (const auto left = http::time_left(); left && *left <= kProbePause) return false;
      clocks::current().sleep_for(kProbePause);
    }
    if (check_host_key(base, host_id, *host_key) != HostKeyProbe::rejected) return false;
  }
  return true;
}

// Gives the saved session unless the coordinator definitely refuses it. A network failure or an
// unconfirmed 401 still returns the session, so a result means "not known to be refused". The call
// waits on the network.
std::optional<std::string> accepted_session(const std::string& base) {
  auto session = load_session(base);
  if (!session) return std::nullopt;
  if (auto who = try_me(base, *session); !who && who.error().kind == QueryFailure::Kind::SessionNotAccepted)
    return std::nullopt;
  return session;
}

// ---- Sign-in providers, workspace private network --------------------------------------------

Result<AuthProviders> auth_providers_from(std::string_view body) {
  auto object = typed_object(body, "AuthProviders");
  if (!object) return fail(std::move(object.error()));
  // A provider the reply does not mention is not offered; one of the wrong type spoils the reply.
  AuthProviders providers;
  // Pairs each key with the field it fills, so a new provider needs an entry here as well as in
  // kProvidersRecord.
  for (auto [key, out] : {std::pair{"google", &providers.google}, std::pair{"apple", &providers.apple},
                          std::pair{"email", &providers.email}}) {
    // There are two layers: the outer one fails on a wrong type, the inner one is empty for an
    // absent key. {"google": true} gives true, false, false; {"apple": "yes"} fails as a whole.
    auto value = json_text::member<bool>(*object, key);
    if (!value) return fail(decoding_error(value.error()));
    *out = value->value_or(false);
  }
  return providers;
}

// Sends no session, so it can be called before anyone has signed in.
Result<AuthProviders> fetch_auth_providers(const std::string& base) {
  auto body = internal::judge_body(send(Call{.url = base + "/auth/providers"}),
                                   {.transport = "auth providers", .returned = "/auth/providers"});
  if (!body) return fail(std::move(body.error()));
  return auth_providers_from(*body);
}

nlohmann::ordered_json to_json(const AuthProviders& p) { return json_fields::write(p, kProvidersRecord); }

// Any status but 200 gives the default record and leaves the body unread.
WorkspacePrivateNetwork workspace_private_network_from(int status, const nlohmann::json& body) {
  WorkspacePrivateNetwork network;
  if (status != 200) return network;
  network.backend = json_text::string_member(body, "backend");
  // After a 200 the state is always filled: an absent or unfamiliar word becomes "unknown".
  network.state = one_of(body, "state", {"ready", "unavailable", "provisioning"}).value_or("unknown");
  if (body.is_object()) {
    // Whole non-negative numbers only: 30.0 or -1 is no retry time.
    if (auto it = body.find("retry_after_s"); it != body.end() && it->is_number_unsigned()) {
      // nlohmann's parser marks a 30 read from text as unsigned. A value built in code from a
      // signed int 30 is not marked so and would be skipped, which matters when a body is made by
      // hand.
      network.retry_after_s = it->get<std::uint64_t>();
    }
  }
  return network;
}

Result<WorkspacePrivateNetwork> workspace_private_network(const std::string& base, const std::string& session) {
  // The default limit: the interface polls this every 300 s, and a poll that never ends would
  // keep a thread for good.
  const auto reply = send(Call{.url = base + "/me/private-network", .bearer = session});
  // Caught before judging, so a 404 is an ordinary answer with the default record, not an error to
  // show.
  if (reply && reply->status == 404) return workspace_private_network_from(404, nlohmann::json());
  auto body = internal::judge_body(
      reply, {.transport = "check the private network", .on_401 = kSessionExpired, .returned = "/me/private-network"});
  if (!body) return fail(std::move(body.error()));
  // Repeated keys are tolerated here, unlike in typed_object.
  auto parsed = json_text::parse(*body, {.refuse_duplicate_keys = false});
  if (!parsed) return fail(std::move(parsed.error()));
  // Passes 200 whatever success status came back, because the reader fills the record for 200
  // only.
  return workspace_private_network_from(200, *parsed);
}

nlohmann::ordered_json to_json(const WorkspacePrivateNetwork& n) {
  return json_fields::write(n, kWorkspaceNetworkRecord);
}

// ---- Runtime packs -----------------------------------------------------------------------------

std::expected<std::string, CoordinatorRefusal> runtime_pack_catalog(const std::string& url, const std::string& session,
                                                                    const CatalogRead& read) {
  auto reply = internal::send_call({.url = url,
                                    .bearer = session,
                                    .time_limit = kCatalogTimeLimit,
                                    .connect_limit = read.connect_limit,
                                    .follow_redirects = true,
                                    .cancelled = read.cancelled,
                                    .on_body = read.on_body});
  // Status 0 marks that no HTTP answer was obtained; only this refusal carries the kind of the
  // transport error.
  if (!reply)
    return std::unexpected(CoordinatorRefusal{0, std::move(reply.error().message), std::nullopt, reply.error().kind});
  // Tested before the general branch, which would otherwise answer an expired session with a bare
  // status and URL.
  if (reply->status == 401)
    return std::unexpected(CoordinatorRefusal{401, "the coordinator session expired; sign in again", std::nullopt});
  if (!internal::is_success(reply->status))
    return std::unexpected(
        CoordinatorRefusal{static_cast<std::uint16_t>(reply->status),
                           fmt::format("HTTP status {} for url ({})", status_text(reply->status), url), std::nullopt});
  // The body is handed over as received; parsing the catalog is left to the caller.
  return std::move(reply->body);
}

}  // namespace coordinator
