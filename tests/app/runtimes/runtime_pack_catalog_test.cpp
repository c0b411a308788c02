/*
 * Follows a catalog answer from JSON text to a chosen archive: the text is parsed strictly, the
 * darwin-aarch64 entry is held to the selection rules, and failures are compared by their exact
 * messages or prefixes. Two builders make a valid answer, and the case tables damage copies of it
 * or write raw text where a JSON value could not hold the damage. Signature envelopes are decoded
 * apart from selection, with text made by a test signer. The last tests fetch the catalog from a
 * fake coordinator, whose reply for the manifest path is replaced between calls.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/runtimes/runtime_pack.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"

namespace {

using nlohmann::json;
using runtime_pack::select_platform;

constexpr const char* kBase = "https://c.example";
// The two packages stand for the two size classes: 9 GiB is refused for kExo and accepted for
// kImage, whose limit is 64 GiB inclusive.
constexpr const char* kExo = "quorl-host-runtime-exo";
constexpr const char* kImage = "quorl-host-lume-linux-image";
// 64 lower-case hex characters, the form the selection accepts; the same text in upper case or one
// character short is refused.
const std::string kDigest(64, 'a');

// Digest and size stand both in the entry and in its package, because the selection compares the
// two. The release stands in the package alone and has to match the version that answer() puts at
// the top.
json entry_for(const std::string& package, std::uint64_t bytes = 1024, const std::string& release = "v1") {
  // Selection wants a signature that is not blank but does not decode it: this text is no real
  // signature, yet the plain case is accepted.
  return json{{"signature", "untrusted comment: x\nsig\ntrusted comment: y\nglobal"},
              {"url", std::string(kBase) + "/app-updates/" + package + "/download/darwin-aarch64?t=1"},
              {"archive_sha256", kDigest},
              {"archive_bytes", bytes},
              {"package", {{"release", release}, {"archive_sha256", kDigest}, {"archive_bytes", bytes}}}};
}

// The version is a separate argument so that a case can set it apart from the entry's release. The
// sequence 7 is what the later tests expect to read back.
std::string answer(const json& entry, const std::string& version = "v1") {
  return json{{"version", version}, {"sequence", 7}, {"platforms", {{"darwin-aarch64", entry}}}}.dump();
}

// Every rule of the selection, first failing rule first.
TEST(CatalogSelection, AcceptsOnlyEntriesThatPassEveryRule) {
  // The three messages tell the stages apart: `unsafe` for the entry's own fields, `origin` for
  // its URL, `disagree` for a package whose size, digest or release does not match.
  const std::string unsafe = "runtime-pack catalog metadata is incomplete or unsafe";
  const std::string origin = "runtime-pack catalog returned an unexpected download origin";
  const std::string disagree = "runtime-pack catalog and package metadata disagree";
  // Takes the entry by value, so a case changes its own copy and `exo` stays valid for the rows
  // after it.
  auto with = [](json entry, const std::string& key, json value) {
    entry[key] = std::move(value);
    return entry;
  };
  // Changes the nested package and leaves the entry's own field as it was. With archive_bytes 1023
  // in the package the entry still says 1024, which gives `disagree`; the upper-case digest row
  // has to change both places to reach `unsafe`.
  auto with_package = [](json entry, const std::string& key, json value) {
    entry["package"][key] = std::move(value);
    return entry;
  };
  const json exo = entry_for(kExo);
  // 64 GiB plus one byte sits just past the image limit, while the row with exactly 64 GiB is
  // accepted, so the pair pins the limit as inclusive.
  const std::uint64_t nine_gib = 9ull << 30, over_image = (64ull << 30) + 1;
  const struct {
    const char* what;
    std::string text;
    const char* package;
    const char* base;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {"plain", answer(exo), kExo, kBase, std::nullopt},
      {"base with trailing slashes", answer(exo), kExo, "https://c.example///", std::nullopt},
      {"other version", answer(exo, "v2"), kExo, kBase, "runtime-pack catalog advertises v2 but this Host requires v1"},
      {"no platform", json{{"version", "v1"}, {"platforms", {{"linux-x86_64", exo}}}}.dump(), kExo, kBase,
       "runtime-pack catalog has no darwin-aarch64 artifact"},
      {"no question mark",
       answer(with(exo, "url", std::string(kBase) + "/app-updates/" + kExo + "/download/darwin-aarch64")), kExo, kBase,
       origin},
      {"other host",
       answer(with(exo, "url", std::string("https://d.example/app-updates/") + kExo + "/download/darwin-aarch64?")),
       kExo, kBase, origin},
      {"other port",
       answer(with(exo, "url", std::string("https://c.example:444/app-updates/") + kExo + "/download/darwin-aarch64?")),
       kExo, kBase, origin},
      {"other scheme",
       answer(with(exo, "url", std::string("http://c.example/app-updates/") + kExo + "/download/darwin-aarch64?")),
       kExo, kBase, origin},
      {"other package path", answer(exo), "quorl-host-runtime-cell", kBase, origin},
      {"host as prefix of another host",
       answer(with(exo, "url", std::string(kBase) + ".evil/app-updates/" + kExo + "/download/darwin-aarch64?")), kExo,
       kBase, origin},
      {"blank signature", answer(with(exo, "signature", " \n\t")), kExo, kBase, unsafe},
      {"upper-case digest",
       answer(with_package(with(exo, "archive_sha256", std::string(64, 'A')), "archive_sha256", std::string(64, 'A'))),
       kExo, kBase, unsafe},
      {"short digest", answer(with(exo, "archive_sha256", std::string(63, 'a'))), kExo, kBase, unsafe},
      {"size 0", answer(entry_for(kExo, 0)), kExo, kBase, unsafe},
      {"9 GiB inference", answer(entry_for(kExo, nine_gib)), kExo, kBase, unsafe},
      {"9 GiB image", answer(entry_for(kImage, nine_gib)), kImage, kBase, std::nullopt},
      {"64 GiB image", answer(entry_for(kImage, 64ull << 30)), kImage, kBase, std::nullopt},
      {"64 GiB + 1 image", answer(entry_for(kImage, over_image)), kImage, kBase, unsafe},
      {"64 GiB + 1 inference", answer(entry_for(kExo, over_image)), kExo, kBase, unsafe},
      {"package not an object", answer(with(exo, "package", json::array())), kExo, kBase, unsafe},
      {"package size as float",
       answer(exo).replace(answer(exo).rfind("\"archive_bytes\":1024"), 20, "\"archive_bytes\":1024.0"), kExo, kBase,
       disagree},
      {"package size differs", answer(with_package(exo, "archive_bytes", 1023)), kExo, kBase, disagree},
      {"package size negative", answer(with_package(exo, "archive_bytes", -1)), kExo, kBase, disagree},
      {"package digest differs", answer(with_package(exo, "archive_sha256", std::string(64, 'b'))), kExo, kBase,
       disagree},
      {"package release differs", answer(with_package(exo, "release", "v2")), kExo, kBase, disagree},
      {"package release missing",
       answer(with(exo, "package", json{{"archive_sha256", kDigest}, {"archive_bytes", 1024}})), kExo, kBase, disagree},
  };
  for (const auto& c : cases) {
    // The required release is v1 in each case, so the "other version" row fails by its answer
    // alone, which advertises v2.
    const auto selected = select_platform(c.text, c.base, c.package, "v1");
    if (!c.error) {
      // The message after the macro is evaluated only when the check fails, so error() is not
      // asked of a successful result.
      EXPECT_TRUE(selected) << c.what << ": " << selected.error();
    } else {
      ASSERT_FALSE(selected) << c.what;
      EXPECT_EQ(selected.error(), *c.error) << c.what;
    }
  }
  // The float case must really hold a float for the package and an integer for the entry.
  EXPECT_NE(cases[20].text.find("1024.0"), std::string::npos);
  // Keys are dumped in sorted order, so the entry's archive_bytes comes before the package's, and
  // rfind in the table replaced the later one. The comma after 1024 proves that the entry's
  // integer is still there. Index 20 is the position of the float row: a row inserted above it
  // shifts the index.
  EXPECT_NE(cases[20].text.find("\"archive_bytes\":1024,"), std::string::npos);
}

// These answers are raw text because a json value holds a key once, so a repeated key can only be
// written by hand. Repeated fields are refused, but a repeated platform name is not: its first
// value `{}` would fail as an entry, and the answer still parses because the later value replaces
// it.
TEST(CatalogSelection, ReadsTheAnswerStrictly) {
  // The row with a key twice in an entry drops the last character, the closing brace, and appends
  // a second url before closing again.
  const std::string entry = entry_for(kExo).dump();
  const struct {
    const char* what;
    std::string text;
    bool parses;
  } cases[] = {
      {"key twice in the answer", R"({"version":"v1","version":"v1","platforms":{"darwin-aarch64":)" + entry + "}}",
       false},
      {"key twice in an entry",
       R"({"version":"v1","platforms":{"darwin-aarch64":)" + entry.substr(0, entry.size() - 1) + R"(,"url":"x"}}})",
       false},
      {"platform key twice: the later counts",
       R"({"version":"v1","platforms":{"darwin-aarch64":{},"darwin-aarch64":)" + entry + "}}", true},
      {"missing platforms", R"({"version":"v1"})", false},
      {"version not text", R"({"version":1,"platforms":{}})", false},
      {"entry size not an integer",
       R"({"version":"v1","platforms":{"x":{"signature":"s","url":"u","archive_sha256":"d","archive_bytes":1.0,"package":{}}}})",
       false},
      {"another platform broken", R"({"version":"v1","platforms":{"x":{},"darwin-aarch64":)" + entry + "}}", false},
      {"text after the object", R"({"version":"v1","platforms":{}} x)", false},
      {"white space after the object", "{\"version\":\"v1\",\"platforms\":{}} \n", true},
      {"an array", "[]", false},
      {"unknown keys", R"({"version":"v1","extra":[1,{"a":1}],"platforms":{}})", true},
  };
  for (const auto& c : cases) {
    const auto parsed = runtime_pack::parse_release_manifest(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.what << ": " << (parsed ? "" : parsed.error());
  }
  // The same duplicate seen through select_platform, which puts the catalog prefix before the
  // parser's message and names the repeated field.
  const auto error = select_platform(cases[0].text, kBase, kExo, "v1");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "parse runtime-pack catalog: duplicate field `version`");
}

TEST(CatalogSelection, SequenceAndNewestRelease) {
  const json exo = entry_for(kExo);
  EXPECT_EQ(runtime_pack::manifest_sequence(answer(exo)), 7u);
  // A null sequence, a missing one and text that is not JSON all read as no sequence, so a caller
  // of manifest_sequence cannot tell them apart.
  EXPECT_EQ(runtime_pack::manifest_sequence(R"({"version":"v1","sequence":null,"platforms":{}})"), std::nullopt);
  EXPECT_EQ(runtime_pack::manifest_sequence(R"({"version":"v1","platforms":{}})"), std::nullopt);
  EXPECT_EQ(runtime_pack::manifest_sequence("not json"), std::nullopt);
  // A negative sequence makes the whole answer invalid.
  EXPECT_FALSE(runtime_pack::parse_release_manifest(R"({"version":"v1","sequence":-1,"platforms":{}})"));

  // Without a required release the name itself is checked. The rows show letters, digits, dot,
  // dash and underscore accepted, 128 characters as the longest, and empty text, space, slash and
  // newline refused.
  const struct {
    std::string version;
    bool accepted;
  } releases[] = {{"v1", true},
                  {"mlx-training-0.31.3_x", true},
                  {std::string(128, 'r'), true},
                  {std::string(129, 'r'), false},
                  {"v 1", false},
                  {"v/1", false},
                  {"", false},
                  {"v1\n", false}};
  for (const auto& r : releases) {
    // Version and package release get the same text, so a refusal comes from the name and not from
    // a disagreement between the two.
    json e = entry_for(kExo, 1024, r.version);
    const auto selected = runtime_pack::select_latest_platform(answer(e, r.version), kBase, kExo);
    if (r.accepted) {
      EXPECT_TRUE(selected) << r.version << ": " << selected.error();
    } else {
      ASSERT_FALSE(selected) << r.version;
      EXPECT_EQ(selected.error(), "runtime-pack catalog has an invalid release") << r.version;
    }
  }
}

TEST(CatalogSelection, SignatureIsMinisignTextOrItsBase64) {
  fakes::PackSigner signer;
  const std::string text = signer.sign("pack");
  // White space around the text is dropped before decoding, here two spaces and a newline in front
  // and two newlines behind.
  const auto plain = runtime_pack::decode_runtime_signature("  \n" + text + "\n\n");
  ASSERT_TRUE(plain) << plain.error();

  // The base64 of the text, with white space around it, decodes the same.
  std::string encoded(4 * ((text.size() + 2) / 3), '\0');
  // Base64 turns each started group of 3 bytes into 4 characters, so 100 bytes would need 4 * 34 =
  // 136. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator
  // and needs no extra room.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  const auto wrapped = runtime_pack::decode_runtime_signature(" " + encoded + "\n");
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->signature, plain->signature);
  EXPECT_EQ(wrapped->trusted_comment, plain->trusted_comment);

  // The three bad inputs stop at successive stages, each with its own prefix: text that is not
  // base64, base64 of bytes that are not UTF-8, and base64 of readable text that is no minisign
  // signature.
  const auto not_base64 = runtime_pack::decode_runtime_signature("not a signature");
  ASSERT_FALSE(not_base64);
  EXPECT_TRUE(not_base64.error().starts_with("decode runtime-pack signature envelope: ")) << not_base64.error();
  const auto not_utf8 = runtime_pack::decode_runtime_signature("/w==");  // 0xFF
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("decode runtime-pack signature envelope text: ")) << not_utf8.error();
  const auto not_minisign = runtime_pack::decode_runtime_signature("aGVsbG8=");  // "hello"
  ASSERT_FALSE(not_minisign);
  EXPECT_TRUE(not_minisign.error().starts_with("decode runtime-pack signature: ")) << not_minisign.error();
}

TEST(LatestCatalog, AsksWithTheSessionAndAnswersTheNewestRelease) {
  fakes::FakeCoordinator server;
  fakes::UsingFakeCoordinator using_server(server);
  const std::string base = server.base_url();
  json e = entry_for(kImage, 5000, "ubuntu-7");
  // The URL built by entry_for() starts with kBase, which the origin rule would refuse here, so it
  // is set to the fake server's address.
  e["url"] = base + "/app-updates/" + kImage + "/download/darwin-aarch64?x";
  server.on("GET", std::string("/app-updates/") + kImage + "/manifest", fakes::Reply{.body = answer(e, "ubuntu-7")});
  // The base is given with a trailing slash, and the request target checked below still has a
  // single one.
  const auto latest = runtime_pack::latest_catalog(base + "/", "tok", kImage);
  ASSERT_TRUE(latest) << latest.error();
  // The sequence comes from the top of the answer; release, digest and size come from the chosen
  // entry.
  EXPECT_EQ(*latest, (runtime_pack::CatalogRelease{7, "ubuntu-7", kDigest, 5000}));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, std::string("/app-updates/") + kImage + "/manifest");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer tok");

  // From here the reply at the same path is swapped before each call. A 401 becomes the request to
  // sign in again, other refusals keep their status text, and an empty object fails in the parser.
  server.on("GET", std::string("/app-updates/") + kImage + "/manifest", fakes::Reply{.status = 401});
  EXPECT_EQ(runtime_pack::latest_catalog(base, "tok", kImage).error(),
            "the coordinator session expired; sign in again");
  server.on("GET", std::string("/app-updates/") + kImage + "/manifest", fakes::Reply{.status = 404});
  const auto missing = runtime_pack::latest_catalog(base, "tok", kImage);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404 Not Found"), std::string::npos) << missing.error();
  server.on("GET", std::string("/app-updates/") + kImage + "/manifest", fakes::Reply{.body = "{}"});
  EXPECT_TRUE(runtime_pack::latest_catalog(base, "tok", kImage).error().starts_with("parse runtime-pack catalog: "));
}

// The catalog's messages land in the runtime status records that every host status carries: a
// huge or never-ending answer gives a short message, never the answer's text.
TEST(LatestCatalog, AHugeAnswerGivesAShortMessage) {
  fakes::FakeCoordinator server;
  fakes::UsingFakeCoordinator using_server(server);
  const std::string base = server.base_url();
  const std::string path = std::string("/app-updates/") + kImage + "/manifest";
  // Half the body limit, so an answer with this string inside still fits and reaches the parser or
  // the release check instead of stopping at the size limit.
  const std::string huge(http::kDefaultBodyLimit / 2, 'v');
  json e = entry_for(kImage, 5000, "ubuntu-7");
  const struct {
    const char* what;
    fakes::Reply reply;
  } cases[] = {
      {"endless", fakes::Reply{.body = std::string(http::kDefaultBodyLimit + 1, '['), .unsized = true}},
      {"huge version", fakes::Reply{.body = answer(e, huge)}},
      {"huge version where a number belongs",
       fakes::Reply{.body = R"({"version":"v","sequence":")" + huge + R"(","platforms":{}})"}},
      {"huge key", fakes::Reply{.body = R"({"version":"v","platforms":{")" + huge + R"(":{}}})"}},
      {"cut in a huge string", fakes::Reply{.body = R"({"version":")" + huge}},
  };
  for (const auto& c : cases) {
    server.on("GET", path, c.reply);
    const auto latest = runtime_pack::latest_catalog(base, "tok", kImage);
    ASSERT_FALSE(latest) << c.what;
    // The error is bounded as a whole, which is what covers the endless case, whose body holds no
    // 'v'.
    EXPECT_LT(latest.error().size(), 1000u) << c.what;
    // An excerpt of up to kExcerptChars characters may appear in a message, so the search is for a
    // run one longer than that.
    EXPECT_EQ(latest.error().find(std::string(text::kExcerptChars + 1, 'v')), std::string::npos) << c.what;
  }
}

}  // namespace
