/*
 * Collects archive members in memory and turns them into a gzip-compressed tar on request. The
 * adders only append to entries_ and return the builder, so calls chain; libarchive is first
 * touched in write(), which emits the members in the order they were added. bytes() runs write()
 * on a file in a temporary folder and reads that back. Neither empties the list, so one builder
 * can be written several times or extended in between.
 */
#include "tests/fakes/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace fakes {

TarBuilder& TarBuilder::file(std::string name, std::string content, unsigned mode) {
  entries_.push_back({Kind::File, std::move(name), std::move(content), mode});
  return *this;
}
TarBuilder& TarBuilder::dir(std::string name, unsigned mode) {
  entries_.push_back({Kind::Dir, std::move(name), {}, mode});
  return *this;
}
TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
  // For both link kinds content holds the target path, which write() passes on as the link path,
  // not as data.
  entries_.push_back({Kind::Symlink, std::move(name), std::move(target), 0777});
  return *this;
}
TarBuilder& TarBuilder::hardlink(std::string name, std::string target) {
  entries_.push_back({Kind::Hardlink, std::move(name), std::move(target), 0644});
  return *this;
}
TarBuilder& TarBuilder::fifo(std::string name) {
  entries_.push_back({Kind::Fifo, std::move(name), {}, 0644});
  return *this;
}
TarBuilder& TarBuilder::char_device(std::string name) {
  entries_.push_back({Kind::CharDevice, std::move(name), {}, 0644});
  return *this;
}

void TarBuilder::write(const std::filesystem::path& path) const {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("tar builder: cannot open " + path.string());
  }
  for (const auto& e : entries_) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // One fixed time for every member, so their recorded times do not depend on when the test
    // runs.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header ahead of the data, so it must be set before
        // archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Kind::Hardlink:
        // A hard link is a regular entry with a link path; no size is set and no data follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    // Only ARCHIVE_OK passes, so a mere ARCHIVE_WARN also ends the build with an exception.
    bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.kind == Kind::File && !e.content.empty())
      ok = archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(entry);
    if (!ok) {
      // The message belongs to the archive handle, so it is copied before the handle is freed.
      const std::string why = archive_error_string(a) != nullptr ? archive_error_string(a) : "?";
      archive_write_free(a);
      throw std::runtime_error("tar builder: " + why);
    }
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string TarBuilder::bytes() const {
  test_support::TempDir dir;
  write(dir.path() / "a.tar.gz");
  return test_support::read_text(dir.path() / "a.tar.gz");
}

}  // namespace fakes
