#include "app/runtimes/runtime_install.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

struct Manifest {
  std::string release;
};
struct Record {
  std::string text;
};

Result<Manifest> parse_manifest(std::string_view text) {
  if (text == "damaged") return fail("damaged");
  return Manifest{std::string(text)};
}
Result<Record> parse_record(std::string_view text) {
  if (text == "damaged") return fail("damaged");
  return Record{std::string(text)};
}

runtime_install::InstalledReader<Manifest, Record> reader(bool status_required) {
  return {.parse_manifest = parse_manifest,
          .pinned = [](const Manifest& m) { return m.release == "pinned"; },
          .parse_status = parse_record,
          .status_required = status_required};
}

// The installed copy is read back before every download: only a pinned manifest that is really a
// file in its place counts, and a runtime that needs its record gets none without one.
TEST(RuntimeInstallInstalledCopy, NeedsAPinnedManifestAndTheRecordWhereRequired) {
  enum class M { Missing, Damaged, Unpinned, Linked, Pinned };
  enum class R { Missing, Damaged, Good };
  const struct {
    M manifest;
    R record;
    bool required;
    bool found;
    bool with_record;
  } cases[] = {
      {M::Missing, R::Good, false, false, false},  {M::Damaged, R::Good, false, false, false},
      {M::Unpinned, R::Good, false, false, false}, {M::Linked, R::Good, false, false, false},
      {M::Pinned, R::Good, false, true, true},     {M::Pinned, R::Missing, false, true, false},
      {M::Pinned, R::Damaged, false, true, false}, {M::Pinned, R::Good, true, true, true},
      {M::Pinned, R::Missing, true, false, false}, {M::Pinned, R::Damaged, true, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path manifest = dir.path() / "copy" / "manifest.json";
    fs::create_directories(manifest.parent_path());
    switch (c.manifest) {
      case M::Missing: break;
      case M::Damaged: write_text(manifest, "damaged"); break;
      case M::Unpinned: write_text(manifest, "other"); break;
      case M::Linked:
        write_text(dir.path() / "elsewhere.json", "pinned");
        fs::create_symlink(dir.path() / "elsewhere.json", manifest);
        break;
      case M::Pinned: write_text(manifest, "pinned"); break;
    }
    if (c.record != R::Missing)
      write_text(dir.path() / "runtime-status.json", c.record == R::Damaged ? "damaged" : "record");

    const auto read = runtime_install::read_installed(manifest, dir.path(), reader(c.required));
    const auto what = ::testing::Message() << "case " << (&c - cases);
    ASSERT_TRUE(read) << what << read.error();
    const auto& copy = *read;
    ASSERT_EQ(copy.has_value(), c.found) << what;
    if (!copy) continue;
    EXPECT_EQ(copy->manifest.release, "pinned") << what;
    ASSERT_EQ(copy->status.has_value(), c.with_record) << what;
    if (copy->status) {
      EXPECT_EQ(copy->status->text, "record") << what;
    }
  }
}

// A manifest of its limit is read; one byte more is said to be too large, not taken for missing.
TEST(RuntimeInstallInstalledCopy, AManifestOverItsLimitIsReportedNotMissing) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  auto limited = reader(false);
  limited.manifest_limit = 6;
  limited.manifest_name = "test manifest";
  write_text(manifest, "pinned");
  auto read = runtime_install::read_installed(manifest, dir.path(), limited);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->has_value());
  write_text(manifest, "pinned ");
  read = runtime_install::read_installed(manifest, dir.path(), limited);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read test manifest: too large: more than 6 bytes");
  // The limit of the largest inventory leaves room for each path at its longest.
  static_assert(runtime_install::manifest_limit(1) > runtime_install::kManifestPathBytes + 64);
}

TEST(RuntimeInstallRecordedOrDigest, TakesOnlyADigestFromTheRecord) {
  TempDir dir;
  const fs::path file = dir.path() / "python3.12";
  write_text(file, "interpreter");
  const std::string now = crypto::sha256_hex("interpreter");
  const std::string recorded(64, 'a'), upper(64, 'A'), not_hex(64, 'g'), short_digest(63, 'a');
  const struct {
    const std::string* recorded;
    bool file_exists;
    std::optional<std::string> expected;
  } cases[] = {
      {&recorded, true, recorded},   // held to what was installed, even after the file changed
      {&recorded, false, recorded},  // the recorded digest decides without reading the file
      {&upper, true, upper},         // upper case is a digest too; the comparison decides later
      {nullptr, true, now},          // no record
      {&not_hex, true, now},         // a damaged record value is no digest
      {&short_digest, true, now},
      {nullptr, false, std::nullopt},  // nothing to compute from
      {&short_digest, false, std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.file_exists) fs::remove(file);
    EXPECT_EQ(runtime_install::recorded_or_digest(c.recorded, file), c.expected) << "case " << (&c - cases);
    if (!c.file_exists) write_text(file, "interpreter");
  }
}

}  // namespace
