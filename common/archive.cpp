/*
 * Reads gzip-compressed tar files through libarchive, either to list their members or to unpack
 * them below a folder. Both ways open the file through open_reader and sort entries with kind_of.
 * Unpacking takes one member at a time: it checks the name and the kind, rewrites the entry's
 * paths to absolute ones under the resolved folder, and only then passes the entry to the disk
 * writer, so the checks must stay ahead of archive_write_header. The first refusal or error ends
 * the run.
 */
#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string_view>

#include "common/json.h"

namespace archives {
namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Writer = std::unique_ptr<struct archive, WriteFree>;

constexpr std::size_t kBlock = 1 << 20;

// libarchive answers null when it has set no text, and a std::string cannot be built from null.
std::string error_of(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Only the gzip filter and the tar format are registered, so another format such as zip ends in an
// error. The error text is copied into a string while the handle still lives; the unique_ptr frees
// the handle on every return.
Result<Reader> open_reader(const fs::path& path) {
  Reader in(archive_read_new());
  if (!in) return fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), path.c_str(), kBlock) != ARCHIVE_OK) return fail(error_of(in.get()));
  return in;
}

// Path components without "" and "."; nullopt when a component is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "./a//b/" yields a and b: the
  // dot and the empty part between the slashes are dropped, and the last slash leaves an empty
  // rest that ends the loop.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Gives each path one spelling, so that extract can compare names as text: "./a//b" and "a/b" both
// become "a/b".
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Status refuse(std::string_view name, std::string_view why) {
  return fail(fmt::format("refused archive member {}: {}", json_text::shown(name), why));
}

// A symbolic link at `depth` folders below the top may climb that many levels and then only
// descend. Descending first and climbing afterwards could pass through another link and so climb
// out of the folder.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  // For a link stored as a/b/link the depth is 2: "../../x" climbs twice and passes, "../../../x"
  // climbs three times and fails. "x/../y" fails at any depth, because its climb follows a
  // descent.
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return ups <= depth;
}

Member::Kind kind_of(struct archive_entry* entry) {
  // Asked before the file type, because an entry for a hard link may also report itself as a
  // regular file and would then be handled as one.
  if (archive_entry_hardlink(entry) != nullptr) return Member::Kind::Hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return Member::Kind::File;
    case AE_IFDIR: return Member::Kind::Directory;
    case AE_IFLNK: return Member::Kind::Symlink;
    default: return Member::Kind::Other;
  }
}

}  // namespace

Result<std::vector<Member>> list(const fs::path& path) {
  auto in = open_reader(path);
  if (!in) return fail(in.error());
  std::vector<Member> out;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as the trouble grows, so a warning still leaves a usable entry and
    // only what lies below ARCHIVE_WARN ends the listing.
    if (r < ARCHIVE_WARN) return fail(error_of(in->get()));
    Member m;
    const char* name = archive_entry_pathname(entry);
    m.name = name != nullptr ? name : "";
    m.kind = kind_of(entry);
    const char* link = m.kind == Member::Kind::Hardlink ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
    if (link != nullptr) m.link = link;
    // A negative size would turn into a huge number once unsigned, so it counts as 0.
    m.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    out.push_back(std::move(m));
    if (archive_read_data_skip(in->get()) < ARCHIVE_WARN) return fail(error_of(in->get()));
  }
  return out;
}

Status extract(const fs::path& path, const fs::path& target) {
  std::error_code ec;
  // Members are written by absolute path under the resolved folder: libarchive then finds no
  // link anywhere on the way, and refuses to write through one that an earlier member made.
  const fs::path root = fs::canonical(target, ec);
  // canonical needs the folder to exist, so a missing target ends here before the archive is
  // opened.
  if (ec) return fail(fmt::format("{}: {}", target.string(), ec.message()));

  auto in = open_reader(path);
  if (!in) return fail(in.error());
  Writer out(archive_write_disk_new());
  if (!out) return fail("out of memory");
  // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot join these flags: every path passed on below
  // starts with the root and would be refused. Without ARCHIVE_EXTRACT_PERM the modes go through
  // the umask.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  std::set<std::string, std::less<>> files;  // regular files unpacked so far: what hard links may name
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(error_of(in->get()));

    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    if (name.starts_with('/')) return refuse(name, "its name is absolute");
    const auto parts = components(name);
    if (!parts) return refuse(name, "its name holds a \"..\" component");
    if (parts->empty()) continue;  // the top folder itself ("./")
    const std::string relative = joined(*parts);

    switch (kind_of(entry)) {
      case Member::Kind::Hardlink: {
        // Not null here, since kind_of picks this case only when the entry has a hard link. Tar
        // gives the target from the archive's top, not from the member's own folder, so it is
        // normalised and placed under the root like a member's name.
        const std::string_view link = archive_entry_hardlink(entry);
        const auto link_parts = components(link);
        if (link.starts_with('/') || !link_parts || !files.contains(joined(*link_parts)))
          return refuse(name, "a hard link to something other than a file unpacked before it");
        archive_entry_set_hardlink(entry, (root / joined(*link_parts)).c_str());
        // The new name is a regular file too, so a later hard link may point to it.
        files.insert(relative);
        break;
      }
      case Member::Kind::Symlink: {
        const char* link = archive_entry_symlink(entry);
        // The parts are not empty at this point, so the subtraction cannot wrap; a link directly
        // in the top folder has depth 0 and may not climb at all.
        if (link == nullptr || !link_stays_inside(link, parts->size() - 1))
          return refuse(name, "a symbolic link that leads out of the folder");
        // A link may replace a file unpacked under the same name. If the name stayed in the set, a
        // later hard link to it would reach the symbolic link instead of a file.
        files.erase(relative);
        break;
      }
      case Member::Kind::File: files.insert(relative); break;
      case Member::Kind::Directory: files.erase(relative); break;
      case Member::Kind::Other: return refuse(name, "a device, fifo or socket");
    }

    archive_entry_set_pathname(entry, (root / relative).c_str());
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return fail(error_of(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Each block comes with its offset in the file, which is passed on so that a sparse
        // member's data lands in the right place.
        r = archive_read_data_block(in->get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(error_of(in->get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) return fail(error_of(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(error_of(out.get()));
  }
  // Folder times and modes are set at the end, once nothing more is written into them.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(error_of(out.get()));
  return {};
}

}  // namespace archives
