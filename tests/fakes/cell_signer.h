#pragma once
// A throwaway Ed25519 key made at test time, for documents the fakes sign the way the coordinator
// signs its Customer Cell statements.
#include <string>
#include <string_view>

namespace fakes {

class Ed25519Signer {
 public:
  Ed25519Signer();  // a fresh random key
  explicit Ed25519Signer(std::string seed);

  // Unpadded base64url of the 32-byte public key (43 characters).
  const std::string& public_key() const { return public_key_; }
  // The 64-byte signature over `message`.
  std::string sign(std::string_view message) const;
  // "ed25519:" and the unpadded base64url signature.
  std::string sign_text(std::string_view message) const;

 private:
  std::string seed_;
  std::string public_key_;
};

}  // namespace fakes
