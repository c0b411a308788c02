#pragma once
// Values built into the program. The shipped program reads no environment variable for them;
// tests replace them through `build_constants::Override`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/seam.h"

namespace build_constants {

// The application's identity: its keychain service, support folder and bundle all carry it.
inline constexpr std::string_view kBundleId = "ai.vantorhq.quorlhost";

std::string coordinator_base();           // current coordinator base address
std::string previous_coordinator_base();  // the address earlier releases stored, for the start-up migration
std::string host_key_prefix();            // five characters that begin every host key
std::string host_id_prefix();             // five characters that begin every host id
std::string session_prefix();             // five characters that begin every sign-in session
// The minisign public key line (base64 of "Ed", key id and key) that verifies every runtime pack
// and every update of the application.
std::string runtime_pack_public_key();
std::string team_id();        // the maker's ten-character developer team identifier
std::string website();        // the root page of the maker's public website, ending in "/"
std::string source_commit();  // short commit id of the build; the supervisor reports it
std::string revision();       // BUILD_REVISION: the version, "+g" and the short commit id
std::string version();        // the application's version

// The program file carries its version, so that it can be read without running the program (an
// update checks the program it unpacked): in an ELF note of this name and type whose text is the
// version and its NUL.
inline constexpr char kVersionNoteName[] = "Vantor";
inline constexpr std::uint32_t kVersionNoteType = 1;

// The values tests may replace.
struct Values {
  std::string coordinator_base;
  std::string host_key_prefix;
  std::string runtime_pack_public_key;
  std::string team_id;
};

// Test seam: replaces the given values while alive; the others keep what is in force.
class Override : seam::Scoped<Values> {
 public:
  struct Changes {
    std::optional<std::string> coordinator_base;
    std::optional<std::string> host_key_prefix;
    std::optional<std::string> runtime_pack_public_key;
    std::optional<std::string> team_id;
  };
  explicit Override(Changes changes);
};

}  // namespace build_constants
