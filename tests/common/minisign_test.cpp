/*
 * Checks signature decoding and streamed verification against signatures made on the spot by a
 * fake signer. Most tests go through `check`, which decodes the key and the signature, starts a
 * verifier, feeds it the data in pieces and returns the first failure. The order matters: a legacy
 * signature or a foreign key is refused at the start, before any data, while changed data or a
 * changed trusted comment shows only at the finish.
 */
#include "common/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/pack_signer.h"

namespace {

using fakes::PackSigner;

// Gives the same bytes on every run: 7, 138, 18 and so on. The pattern repeats after 251 bytes, so
// it does not line up with blocks whose size is a power of two.
std::string data_of(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  return data;
}

// Feeds the data in uneven pieces, as a download delivers it.
Status check(const PackSigner& signer, const std::string& signature_text, std::string_view data) {
  auto key = minisign::decode_public_key(signer.key_line());
  if (!key) return fail(key.error());
  auto signature = minisign::decode_signature(signature_text);
  if (!signature) return fail(signature.error());
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return fail("start: " + verifier.error());
  // The pieces grow as 1, 4, 13, 40 and so on. For 300,000 bytes the first eleven cover 132,854,
  // and substr cuts the twelfth to the 167,146 left. Empty data skips the loop and goes straight
  // to finish.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
    verifier->update(data.substr(at, step));
  }
  return verifier->finish();
}

class Minisign : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's signer.
  PackSigner signer;
  const std::string data = data_of(300000);
};

TEST_F(Minisign, VerifiesWhatMinisignSignedInPieces) {
  const auto sig = signer.sign(data, "timestamp:1 file:pack.tar.gz");
  const auto decoded = minisign::decode_signature(sig);
  ASSERT_TRUE(decoded) << decoded.error();
  // Only this kind can be checked piece by piece, because the signature covers a hash of the data.
  EXPECT_EQ(decoded->algorithm, minisign::Algorithm::Prehashed);
  EXPECT_EQ(decoded->trusted_comment, "timestamp:1 file:pack.tar.gz");
  EXPECT_EQ(decoded->untrusted_comment, "signature from minisign secret key");
  const auto result = check(signer, sig, data);
  EXPECT_TRUE(result) << result.error();

  // Empty data has a signature too.
  const auto empty = check(signer, signer.sign(""), "");
  EXPECT_TRUE(empty) << empty.error();

  // CR LF line ends read the same.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(signer, crlf, data));
}

TEST_F(Minisign, RefusesLegacyAndForeignSignaturesAtStart) {
  const auto legacy = check(signer, signer.sign(data, "old", /*legacy=*/true), data);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "start: legacy signatures cannot be checked while the data arrives");

  // A second signer stands for a different key; its signature is well formed and fits the data.
  PackSigner other;
  const auto foreign = check(signer, other.sign(data), data);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "start: the signature was made with another key");
}

TEST_F(Minisign, FailsOnAChangedByteOrTrustedComment) {
  const auto sig = signer.sign(data, "release v1");
  std::string changed = data;
  // Flips one bit in the middle of the data and leaves the length alone.
  changed[123456] ^= 0x01;
  const auto byte = check(signer, sig, changed);
  ASSERT_FALSE(byte);
  EXPECT_EQ(byte.error(), "the signature does not match the data");

  std::string comment = sig;
  // Both signature lines stay as they were, so the data still matches and only the signature over
  // the comment can fail.
  comment.replace(comment.find("release v1"), 10, "release v2");
  const auto trusted = check(signer, comment, data);
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error(), "the trusted comment does not match its signature");

  // Data cut short.
  EXPECT_FALSE(check(signer, sig, std::string_view(data).substr(0, data.size() - 1)));
}

TEST_F(Minisign, DecodesOnlyWellFormedSignaturesAndKeys) {
  const auto sig = signer.sign("x");
  // Splits the signature into its four lines, which the cases below recombine.
  const auto nl1 = sig.find('\n'), nl2 = sig.find('\n', nl1 + 1), nl3 = sig.find('\n', nl2 + 1);
  const std::string l0 = sig.substr(0, nl1), l1 = sig.substr(nl1 + 1, nl2 - nl1 - 1),
                    l2 = sig.substr(nl2 + 1, nl3 - nl2 - 1),
                    l3 = sig.substr(nl3 + 1, sig.find('\n', nl3 + 1) - nl3 - 1);
  auto join = [](std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {join({l0, l1, l2, l3}), true},
      {join({l0, l1, l2, l3}) + "\n\n", true},
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3, true},  // no final line feed
      {join({l0, l1, l2}), false},
      {join({l0, l1, l2, l3, "more"}), false},
      {join({"comment: x", l1, l2, l3}), false},
      {join({l0, l1, "comment: x", l3}), false},
      {join({l0, l1.substr(4), l2, l3}), false},  // too short
      {join({l0, "!" + l1.substr(1), l2, l3}), false},
      {join({l0, l1, l2, l3.substr(0, l3.size() - 4)}), false},
      {join({l0, l3, l2, l1}), false},  // the lines swapped
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign::decode_signature(c.text).has_value(), c.ok) << c.text;

  const std::string line = signer.key_line();
  EXPECT_TRUE(minisign::decode_public_key("  " + line + "\n"));
  // Cut at a multiple of four, this too is valid base64 that decodes to too few bytes.
  EXPECT_FALSE(minisign::decode_public_key(line.substr(0, 52)));
  EXPECT_FALSE(minisign::decode_public_key(l1));  // a signature line is no key
  EXPECT_EQ(minisign::decode_public_key(std::string(60, 'A')).error(), "public key: wrong length");
}

}  // namespace
