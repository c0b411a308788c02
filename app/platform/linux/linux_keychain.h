#pragma once
// The credential store on Linux: the Secret Service through libsecret. Items carry the attributes
// "service" and "account" and match by those alone, like generic passwords.
#include <memory>
#include <string_view>

#include "app/platform/keychain.h"

namespace platform::keychain {

class SecretServiceStore final : public Store {
 public:
  Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) override;
};

}  // namespace platform::keychain
