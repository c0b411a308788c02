/*
 * Signs messages with an Ed25519 key derived from a seed. The constructor works out the public key
 * once and throws if it cannot, so a constructed signer has one; each signature rebuilds the
 * private key from the seed.
 */
#include "tests/fakes/cell_signer.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/crypto.h"

namespace fakes {

Ed25519Signer::Ed25519Signer() : Ed25519Signer(crypto::random_bytes(32)) {}

Ed25519Signer::Ed25519Signer(std::string seed) : seed_(std::move(seed)) {
  const auto key = crypto::ed25519_public_key(seed_);
  if (!key) throw std::runtime_error("Ed25519 key of the test signer");
  public_key_ = crypto::base64url(*key);
}

std::string Ed25519Signer::sign(std::string_view message) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()),
                                   seed_.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in one
  // call over the whole message. Failure throws, so a caller cannot mistake the zero-filled buffer
  // for a signature.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != 64)
    throw std::runtime_error("Ed25519 signature of the test signer");
  return signature;
}

std::string Ed25519Signer::sign_text(std::string_view message) const {
  return "ed25519:" + crypto::base64url(sign(message));
}

}  // namespace fakes
