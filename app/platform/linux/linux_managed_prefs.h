#pragma once
// Forced preferences on Linux: those of a domain live in a root-owned JSON object file
// /etc/vantor-host/managed/<domain>.json (under the system-root seam); every member is a forced
// value. The file is ignored unless it is a regular file owned by root and writable by nobody
// else, so that a person cannot force a company setting on themselves. It is read afresh on every
// call.
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/platform/managed_prefs.h"

namespace platform::managed_prefs {

class SystemSource final : public Source {
 public:
  std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) override;
  bool app_value_is_forced(std::string_view key, std::string_view domain) override;
  static std::filesystem::path domain_file(std::string_view domain);
};

}  // namespace platform::managed_prefs
