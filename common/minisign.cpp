/*
 * Decodes minisign public keys and signatures from text and checks a signature over data that
 * arrives in pieces. Both decoders accept a base64 blob only at its exact decoded length, so the
 * fixed-offset copies after it stay in bounds. StreamVerifier::start pairs a decoded key with a
 * decoded signature, update feeds the hash, and finish checks the digest and then the trusted
 * comment with the same key. Until finish has succeeded, neither the data nor the trusted comment
 * is proven.
 */
#include "common/minisign.h"

#include "common/crypto.h"
#include "common/text.h"

#include <cstring>
#include <vector>

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const std::uint8_t* message, std::size_t size) {
  return crypto::ed25519_verify({reinterpret_cast<const char*>(key.key.data()), key.key.size()},
                                {reinterpret_cast<const char*>(sig), 64},
                                {reinterpret_cast<const char*>(message), size});
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view line) {
  auto bytes = crypto::base64_decode(trim_space(line));
  if (!bytes) return fail("public key: " + bytes.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, hence the offsets 2 and 10 below.
  if (bytes->size() != 42) return fail("public key: wrong length");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("public key: unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  const auto lines = ::text::lines(text);
  if (lines.size() < 4) return fail("signature: expected four lines");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim_space(lines[i]).empty()) return fail("signature: unexpected text after the fourth line");
  }
  Signature sig;
  if (!lines[0].starts_with(kUntrusted)) return fail("signature: the first line is not an untrusted comment");
  sig.untrusted_comment = std::string(lines[0].substr(kUntrusted.size()));

  auto main = crypto::base64_decode(trim_space(lines[1]));
  if (!main) return fail("signature line: " + main.error());
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (main->size() != 74) return fail("signature line: wrong length");
  // The modes differ only in the case of the second letter, so this comparison must stay
  // case-sensitive.
  if (main->compare(0, 2, "ED") == 0)
    sig.algorithm = Algorithm::Prehashed;
  else if (main->compare(0, 2, "Ed") == 0)
    sig.algorithm = Algorithm::Legacy;
  else
    return fail("signature line: unsupported algorithm");
  std::memcpy(sig.key_id.data(), main->data() + 2, 8);
  std::memcpy(sig.signature.data(), main->data() + 10, 64);

  if (!lines[2].starts_with(kTrusted)) return fail("signature: the third line is not a trusted comment");
  // Kept untrimmed, unlike the base64 lines: finish() puts these exact bytes into the signed
  // message, so losing a trailing space would make the global signature fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

  auto global = crypto::base64_decode(trim_space(lines[3]));
  if (!global) return fail("global signature: " + global.error());
  if (global->size() != 64) return fail("global signature: wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<StreamVerifier> StreamVerifier::start(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.key_id) return fail("the signature was made with another key");
  if (signature.algorithm != Algorithm::Prehashed)
    return fail("legacy signatures cannot be checked while the data arrives");
  StreamVerifier v;
  v.key_ = key;
  v.signature_ = signature;
  v.hash_.emplace();
  return v;
}

void StreamVerifier::update(std::string_view data) {
  // Once finish() has dropped the hash, further data is ignored without an error.
  if (hash_ && !data.empty()) hash_->update(data);
}

Status StreamVerifier::finish() {
  if (!hash_) return fail("hashing the data failed");
  const auto digest = hash_->finish();
  // With the hash gone, a second finish() fails at the check above instead of finalising a spent
  // state.
  hash_.reset();
  if (!ed25519_verify(key_, signature_.signature.data(), digest.data(), digest.size()))
    return fail("the signature does not match the data");
  // The signed message is the 64 raw signature bytes followed by the comment, so a 20-byte comment
  // gives 84 bytes. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
  global += signature_.trusted_comment;
  if (!ed25519_verify(key_, signature_.global_signature.data(), reinterpret_cast<const std::uint8_t*>(global.data()),
                      global.size()))
    return fail("the trusted comment does not match its signature");
  return {};
}

}  // namespace minisign
