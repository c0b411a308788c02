#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Crypto, DigestsAndEncodingsMatchKnownValues) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The example pair of the PKCE standard: the challenge is base64url(SHA-256(verifier)).
  const auto digest = crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(crypto::base64url({reinterpret_cast<const char*>(digest.data()), digest.size()}),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const struct {
    std::string bytes, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(crypto::base64url(c.bytes), c.encoded);
}

TEST(Crypto, UuidsAreVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto uuid = crypto::uuid_v4();
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
    const std::string text = crypto::uuid_text(uuid);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(crypto::random_bytes(32).size(), 32u);
}

}  // namespace
