#pragma once
// The one way the program unpacks an archive it downloaded (runtime packs, the Linux image, the
// application's own update): gzip-compressed tar, read with libarchive. Every member is checked
// before anything of it is written, so no archive can write outside the folder it is unpacked
// into or leave a way out behind.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace archives {

struct Member {
  enum class Kind { File, Directory, Symlink, Hardlink, Other };
  std::string name;  // as the archive holds it
  Kind kind = Kind::Other;
  std::string link;  // target of a symbolic or hard link
  std::uint64_t size = 0;
};

// The members of a gzip-compressed tar archive, in archive order. The error is libarchive's text.
Result<std::vector<Member>> list(const std::filesystem::path& archive);

// Unpacks a gzip-compressed tar archive into `target`, an existing folder. Refused, before they
// are written: names that are absolute or hold a ".." component; symbolic links whose target is
// absolute, climbs above the folder, or climbs after descending (a path through another link
// could otherwise lead out); hard links to anything but a file the archive unpacked earlier;
// devices, fifos and sockets. Nothing is written through a link. Owners are not restored, set-id
// bits are dropped and the umask applies, as for an unprivileged tar. On failure what was
// unpacked so far stays: the caller removes the folder. The error is libarchive's text or the
// refusal, naming the member.
Status extract(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace archives
