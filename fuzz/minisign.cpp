// minisign texts from outside: a pack's signature (from the catalog) and a public key line, and
// the stream verifier fed with what follows them.
// Reader: common/minisign.cpp common/crypto.cpp
#include <cstdlib>

#include "common/crypto.h"
#include "common/minisign.h"
#include "fuzz/support.h"

namespace {

// A fixed key whose id the fuzzer can learn from the seeds.
constexpr std::string_view kKeyLine = "RWT6dVki1MFo4IAPbro/uefa2hf2pERGv7NkETJgifbIi+xDHqKkwEd4";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  if (auto bytes = crypto::base64_decode(text)) {
    if (bytes->size() > text.size() / 4 * 3) std::abort();
  }
  (void)minisign::decode_public_key(text);
  auto signature = minisign::decode_signature(text);
  static const auto key = minisign::decode_public_key(kKeyLine);
  if (!key) std::abort();
  if (signature) {
    auto verifier = minisign::StreamVerifier::start(*key, *signature);
    if (verifier) {
      verifier->update(text);
      // A signature over these bytes that the fixed key made would take the secret key to find.
      if (verifier->finish()) std::abort();
    } else if (signature->key_id == key->key_id && signature->algorithm == minisign::Algorithm::Prehashed) {
      std::abort();
    }
  }
  return 0;
}
