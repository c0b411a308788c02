// The common ground of every coordinator call: base, session store, request and reply rules,
// refusals and host credentials.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/coordinator/coordinator_roster.h"
#include "app/foundation/secrets.h"
#include "common/build_constants.h"
#include "common/json.h"
#include "common/seam.h"
#include "common/text.h"
#include "common/thread.h"

namespace coordinator {
namespace {

// One entry per keychain account: a session, or nullopt for "known absent". A missing entry means
// not looked up yet. Entries live as long as the process.
using SessionCache = threads::Guarded<std::map<std::string, std::optional<std::string>, std::less<>>>;

// Shared by load, save and clear; access goes through the guard's with(), which keeps a lookup and
// the change that follows it together.
SessionCache& session_cache() {
  // Never destroyed: background tasks may still look a session up while the process exits.
  static auto& cache = *new SessionCache;
  return cache;
}

// Gives nullptr for a code not in the table, so a caller must test the result before printing it,
// as status_text does.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Plain ASCII ranges, independent of the locale. A dot is not allowed, which lets
// well_formed_host_credentials use one to separate the id from the key.
bool host_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- Base address, session store ------------------------------------------------------------

std::string base() { return build_constants::coordinator_base(); }

// The base is used letter for letter, so two spellings of one address, such as with and without a
// trailing slash, have separate sessions.
std::string session_account(std::string_view base) { return fmt::format("coordinator-session:{}", base); }

// Answers from memory when it can and from the keychain otherwise. An absent session and a failed
// keychain read both give nullopt, but only the first is remembered.
std::optional<std::string> load_session(const std::string& base) {
  const std::string account = session_account(base);
  // Held across the keychain read, so concurrent first lookups read the keychain only once.
  return session_cache().with([&](auto& entries) -> std::optional<std::string> {
    // An entry holding nullopt is an answer too: it returns "absent" without asking the keychain
    // again.
    if (auto it = entries.find(account); it != entries.end()) return it->second;
    auto stored = secrets::backend::load(account);
    if (!stored) return std::nullopt;  // not remembered: the next lookup asks again
    std::optional<std::string> session;
    // The outer result says whether the read worked, the inner optional whether the account holds
    // anything. An empty inner one leaves the session nullopt, and that is stored below as known
    // absent.
    if (*stored) session = (*stored)->bearer_token;
    entries[account] = session;
    return session;
  });
}

// Pairs the token with the base it was looked up for, so a caller cannot send it to a different
// address by mistake. The refusal is the whole error text, also when the keychain could not be
// read.
Result<Session> signed_in(std::string_view refusal) {
  std::string address = base();
  auto token = load_session(address);
  if (!token) return fail(std::string(refusal));
  return Session{std::move(address), std::move(*token)};
}

Status save_session(const std::string& base, const std::string& session) {
  const std::string account = session_account(base);
  // The keychain comes first: if it refuses, the cache keeps its earlier value and memory does not
  // claim a session that would be gone after a restart.
  if (auto saved = secrets::backend::save(account, secrets::StoredCreds{.bearer_token = session}); !saved) {
    return saved;
  }
  session_cache().with([&](auto& entries) { entries[account] = session; });
  return {};
}

Status clear_session(const std::string& base) {
  const std::string account = session_account(base);
  // As with saving, a keychain failure returns before the cache changes, so the session stays in
  // use.
  if (auto forgotten = secrets::backend::forget(account); !forgotten) return forgotten;
  // Set to nullopt rather than erased: an erased entry would send the next lookup back to the
  // keychain.
  session_cache().with([&](auto& entries) { entries[account] = std::nullopt; });
  return {};
}

// False also when the keychain could not be read, since load_session does not tell the two apart.
bool session_stored(const std::string& base) { return load_session(base).has_value(); }

void install_session_lookup() {
  // The callback looks the session up whenever it is called instead of capturing a token, so later
  // sign-ins and sign-outs are seen. It gives one token or an empty list.
  secrets::set_session_tokens([] {
    std::vector<std::string> tokens;
    if (auto session = load_session(base())) tokens.push_back(std::move(*session));
    return tokens;
  });
}

// Clears only what is held in memory. Keychain entries stay, and the next lookup reads them
// afresh.
void reset_for_tests() {
  session_cache().with([](auto& entries) { entries.clear(); });
  reset_roster_cache();
}

namespace {
// Registers during static initialisation, by being constructed; nothing else needs to refer to it.
const seam::RegisterReset registered_reset(&reset_for_tests);
}  // namespace

// ---- Replies and refusals -------------------------------------------------------------------

std::string status_text(int status) {
  // 404 gives "404 Not Found", and 599, which is not in the table, gives "599 <unknown status
  // code>".
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

std::string decoding_error(std::string_view why) {
  // Why may quote the reply's own values, which a peer may have filled with our secrets.
  return fmt::format("error decoding response body: {}", secrets::peer_error(why));
}

// Callers that accept an empty body, such as judge and the change helper for agents, test for it
// before coming here.
Result<nlohmann::json> decode_body(std::string_view body) {
  // A repeated key keeps its last value, as a free JSON value would.
  auto parsed = json_text::parse(body, {.refuse_duplicate_keys = false});
  if (!parsed) return fail(decoding_error(parsed.error()));
  return std::move(*parsed);
}

std::string peer_words(std::string_view text) { return secrets::peer_text(text); }

// Looks for words in the body's "detail": a string is the message itself, an object may give a
// code and a message, and anything else falls back to the call's name and the status.
CoordinatorRefusal CoordinatorRefusal::from_response(const http::Response& reply, std::string_view what) {
  CoordinatorRefusal refusal;
  refusal.status = static_cast<std::uint16_t>(reply.status);
  // A body that is not JSON becomes null and is no error of its own; it ends in the fallback
  // message.
  auto parsed = json_text::parse(reply.body, {.refuse_duplicate_keys = false});
  const nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  // Points into body, which therefore has to stay alive and unchanged until the return.
  const nlohmann::json* detail = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("detail"); it != body.end()) detail = &*it;
  }
  if (detail != nullptr && detail->is_string()) {
    refusal.message = peer_words(detail->get_ref<const std::string&>());
    return refusal;
  }
  if (detail != nullptr && detail->is_object()) {
    if (auto code = json_text::string_member(*detail, "code")) refusal.code = peer_words(*code);
    std::optional<std::string> text;
    // "reason" is read only when "message" is missing altogether, not when it has the wrong type.
    if (detail->contains("message")) {
      text = json_text::string_member(*detail, "message");  // a non-string message gives no text
    } else {
      text = json_text::string_member(*detail, "reason");
    }
    if (text) {
      refusal.message = peer_words(*text);
    } else {
      // With no text the code stands in, so {"code":"busy"} gives the message "busy". Without a
      // code either, the whole object is shown, so {"a":1} gives {"a":1}.
      refusal.message = refusal.code ? *refusal.code : peer_words(json_text::to_compact(*detail));
    }
    return refusal;
  }
  // Also reached when "detail" is an array, a number or null. Only the number of the status is
  // given, as in "hire returned 502".
  refusal.message = fmt::format("{} returned {}", what, reply.status);
  return refusal;
}

// Stricter than from_response: it takes a body already parsed, ignores codes and reasons, and
// returns nullopt where there are no words to show, leaving the fallback to the caller.
std::optional<std::string> refusal_message(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("detail");
  if (it == body.end()) return std::nullopt;
  std::optional<std::string> text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else {
    text = json_text::string_member(*it, "message");
  }
  if (!text) return std::nullopt;
  // The trimmed view points into text, which outlives it here. A message of nothing but blanks
  // counts as none.
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return secrets::peer_refusal(trimmed, 300);
}

// ---- Host credentials -----------------------------------------------------------------------

bool is_host_id(std::string_view host_id) {
  const std::string prefix = build_constants::host_id_prefix();
  // The id needs at least one character beyond the prefix; the prefix alone is refused.
  if (host_id.size() <= prefix.size() || !host_id.starts_with(prefix)) return false;
  // Runs over the prefix as well, so the whole id is known to hold only letters, digits, "-" and
  // "_". host_url relies on this to put it into a path unescaped.
  for (char c : host_id) {
    if (!host_id_char(c)) return false;
  }
  return true;
}

bool well_formed_host_credentials(std::string_view host_id, std::string_view host_key) {
  // The key has to be the id, a dot and at least one more character. For an id of 10 characters
  // the key needs 12 or more, with the dot at index 10. The size is tested first, so that index is
  // in range. This checks the form only, not whether the coordinator accepts the key.
  return is_host_id(host_id) && host_key.size() > host_id.size() + 1 && host_key.starts_with(host_id) &&
         host_key[host_id.size()] == '.';
}

// ---- Shared by the calls --------------------------------------------------------------------

namespace internal {

// Keeps only the message of a failed call. A caller that needs the rest of the CallFailure uses
// send_call.
Result<http::Response> send(const Call& call) {
  auto reply = send_call(call);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(*reply);
}

std::expected<http::Response, http::CallFailure> send_call(const Call& call) {
  http::Request request;
  request.method = call.method;
  request.url = call.url;
  request.headers = call.headers;
  // A limit of zero or less means "not set" and takes the default, so it cannot be used to ask for
  // no limit.
  request.time_limit = call.time_limit.count() > 0 ? call.time_limit : http::default_time_limit();
  request.connect_limit = call.connect_limit;
  request.follow_redirects = call.follow_redirects;
  request.cancelled = call.cancelled;
  request.on_body = call.on_body;
  request.confirm_on_new_connection = call.confirm_on_new_connection;
  request.new_connection = call.new_connection;
  // Added to the call's own headers, so a call that sets a bearer should not also carry an
  // Authorization header.
  if (call.bearer) request.headers.add("Authorization", fmt::format("Bearer {}", *call.bearer));
  // At most one kind of body is sent: json_body goes before ordered_body, and empty_body counts
  // only when neither is set.
  if (call.json_body) {
    request.headers.add("Content-Type", "application/json");
    request.body = json_text::to_compact(*call.json_body);
  } else if (call.ordered_body) {
    request.headers.add("Content-Type", "application/json");
    request.body = json_text::to_compact(*call.ordered_body);
  } else if (call.empty_body) {
    // States the length outright for a request that has no body, which some servers insist on for
    // a POST.
    request.headers.add("Content-Length", "0");
  }
  return http::call(request);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Tests for JSON's four whitespace characters, so " \r\n" is empty just like "". The text "null"
// is not.
bool is_empty_body(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The transport failure must be ruled out first, as there is no status to read without a reply. A
// 401 or 404 gets its own text only if the caller gave one; otherwise it is worded like other
// failures.
Result<std::string> judge_body(const Result<http::Response>& reply, const Texts& texts) {
  if (!reply) return fail(fmt::format("{}: {}", texts.transport, reply.error()));
  const int status = reply->status;
  if (status == 401 && texts.on_401) return fail(std::string(*texts.on_401));
  if (status == 404 && texts.on_404) return fail(std::string(*texts.on_404));
  if (!is_success(status)) return fail(fmt::format("{} returned {}", texts.returned, status_text(status)));
  return reply->body;
}

Result<nlohmann::json> judge(const Result<http::Response>& reply, const Texts& texts) {
  auto body = judge_body(reply, texts);
  if (!body) return fail(std::move(body.error()));
  // Only for callers that opt in; for the rest an empty body goes on to the decoder.
  if (texts.empty_is_null && is_empty_body(*body)) return nlohmann::json();
  return decode_body(*body);
}

Result<std::string> host_url(const std::string& base, std::string_view first, std::string_view host_id,
                             std::string_view rest, std::string_view what) {
  // The id goes into the path as it is, so only the coordinator's own form may: a "/", "?", "#"
  // or ".." would send the credential to another path.
  if (!is_host_id(host_id)) return fail(fmt::format("{}: invalid host id", what));
  // The parts are joined as they are: first and rest bring their own leading slash, and the slash
  // before the id is added here. "/fleet/hosts" with rest "/x" gives "/fleet/hosts/{id}/x" after
  // the base.
  return fmt::format("{}{}/{}{}", base, first, host_id, rest);
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
// Writes the high four bits, then the low four: 0x2F becomes "%2F". The byte is unsigned, since a
// negative char would index outside the table.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}
}  // namespace

// For the key and value of a query, where a space is written as "+". "a b&c" becomes "a+b%26c". It
// does not suit a path, in which "+" is a plain plus sign.
std::string form_encode(std::string_view value) {
  std::string out;
  // Works byte by byte, so a UTF-8 character of two bytes becomes two escapes: "é" gives "%C3%A9".
  for (unsigned char c : value) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

// For one segment of a path. The slash is escaped so the value cannot add segments, a space
// becomes "%20", and the dot is escaped too, so ".." becomes "%2E%2E".
std::string path_segment(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (ascii_alnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

// The url must not have a query or fragment yet, because "?" and the pair are simply appended to
// it.
Result<std::string> with_query(const std::string& url, std::string_view key, std::string_view value) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail("out of memory");
  // libcurl is used here only to check the url; the parsed form is dropped and the caller's text
  // is returned with the query added. Without flags libcurl refuses a url that has no scheme.
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  return fmt::format("{}?{}={}", url, form_encode(key), form_encode(value));
}

// Folds only A to Z, for text known to be ASCII. Use lowercase for names, which may hold other
// letters.
bool ascii_equal(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::string lowercase(std::string_view text) {
  std::string out;
  // The root locale keeps the result the same whatever the user's language: under Turkish rules
  // "I" would become a dotless "ı" and names would stop matching. Invalid UTF-8 turns into
  // replacement characters instead of failing.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace internal
}  // namespace coordinator
