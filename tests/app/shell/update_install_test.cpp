/*
 * Exercises how an update reads a program's version, installs an archive and judges an archive
 * address. Small ELF files built in memory are packed with TarBuilder into an archive beside a
 * temporary application folder, then handed to install_archive together with the version offered.
 * A refusal has to give its exact text and leave the old program in place. The cases of a test
 * share one folder, so a case that succeeds in replacing it comes after the refused ones.
 */
#include "app/shell/update_install.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/update.h"
#include "app/shell/update_internal.h"
#include "common/build_constants.h"
#include "common/fd.h"
#include "common/files.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/versioned_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string running() { return build_constants::version(); }
// One patch step above whatever this build is, so the tests hold for any build number without a
// version written into them.
std::string newer() {
  auto v = update::Version::parse(running());
  ++v->patch;
  return v->text();
}

// The version the program `name` in `folder` carries, or why it shows none.
std::string version_in(const fs::path& folder, const std::string& name) {
  fd::Owned dir(::open(folder.c_str(), files::kDirFlags));
  auto version = update::internal::program_version(dir.get(), name);
  // Success and failure are folded into one string, so a table can state either outcome in a
  // single column.
  return version ? *version : "error: " + version.error();
}

// The built program carries the version it was built as, where an update reads it.
TEST(UpdateProgramVersion, TheBuiltProgramCarriesItsVersion) {
  const fs::path program(VH_APP_BIN);
  EXPECT_EQ(version_in(program.parent_path(), program.filename()), running());
}

TEST(UpdateProgramVersion, OnlyTheVersionNoteCounts) {
  test_support::TempDir dir;
  const std::string program = fakes::versioned_program("2.3.4-rc.1");
  // The ELF header of a 64-bit file takes 64 bytes, so this keeps the header and drops the note
  // and section headers it points to. The note starts at offset 64.
  const std::string header_only = program.substr(0, 64);
  std::string other_note = program;
  other_note[64 + 12] = 'W';  // the note's name: "Wantor"
  std::string other_type = program;
  // A note begins with three 4-byte fields: name size, description size and type. The type
  // therefore starts at byte 8 and the name at byte 12.
  other_type[64 + 8] = 2;
  std::string unterminated = program;
  // The name "Vantor" with its NUL takes 7 bytes and is padded to 8, so the version text starts at
  // 64 + 12 + 8 = 84. "2.3.4-rc.1" has 10 characters, which puts its NUL at 94.
  unterminated[64 + 12 + 8 + 10] = 'x';  // the NUL after "2.3.4-rc.1"
  const struct {
    std::string bytes, version;
  } cases[] = {
      {program, "2.3.4-rc.1"},
      {fakes::versioned_program(""), "error: its \"p\" carries no version"},
      {"#!/bin/sh\necho 9.9.9\n", "error: its \"p\" carries no version"},
      {header_only, "error: its \"p\" carries no version"},
      // Cut within the note's own section header.
      {program.substr(0, program.size() - 64 - 10), "error: its \"p\" carries no version"},
      {other_note, "error: its \"p\" carries no version"},
      {other_type, "error: its \"p\" carries no version"},
      {unterminated, "error: its \"p\" carries no version"},
  };
  // Each case overwrites the same file, which is why the expected errors all name "p".
  for (const auto& c : cases) {
    test_support::write_text(dir.path() / "p", c.bytes);
    EXPECT_EQ(version_in(dir.path(), "p"), c.version) << c.version;
  }
  // The link is refused as unreadable, not as a program without a version, so it is not followed
  // to "p". Only the start of the message is compared.
  fs::create_symlink(dir.path() / "p", dir.path() / "link");
  EXPECT_TRUE(version_in(dir.path(), "link").starts_with("error: its \"link\" cannot be read: "))
      << version_in(dir.path(), "link");
}

// Only the release offered replaces the folder: the same version, and newer than the running one.
TEST(UpdateInstallArchive, OnlyTheOfferedNewerReleaseIsInstalled) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "vantor-host";
  test_support::write_text(folder / "quorl-host-app", "old program");
  test_support::write_text(folder / "resources" / "old.txt", "old");
  // Writes to the same path on each call, so the temporary folder holds one archive however many
  // cases have run. The entry count below relies on that.
  const auto archive_of = [&](const std::string& version) {
    const fs::path archive = dir.path() / "update.tar.gz";
    fakes::TarBuilder().file("quorl-host-app", fakes::versioned_program(version), 0755).dir("resources").write(archive);
    return archive;
  };
  const std::string refused = "the update archive is not the release offered: it holds version ";
  const struct {
    std::string carried, offered;
    std::string error;  // empty: installed
  } cases[] = {
      {running(), running(),
       refused + "\"" + running() + "\", which is not newer than the running \"" + running() + "\""},
      {"0.0.1", "0.0.1", refused + "\"0.0.1\", which is not newer than the running \"" + running() + "\""},
      {running(), newer(), refused + "\"" + running() + "\", not \"" + newer() + "\""},
      {"not a version", newer(), refused + "\"not a version\", not \"" + newer() + "\""},
      {newer() + "+other.build", newer(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried + " offered as " + c.offered);
    auto installed = update::install_archive(archive_of(c.carried), folder, "quorl-host-app", c.offered);
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(version_in(folder, "quorl-host-app"), c.carried);
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(test_support::read_text(folder / "quorl-host-app"), "old program");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // the folder and the archive: no staging folder stays
  }
}

// A program built for another processor, class or byte order could neither run nor update itself
// here: its archive is refused, whatever version it carries, and the running folder stays.
TEST(UpdateInstallArchive, AProgramForAnotherComputerIsRefused) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "vantor-host";
  test_support::write_text(folder / "quorl-host-app", "old program");
  test_support::write_text(folder / "resources" / "old.txt", "old");
  const fs::path archive = dir.path() / "update.tar.gz";
  const std::string here = "x86-64 (64-bit little-endian)";
  // Only the byte order mark changes; the machine field keeps its little-endian bytes 3E 00. Read
  // as big-endian they give 0x3E00 = 15872 instead of 62, the number of x86-64. Likewise 0x1234 in
  // the table is 4660.
  std::string big_endian = fakes::versioned_program(newer());
  big_endian[EI_DATA] = ELFDATA2MSB;
  const struct {
    const char* name;
    std::string program;
    std::string built_for;
  } cases[] = {
      {"arm64", fakes::versioned_program(newer(), "p", EM_AARCH64), "arm64 (64-bit little-endian)"},
      {"RISC-V", fakes::versioned_program(newer(), "p", EM_RISCV), "RISC-V (64-bit little-endian)"},
      {"an unnamed processor", fakes::versioned_program(newer(), "p", 0x1234),
       "ELF machine 4660 (64-bit little-endian)"},
      {"32-bit", fakes::versioned_program(newer(), "p", EM_X86_64, ELFCLASS32), "x86-64 (32-bit little-endian)"},
      // The machine is read in the file's own byte order.
      {"big-endian", big_endian, "ELF machine 15872 (64-bit big-endian)"},
  };
  // Reads the ELF header of the running test itself. A short read yields 0, which matches no real
  // machine, so the assertion fails instead of letting the table run with wrong expectations.
  ASSERT_EQ(EM_X86_64, [] {
    fd::Owned self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr header{};
    return ::pread(self.get(), &header, sizeof header, 0) == sizeof header ? header.e_machine : 0;
  }()) << "the expected texts name this computer as x86-64";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TarBuilder().file("quorl-host-app", c.program, 0755).dir("resources").write(archive);
    // The version offered is the one each program carries, so the version gives no reason to
    // refuse and the processor, class or byte order must.
    const auto installed = update::install_archive(archive, folder, "quorl-host-app", newer());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "the update archive is not for this computer: its \"quorl-host-app\" is a program for " + c.built_for +
                  ", not for this computer's " + here);
    EXPECT_EQ(test_support::read_text(folder / "quorl-host-app"), "old program");
    EXPECT_EQ(test_support::read_text(folder / "resources" / "old.txt"), "old");
  }
  // The same program built for this computer goes in.
  fakes::TarBuilder().file("quorl-host-app", fakes::versioned_program(newer()), 0755).dir("resources").write(archive);
  // Proves that the refusals above came from the ELF header fields: the same version, folder and
  // archive layout now install.
  ASSERT_TRUE(update::install_archive(archive, folder, "quorl-host-app", newer()));
  EXPECT_EQ(version_in(folder, "quorl-host-app"), newer());
}

// Without a value the address is usable, otherwise the text says what is wrong. Each address is
// judged twice, by the default rule that admits http and https, and by the rule for archives that
// admits https alone. The scheme is compared without regard to case, and an empty host fails under
// both.
TEST(UpdateAddress, AnArchiveAddressMustBeHttps) {
  using update::internal::Schemes;
  const struct {
    const char* url;
    std::optional<std::string> any, https_only;
  } cases[] = {
      {"https://updates.test/a.tar.gz", std::nullopt, std::nullopt},
      {"HTTPS://updates.test/a.tar.gz", std::nullopt, std::nullopt},
      {"http://updates.test/a.tar.gz", std::nullopt, "the scheme http is not https"},
      {"ftp://updates.test/a", "the scheme ftp is not http or https", "the scheme ftp is not https"},
      {"https:///a", "empty host", "empty host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::internal::address_problem(c.url), c.any) << c.url;
    EXPECT_EQ(update::internal::address_problem(c.url, Schemes::HttpsOnly), c.https_only) << c.url;
  }
}

}  // namespace
