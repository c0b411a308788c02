// The cleanup script's status file and the home-folders record, as a crash, another program or a
// hand may leave them: neither reader fails, a failure reason stays within 400 characters, and the
// record gives only candidate folders, once each, in their fixed order.
// Readers: app/uninstall/factory_uninstall_cleanup.cpp
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/uninstall/factory_uninstall_cleanup.h"
#include "common/text.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace factory_uninstall;
  const auto text = fuzz_support::as_text(data, size);
  const auto status = fuzz_support::home() / "x.status";
  fuzz_support::put_file(status, text);
  const auto report = read_cleanup_report(status);
  if (report.kind != CleanupReport::Kind::kFailed && !report.reason.empty()) std::abort();
  if (text::char_count(report.reason) > 400) std::abort();
  fuzz_support::require_utf8(report.reason);

  const auto home = fuzz_support::home();
  const auto record = app_data_dir_in(home) / std::string(kHomeFoldersRecordName);
  fuzz_support::put_file(record, text);
  ::chmod(record.c_str(), 0600);
  const auto folders = host_created_folders(home, ::geteuid());
  std::size_t next = 0;
  for (const auto& folder : folders) {
    while (next < std::size(kCandidateFolders) && home / kCandidateFolders[next] != folder) ++next;
    if (next == std::size(kCandidateFolders)) std::abort();
    ++next;
  }
  return 0;
}
