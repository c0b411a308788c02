/*
 * Checks how Brotli-compressed assets are found, decoded and labelled when the page asks for an
 * address. The ServingRule tests build small tables in memory and pass them, with two made-up
 * digests, to the three-argument serve, so that the lookup and the policy are checked against
 * known content. The EmbeddedInterface tests use the table built into the program and the
 * one-argument serve, so their results depend on what the interface's build produced. A served
 * result brings together the matched key, the decoded bytes, the content type and, for pages, the
 * policy.
 */
#include "app/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <deque>
#include <set>
#include <vector>

namespace {

// A small table of assets compressed the way the build compresses them.
class FixtureTable {
 public:
  void add(std::string path, const std::string& bytes) {
    // BrotliEncoderCompress writes into a buffer of fixed size and fails when it is too small, so
    // this starts from the library's worst-case bound with a little room to spare.
    std::string stored(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // Goes in as the room available and comes out as the number of bytes written; the resize below
    // depends on that second meaning.
    std::size_t size = stored.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(stored.data())));
    stored.resize(size);
    paths_.push_back(std::move(path));
    data_.emplace_back(stored.begin(), stored.end());
    // The size recorded is that of the original bytes, not the compressed ones: 6 for "<page>",
    // whatever Brotli made of it.
    table_.push_back({paths_.back(), data_.back(), bytes.size()});
  }
  // The span points into the vector, so a later add may leave it dangling. Take it after the last
  // add.
  std::span<const embedded_assets::Asset> table() const { return table_; }

 private:
  // Deques keep references to their elements valid when push_back adds more, so whatever a table
  // entry refers to in its path or data stays in place as the fixture grows. Vectors could move
  // their elements.
  std::deque<std::string> paths_;
  std::deque<std::vector<unsigned char>> data_;
  std::vector<embedded_assets::Asset> table_;
};

// Builds a script source as a Content-Security-Policy writes it, single quotes included. The 32
// hash bytes become 44 base64 characters, which with the terminating NUL fit the 64-byte buffer;
// the returned count leaves the NUL out.
std::string digest_of(const std::string& bytes) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, hash, sizeof hash);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

const std::string_view kDigests[] = {"'sha256-A'", "'sha256-B'"};

TEST(ServingRule, FindsThePageForEveryAddressThePagesUse) {
  FixtureTable t;
  t.add("/index.html", "<page>");
  t.add("/settings.html", "<settings>");
  t.add("/docs/index.html", "<docs>");
  t.add("/assets/x.js", "js");
  // Query and fragment are dropped before the lookup. A page may be named without ".html" or by
  // its directory, with or without the last slash. "%78" decodes to "x" and finds the script,
  // while "%zz" is no valid escape and, like an unknown address, gets the main page.
  const struct {
    const char* target;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?apprentice=1", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/x.js?v=2", "/assets/x.js"},
      {"/assets/%78.js", "/assets/x.js"},
      {"/assets/%zz.js", "/index.html"},
      {"/nothing/here", "/index.html"},
      {"/../index.html", "/index.html"},
      {"//", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = assets::serve(t.table(), kDigests, c.target);
    ASSERT_TRUE(served) << c.target << ": " << served.error();
    // The path reported is the table's key, not the address asked for.
    EXPECT_EQ(served->path, c.key) << c.target;
  }
}

TEST(ServingRule, OnlyPagesCarryThePolicyAndAMissingPageIsNotFound) {
  FixtureTable t;
  t.add("/index.html", "<page>");
  t.add("/assets/x.js", "js");
  auto page = assets::serve(t.table(), kDigests, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<page>");
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->policy);
  // The closing "; " matters: it shows that the directive ends right after the second digest, with
  // both in the order given.
  EXPECT_NE(page->policy->find("script-src 'self' 'sha256-A' 'sha256-B'; "), std::string::npos);
  auto script = assets::serve(t.table(), kDigests, "/assets/x.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);

  // Without "/index.html" there is nothing to fall back to, so the lookup must fail. The error
  // names the address once its query and outer slashes are gone: "/settings/?x=1" becomes
  // "settings".
  FixtureTable no_page;
  no_page.add("/assets/x.js", "js");
  auto missing = assets::serve(no_page.table(), kDigests, "/settings/?x=1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: settings");
}

TEST(ServingRule, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {{"/index.html", "text/html"},
                                                       {"/a.js", "text/javascript"},
                                                       {"/a.css", "text/css"},
                                                       {"/a.svg", "image/svg+xml"},
                                                       {"/a.png", "image/png"},
                                                       {"/a.woff2", "font/woff2"},
                                                       {"/a", "application/octet-stream"},
                                                       {"/a.txt", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(assets::content_type(path), type) << path;
}

TEST(EmbeddedInterface, HoldsTheTwelveFilesOfTheBuildAndEachDecodes) {
  const auto table = embedded_assets::table();
  // An exact count, so adding or dropping a file in the interface's build means changing this
  // number too.
  ASSERT_EQ(table.size(), 12u);
  std::set<std::string_view> kinds;
  for (const auto& asset : table) {
    const auto bytes = assets::decompress(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
    kinds.insert(assets::content_type(asset.path));
  }
  // Equality works both ways: a kind that disappears fails, and so does a file whose extension
  // falls through to "application/octet-stream".
  EXPECT_EQ(kinds, (std::set<std::string_view>{"text/html", "text/javascript", "text/css", "image/svg+xml", "image/png",
                                               "font/woff2"}));
}

TEST(EmbeddedInterface, ThePagesPolicyNamesExactlyTheTwoScriptsItServes) {
  auto page = assets::serve("/index.html?apprentice=1");
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(page->policy);
  const std::string& policy = *page->policy;

  auto appearance = assets::serve("/vantor-appearance.js");
  ASSERT_TRUE(appearance);
  std::string bundle_path;
  // The bundle's name varies after "index-", so it is looked up by its two ends rather than
  // written out. If several match, the last one is used.
  for (const auto& asset : embedded_assets::table())
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js")) bundle_path = asset.path;
  auto bundle = assets::serve(bundle_path);
  ASSERT_TRUE(bundle);

  // The digests are taken from the decoded bytes as served, because a browser hashes the script
  // text it receives, not the compressed form.
  const std::string sources =
      "script-src 'self' " + digest_of(appearance->bytes) + " " + digest_of(bundle->bytes) + "; ";
  EXPECT_NE(policy.find(sources), std::string::npos) << policy;
  // The page itself names both scripts; the policy allows them and nothing else.
  EXPECT_NE(page->bytes.find(bundle_path), std::string::npos);
  // The search starts just past the two expected digests, so a third one later in the policy is
  // caught.
  EXPECT_EQ(policy.find("sha256-", policy.find(sources) + sources.size()), std::string::npos);
  // Injected script could not send anything out: no network origin anywhere.
  EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos);
  // "http:" does not occur within "https:", nor "ws:" within "wss:", so each scheme needs its own
  // entry.
  for (const char* open : {"https:", "wss:", "http:", "ws:", "*"})
    EXPECT_EQ(policy.find(open), std::string::npos) << open;
}

}  // namespace
