#pragma once
// Pieces the installer and the update share inside this folder.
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

}  // namespace daemon_internal
