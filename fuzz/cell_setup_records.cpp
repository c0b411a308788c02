// What the hosting flows read: the coordinator's election, recovery, return, progress and hosted
// backup replies, the setup state file and the backup status file. The first input byte picks the
// reader, the rest is its input.
#include <cstdlib>
#include <string_view>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_setup_internal.h"
#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 6: {
      auto answer = cell_setup::managed_return_from_text(text);
      if (!answer) fuzz_support::require_utf8(answer.error());
      break;
    }
    case 7: {
      auto recovery = cell_setup::recovery_election_from_text(text);
      if (!recovery) fuzz_support::require_utf8(recovery.error());
      break;
    }
    case 3: {
      auto prepared = cell_backup::prepared_backup_from_text(text);
      if (!prepared) fuzz_support::require_utf8(prepared.error());
      break;
    }
    case 4: {
      auto listed = cell_backup::verified_backups_from_text(text);
      if (!listed) {
        fuzz_support::require_utf8(listed.error());
        break;
      }
      // What the interface receives is JSON that writes.
      for (const auto& backup : *listed) (void)cell_backup::to_json(backup).dump();
      break;
    }
    case 5: {
      auto status = cell_backup::status_from_text(text);
      if (status) (void)cell_backup::to_json(*status).dump();
      break;
    }
    case 0: {
      auto election = cell_setup::election_from_text(text);
      if (!election) {
        fuzz_support::require_utf8(election.error());
        break;
      }
      // The digest of any bootstrap that reads can be computed.
      if (!cell_setup::bootstrap_digest(election->bootstrap)) std::abort();
      break;
    }
    case 1: {
      auto progress = cell_setup::progress_from_text(text);
      if (!progress) fuzz_support::require_utf8(progress.error());
      break;
    }
    default: {
      fuzz_support::sandbox();
      const auto path = cell_setup::setup_path();
      if (!path) std::abort();
      fuzz_support::put_file(*path, text);
      std::filesystem::permissions(*path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      auto state = cell_setup::load_state();
      if (!state) {
        fuzz_support::require_utf8(state.error());
        break;
      }
      // What loads saves and loads again as the same record.
      if (*state) {
        if (!cell_setup::save_state(**state)) std::abort();
        auto again = cell_setup::load_state();
        if (!again || !*again || **again != **state) std::abort();
      }
      break;
    }
  }
  return 0;
}
