// The image archive's checks and its unpack into Lume's VM folder, with archives made by tar at
// test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/app/vm/vm_fixture.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;

// Both checks work on text alone, a listing of names and a verbose listing, so paths that are
// awkward to create on disk can be tried without an archive.
TEST(ArchiveMembers, OnlyRelativeNamesUnderVmListedOnce) {
  // This listing is complete and accepted by itself, so when one name is appended below, that name
  // is the sole cause of the refusal.
  const std::string files = "vm/\nvm/config.json\nvm/disk.img\nvm/nvram.bin\n";
  EXPECT_TRUE(safe_archive_members(files));
  // CRLF line ends and a blank line are tolerated, and the folder entry "vm/" may be absent as
  // long as the three required files are named.
  EXPECT_TRUE(safe_archive_members("vm/config.json\r\nvm/disk.img\r\nvm/nvram.bin\r\n\nvm/extra/file\n"));
  // "vm/config.json" is harmless by itself and is refused here because `files` already lists it.
  // Bare "vm" is refused too, although "vm/" passes.
  const char* unsafe[] = {"./vm/config.json", "vm/../x", "/vm/x", "other/x", "vm/config.json", "vm", "..",
                          "vm/a/../../b",     "vm/.."};
  for (const char* name : unsafe)
    EXPECT_EQ(safe_archive_members(files + name + "\n").error(), "Linux VM archive contains an unsafe path") << name;
  EXPECT_EQ(safe_archive_members("vm/config.json\nvm/disk.img\n").error(),
            "Linux VM archive is missing its Lume config, disk, or NVRAM");
  EXPECT_TRUE(safe_archive_members(files + "vm/..x\n"));  // a name that merely begins with dots

  // The first character of a line gives the entry type, and only "d" and "-" pass here; the last
  // sample below fails because a space comes before its "-".
  EXPECT_TRUE(check_archive_entry_types("drwxr-xr-x a/b 0 vm/\n-rw-r--r-- a/b 3 vm/x\n\n"));
  // The bad entry comes second, after a good one, so a check that stopped at the first line would
  // be caught.
  for (const char* entry : {"lrwxrwxrwx a/b 0 vm/l -> /etc", "prw-r--r-- a/b 0 vm/f", "crw-r--r-- a/b 0 vm/c",
                            "hrw-r--r-- a/b 0 vm/h link to vm/x", " -rw-r--r-- a/b 3 vm/x"})
    EXPECT_EQ(check_archive_entry_types(std::string("-rw-r--r-- a/b 3 vm/x\n") + entry + "\n").error(),
              "Linux VM archive contains a link, device, or other unsafe entry")
        << entry;
}

// The pack folder lies beside the home folder, not inside it, so building archives adds nothing to
// the ~/.lume listing that the tests compare.
class ArchiveTest : public VmTest {
 protected:
  fs::path pack_folder() const { return home().parent_path() / "pack"; }
  fs::path source() const { return pack_folder() / "pack-source"; }
  // The standard pack's files, then `command` run in their folder to make archive.tar.gz.
  fs::path archive_by(const std::string& command) {
    make_image_archive(pack_folder());
    shell(source(), command);
    return source() / "archive.tar.gz";
  }
  // Success and failure become one string, so a mismatch prints the actual error. The 9 is the
  // sequence number expected back in the install record.
  std::string unpack(const fs::path& archive, const fs::path& target) {
    auto done = install_archive(archive, package(), target, 9);
    return done ? std::string("unpacked") : done.error();
  }
  // Nothing of a refused unpack is left in ~/.lume but what was there before.
  std::vector<std::string> lume_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing ~/.lume yields an empty list instead of an exception, which is
    // the expected state after a refusal in a fresh home.
    for (const auto& entry : fs::directory_iterator(home() / ".lume", ec)) names.push_back(entry.path().filename());
    // Directory order is unspecified, so names are sorted before they are compared with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ArchiveTest, UnpacksIntoTheTargetWithAnUnfinishedRecord) {
  const fs::path archive = make_image_archive(pack_folder());
  EXPECT_EQ(unpack(archive, template_dir()), "unpacked");
  EXPECT_EQ(test_support::read_text(template_dir() / "disk.img"), "disk bytes");
  auto record = read_install_record(template_dir());
  // Two layers are tested: the read succeeded, and it found a record. A folder without a record
  // also reads successfully.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, (InstallRecord{1, package(), false, 9}));
  // The exact list also shows that the staging folder is gone after a successful unpack.
  EXPECT_EQ(lume_entries(), (std::vector<std::string>{"quorl-template-ubuntu-2604-arm64"}));
  EXPECT_TRUE(unfinished_install_at(template_dir()));
  EXPECT_TRUE(unfinished_install());
}

TEST_F(ArchiveTest, UnsafeArchivesAreRefusedBeforeAnythingIsWritten) {
  // The --transform cases store x under a name that could not simply be packed from disk, and -P
  // keeps the leading slash tar would strip. In the duplicate case, --hard-dereference stores the
  // second copy as a plain file; as a hard link it would be refused for its type instead.
  const struct {
    const char* what;
    std::string command;
    const char* error;
  } cases[] = {
      {"link", "ln -s /etc/passwd vm/link && tar -czf archive.tar.gz vm",
       "Linux VM archive contains a link, device, or other unsafe entry"},
      {"hard link", "ln vm/disk.img vm/hard && tar -czf archive.tar.gz vm",
       "Linux VM archive contains a link, device, or other unsafe entry"},
      {"fifo", "mkfifo vm/fifo && tar -czf archive.tar.gz vm",
       "Linux VM archive contains a link, device, or other unsafe entry"},
      {"./vm/", "tar -czf archive.tar.gz ./vm", "Linux VM archive contains an unsafe path"},
      {"vm/../x", "echo x > x && tar -czf archive.tar.gz vm --transform 's,^x$,vm/../x,' x",
       "Linux VM archive contains an unsafe path"},
      {"/vm/x", "echo x > x && tar -czPf archive.tar.gz vm --transform 's,^x$,/vm/x,' x",
       "Linux VM archive contains an unsafe path"},
      {"other/x", "mkdir other && echo x > other/x && tar -czf archive.tar.gz vm other",
       "Linux VM archive contains an unsafe path"},
      {"duplicate", "tar -czf archive.tar.gz --hard-dereference vm vm/config.json",
       "Linux VM archive contains an unsafe path"},
      {"no NVRAM", "rm vm/nvram.bin && tar -czf archive.tar.gz vm",
       "Linux VM archive is missing its Lume config, disk, or NVRAM"},
      {"not gzip", "tar -cf archive.tar.gz vm", "Linux VM archive could not be inspected"},
  };
  for (const auto& c : cases) {
    // Commands leave links, fifos and extra files in the source folder, so it is rebuilt for each
    // case; otherwise one case's leftovers could cause the next refusal.
    fs::remove_all(pack_folder());
    const fs::path archive = archive_by(c.command);
    EXPECT_EQ(unpack(archive, template_dir()), c.error) << c.what;
    // This also keeps the cases independent: the same target is used each time, and a leftover
    // there would change the next error.
    EXPECT_EQ(lume_entries(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(ArchiveTest, AMacOSConfigLeavesNeitherStagingNorVmFolder) {
  PackFiles files;
  // The archive still has acceptable names and types, so the refusal comes from the content of
  // config.json.
  files.config = R"({"os":"macOS"})";
  const fs::path archive = make_image_archive(pack_folder(), files);
  EXPECT_EQ(unpack(archive, template_dir()), "managed VM archive does not describe a Linux guest");
  EXPECT_EQ(lume_entries(), std::vector<std::string>{});

  files.config = "not json";
  fs::remove_all(pack_folder());
  // Only the prefix is compared, because the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(unpack(make_image_archive(pack_folder(), files), template_dir()).starts_with("parse Linux VM config: "));
  EXPECT_EQ(lume_entries(), std::vector<std::string>{});
}

TEST_F(ArchiveTest, AnExistingTargetIsNeverTouched) {
  const fs::path archive = make_image_archive(pack_folder());
  fs::create_directories(template_dir());
  test_support::write_text(template_dir() / "owner-file", "kept");
  // The target path selects the message: the installed template asks for removal, while the staged
  // folder tells the caller that a refresh will resume from it.
  EXPECT_EQ(unpack(archive, template_dir()), "Ubuntu 26.04 is already installed; remove it before replacing it");
  fs::create_directories(staged_dir());
  EXPECT_EQ(unpack(archive, staged_dir()), "A staged Ubuntu image is already present; the refresh resumes from it");
  EXPECT_EQ(test_support::read_text(template_dir() / "owner-file"), "kept");
  EXPECT_EQ(lume_entries(),
            (std::vector<std::string>{"quorl-template-ubuntu-2604-arm64", "quorl-template-ubuntu-2604-arm64-next"}));
  // A leftover staging folder of this process id is replaced.
  fs::remove_all(template_dir());
  // The install runs inside the test process, so getpid() gives the same staging name that the
  // install will use.
  const fs::path leftover =
      home() / ".lume" / (".quorl-template-ubuntu-2604-arm64-install-" + std::to_string(::getpid()));
  test_support::write_text(leftover / "vm" / "stale", "old");
  EXPECT_EQ(unpack(archive, template_dir()), "unpacked");
  // Had the old staging folder been reused, "stale" would have moved into the target together with
  // the new files.
  EXPECT_FALSE(fs::exists(template_dir() / "stale"));
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(ArchiveTest, BadMetadataStopsBeforeTarRuns) {
  vm_tools.tools().answer("tar", "", 2);
  auto done = install_archive(make_image_archive(pack_folder()), json{{"release", "x"}}, template_dir(), 1);
  EXPECT_EQ(done.error(), "Linux VM package metadata is incomplete");
  // The package description is checked first, so incomplete metadata costs no archive inspection.
  EXPECT_TRUE(vm_tools.tools().calls("tar").empty());
}

}  // namespace
}  // namespace vm_test
