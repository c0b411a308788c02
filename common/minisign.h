#pragma once
// minisign signatures: the public key line, the four-line signature, and a
// verifier that takes the signed bytes piece by piece, so that a download is checked in the same
// pass that writes it. Only the prehashed mode ("ED", BLAKE2b-512 of the data signed with Ed25519)
// can be streamed; the legacy mode ("Ed", the data itself signed) is refused when verification
// starts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key line: standard base64 (with "=" padding) of "Ed", the key id and the Ed25519 key, 56
// characters; white space around it is ignored.
Result<PublicKey> decode_public_key(std::string_view line);

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  std::string untrusted_comment;  // the first line without "untrusted comment: "
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the third line without "trusted comment: "; the global signature covers it
  std::array<std::uint8_t, 64> global_signature{};
};

// The four lines of a signature file: "untrusted comment: …", the base64 signature line (algorithm,
// key id, signature), "trusted comment: …" and the base64 global signature. Lines end in LF or
// CR LF; empty lines after the fourth are allowed, anything else after it is not.
Result<Signature> decode_signature(std::string_view text);

// Checks a signature over bytes that arrive piece by piece: `start` refuses what cannot be checked
// that way (another key, the legacy mode), `update` feeds the data, `finish` checks the signature
// and then the global signature over the signature and the trusted comment.
class StreamVerifier {
 public:
  static Result<StreamVerifier> start(const PublicKey& key, const Signature& signature);
  void update(std::string_view data);
  Status finish();

 private:
  StreamVerifier() = default;
  PublicKey key_;
  Signature signature_;
  std::optional<crypto::Blake2b512> hash_;  // none once finished
};

}  // namespace minisign
