#pragma once
// Pieces the installer, the update and the helper delivery share inside this folder.
#include <expected>
#include <string>

#include "common/files.h"
#include "common/result.h"

namespace daemon_internal {

// The plain writer (no sync, folder must exist) with a hidden temporary name unique to each write:
// two writers of one file at the same time never share a temporary file, and what a killed writer
// left is removed by the next write. The file is the owner's alone, as everything in the data
// folder is.
inline files::AtomicOptions plain_unique() {
  auto options = files::AtomicOptions::plain();
  options.mode = 0600;
  options.temp_extension.clear();
  options.remove_temp_on_failure = true;
  return options;
}

// Runs the helper delivery on a worker thread of its own and waits for it. The outer failure is the
// worker's own (it could not start, or the delivery threw).
std::expected<Result<std::string>, std::string> deliver_sidecars_on_worker();

}  // namespace daemon_internal
