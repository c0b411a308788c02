/*
 * Compares the crypto wrappers with published vectors, with libsodium called directly, and with
 * themselves when the same input arrives in different portions. Digests come back as byte arrays,
 * so the tests view them as characters before passing them to hex or base64url. The decoders are
 * driven by tables in which an empty optional means refusal. The file digest is tested through
 * real files, and its failures through the exact error text.
 */
#include "common/crypto.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Crypto, DigestsAndEncodingsMatchKnownValues) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The example pair of the PKCE standard: the challenge is base64url(SHA-256(verifier)).
  const auto digest = crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The 32 digest bytes are 256 bits, which take 43 characters of six bits each; the URL form adds
  // no padding to reach 44.
  EXPECT_EQ(crypto::base64url({reinterpret_cast<const char*>(digest.data()), digest.size()}),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The last row reaches the two characters peculiar to this alphabet: the bits of fb ff split
  // into 62, 63 and, after two zero bits are added, 60, which are '-', '_' and '8'.
  const struct {
    std::string bytes, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(crypto::base64url(c.bytes), c.encoded);
  // RFC 4648, section 10, and the alphabet's last two characters.
  const struct {
    std::string bytes, encoded;
  } standard[] = {{"", ""},
                  {"f", "Zg=="},
                  {"fo", "Zm8="},
                  {"foo", "Zm9v"},
                  {"foob", "Zm9vYg=="},
                  {"fooba", "Zm9vYmE="},
                  {"foobar", "Zm9vYmFy"},
                  {"\xfb\xff\xbf", "+/+/"}};
  // Each row is run both ways. The lengths one to six cover each remainder modulo three twice, and
  // with it two, one and no padding characters.
  for (const auto& c : standard) {
    EXPECT_EQ(crypto::base64(c.bytes), c.encoded);
    EXPECT_EQ(crypto::base64_decode(c.encoded), c.bytes) << c.encoded;
  }
  // RFC 4231, test cases 1 and 2.
  const auto mac = [](std::string_view key, std::string_view message) {
    // The result is kept in a named variable because the view handed to hex points into it and
    // must not outlive it.
    const auto digest = crypto::hmac_sha256(key, message);
    return crypto::hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
  };
  EXPECT_EQ(mac(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// SipHash-2-4 as libsodium computes it: the reference's first vectors (key 00 … 0f, message 00 …
// of each length), then libsodium itself over every tail length and a second key.
TEST(Crypto, ShortHashIsLibsodiumsSipHash) {
  crypto::ShortHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (int i = 0; i < 64; ++i) message += static_cast<char>(i);
  EXPECT_EQ(crypto::short_hash("", key), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(crypto::short_hash(message.substr(0, 1), key), 0x74f839c593dc67fdull);
  EXPECT_EQ(crypto::short_hash(message.substr(0, 8), key), 0x93f5f5799a932462ull);
  // XOR with 0 leaves the reference key as it is for the first round; 0xa5 then changes every
  // byte, so key[1] goes from 0x01 to 0xa4.
  for (const std::uint8_t spice : {0, 0xa5}) {
    for (auto& byte : key) byte ^= spice;
    // The bound is inclusive: lengths 0 to 64 give each possible tail of the 8-byte SipHash block,
    // with up to eight full blocks before it.
    for (std::size_t length = 0; length <= message.size(); ++length) {
      unsigned char out[crypto_shorthash_BYTES];
      crypto_shorthash(out, reinterpret_cast<const unsigned char*>(message.data()), length, key.data());
      std::uint64_t expected = 0;
      // Copying the bytes avoids an unaligned or aliasing read of the buffer as an integer; the
      // number is formed in the machine's own byte order.
      std::memcpy(&expected, out, sizeof expected);
      EXPECT_EQ(crypto::short_hash(std::string_view(message).substr(0, length), key), expected) << length;
    }
  }
}

// Feeds the pieces in order to a single hash and returns the digest as hex. An empty list goes
// straight from construction to finish, without an update.
std::string blake2b_hex(const std::vector<std::string_view>& pieces) {
  crypto::Blake2b512 hash;
  for (auto piece : pieces) hash.update(piece);
  const auto digest = hash.finish();
  return crypto::hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

TEST(Crypto, Blake2bMatchesTheStandardAndTakesAnySplit) {
  // RFC 7693, Appendix A, and the empty input.
  EXPECT_EQ(blake2b_hex({"abc"}),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38a"
            "a8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake2b_hex({}),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b"
            "1448b755d56f701afe9be2ce");
  // Pieces that end inside, at and past the 128-byte block give the digest of the whole.
  std::string data(1000, '\0');
  // The cast keeps the low eight bits, so the pattern repeats after 256 bytes and neighbouring
  // 128-byte blocks differ: byte 0 is 0x03, byte 128 is 0x83. A block that was skipped or hashed
  // twice would therefore show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string_view all(data);
  const std::string whole = blake2b_hex({all});
  // BLAKE2b treats its last block specially, so a full block can be processed only once it is
  // known whether more follows. Cuts at 128 and 256 put that decision between two updates.
  for (const std::size_t cut : {1u, 127u, 128u, 129u, 256u, 999u}) {
    EXPECT_EQ(blake2b_hex({all.substr(0, cut), all.substr(cut)}), whole) << cut;
  }
  // An empty update in the middle must leave the buffered 100 bytes untouched; the pieces are 100,
  // 0, 300 and 600 bytes long.
  EXPECT_EQ(blake2b_hex({all.substr(0, 100), "", all.substr(100, 300), all.substr(400)}), whole);
}

TEST(Crypto, UuidsAreVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto uuid = crypto::uuid_v4();
    // The version is the high half of byte 6, and the variant the top two bits of byte 8, which
    // must be binary 10.
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
    const std::string text = crypto::uuid_text(uuid);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    // Bytes 0 to 5 take twelve digits and two dashes stand among them, so index 14 holds the first
    // digit of byte 6, the version.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  // The set drops duplicates, so a single repeated UUID would make it smaller than the number of
  // rounds.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(crypto::random_bytes(32).size(), 32u);
}

}  // namespace

namespace {

// Turns pairs of hex digits into bytes, "0f" into the byte 15. A last digit without a partner is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

TEST(Crypto, Base64urlDecodingIsStrict) {
  // Empty text is a success with no bytes, distinct from a refusal. In "Zh" the 'h' stands for 33,
  // binary 100001; two of its bits complete the byte 'f' and the remaining 0001 is not zero, so
  // the text is refused.
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},          {"Zg", std::string("f")},         {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"-_8", std::string("\xfb\xff")}, {"Zh", std::nullopt},  // spare bits set
      {"Zm9=", std::nullopt},                                                                // padding
      {"Z", std::nullopt},                                                                   // no encoding is this long
      {"Zm+v", std::nullopt},                                                                // the other alphabet
      {"Zm 9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::base64url_decode(c.text), c.bytes) << c.text;
}

TEST(Crypto, Base64DecodingIsStrictStandardText) {
  // Unlike the URL decoder, this one demands padding to a multiple of four but tolerates set spare
  // bits: "Zh==" decodes to the same byte as "Zg==".
  const struct {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},          // spare bits set
      {"Zm9", std::nullopt},  // length
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},   // three padding characters
      {"Zg=a", std::nullopt},   // padding inside
      {"Zm9v ", std::nullopt},  // white space is the caller's to trim
      {"-_-_", std::nullopt},   // the URL alphabet
  };
  for (const auto& c : cases) {
    const auto got = crypto::base64_decode(c.text);
    // Stops the test when success and refusal disagree, so that the expected value is not
    // dereferenced below while it is empty.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
}

TEST(Crypto, CurveKeysMatchTheStandardsVectors) {
  // RFC 8032, test 1, and RFC 7748, Alice's key pair.
  const auto ed_secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const auto ed_public = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto ed_signature = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_EQ(crypto::ed25519_public_key(ed_secret), ed_public);
  EXPECT_TRUE(crypto::ed25519_valid_public_key(ed_public));
  EXPECT_TRUE(crypto::ed25519_verify(ed_public, ed_signature, ""));
  EXPECT_FALSE(crypto::ed25519_verify(ed_public, ed_signature, "x"));
  EXPECT_FALSE(crypto::ed25519_public_key("short"));
  // The 32 bytes are read least significant first, as a point with y = 2. The length is right, so
  // the refusal must come from the curve check itself.
  std::string off_curve(32, '\0');
  off_curve[0] = 2;
  EXPECT_FALSE(crypto::ed25519_valid_public_key(off_curve));
  EXPECT_EQ(crypto::x25519_public_key(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
            unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

// A digest fed in pieces, or read from a file in blocks, is the digest of the whole; a file that
// cannot be opened or read says which and why.
TEST(Crypto, StreamedDigestsMatchTheWhole) {
  // Three MiB and 17 bytes, so that reading in blocks of a power of two ends with a short block.
  std::string large(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power of
  // two and reordered blocks would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::string whole = crypto::sha256_hex(large);

  crypto::Sha256Stream pieces;
  // The size is no multiple of 100,003: 31 full pieces are followed by one of 45,652 bytes, where
  // substr stops at the end of the string.
  for (std::size_t at = 0; at < large.size(); at += 100'003) pieces.update(std::string_view(large).substr(at, 100'003));
  EXPECT_EQ(pieces.finish_hex(), whole);
  crypto::Sha256Stream nothing;
  EXPECT_EQ(nothing.finish_hex(), crypto::sha256_hex(""));

  test_support::TempDir dir;
  const auto file = dir.path() / "large";
  test_support::write_text(file, large);
  EXPECT_EQ(crypto::sha256_file_hex(file), whole);
  EXPECT_EQ(crypto::sha256_file_hex(dir.path() / "missing").error(),
            "open " + (dir.path() / "missing").string() + ": No such file or directory");
  // A folder can be opened for reading and fails only at the read, hence the other verb at the
  // start of the message.
  EXPECT_EQ(crypto::sha256_file_hex(dir.path()).error(), "read " + dir.path().string() + ": Is a directory");
}
