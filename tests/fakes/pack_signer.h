#pragma once
// The maker's pack signing, played at test time by Debian's minisign with a throwaway key.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/build_constants.h"
#include "common/result.h"
#include "tests/support/temp_dir.h"

namespace fakes {

class PackSigner {
 public:
  PackSigner();  // makes a fresh key pair (throws when minisign fails)

  // The public key line (base64, 56 characters).
  const std::string& key_line() const { return key_line_; }
  // The four-line signature of the file or bytes; `legacy` signs in the old mode that hashes nothing.
  std::string sign_file(const std::filesystem::path& file, std::string_view trusted_comment = "test pack",
                        bool legacy = false) const;
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "test pack", bool legacy = false) const;

 private:
  test_support::TempDir dir_;
  std::string key_line_;
};

// Makes `signer`'s key the built-in pack key while alive.
class UsingPackKey {
 public:
  explicit UsingPackKey(const PackSigner& signer) : key_({.runtime_pack_public_key = signer.key_line()}) {}

 private:
  build_constants::Override key_;
};

}  // namespace fakes
