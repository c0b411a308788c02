#pragma once
// File writers shared by the modules that keep state on disk.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace files {

// The steps of the private atomic writer, so each caller can word its own failure messages.
enum class Step { Mkdir, Chmod, Stage, Write, Sync, Commit };

struct WriteError {
  Step step;
  std::error_code error;
};

// Writes `bytes` to a new temporary file ".{name}.{pid}.{nanos}.tmp" beside `path` (mode 0600,
// created exclusively), syncs it and renames it over `path`, so that a reader never sees a half
// file. The parent folder is created and set to mode 0700 every time. `fallback_name` stands for
// the file name in the temporary name when that is not valid UTF-8. On every failure the temporary
// file is removed: it may hold secrets.
std::expected<void, WriteError> write_private_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                     std::string_view fallback_name);

// The plain writer: writes a sibling whose last extension is replaced by "next-{pid}", then renames
// it over `path`. No sync and no folder creation; the first I/O error is returned unchanged.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's text for an error number, as failure messages show it.
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

}  // namespace files
