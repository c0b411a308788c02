// The package description, its registration body, the install record and Lume's VM record.
#include <gtest/gtest.h>

#include "tests/app/vm/vm_fixture.h"
#include "tests/support/round_trip.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;

// The registration body is checked as exact text, since the install test compares the body it sent
// with this function's result.
TEST(PackageRegistration, BuildsTheBodyOnlyFromACompleteDescription) {
  auto body = package_registration(package());
  ASSERT_TRUE(body);
  EXPECT_EQ(json_text::to_compact(*body),
            R"({"guest_profile":"ubuntu-26.04-arm64","qualification":{"passed":true},"release":"2026.05.1",)"
            R"("sha256":")" +
                kDigestA +
                R"(","size_bytes":4096,"source_revision":"src-1","template_name":"quorl-template-ubuntu-2604-arm64",)"
                R"("wellmere_revision":"wm-1"})");

  json plain = package();
  // The two revisions are optional: a missing one and one of the wrong type both become empty
  // strings instead of failing the description.
  plain.erase("source_revision");
  plain["wellmere_revision"] = 5;
  EXPECT_EQ((*package_registration(plain))["source_revision"], "");
  EXPECT_EQ((*package_registration(plain))["wellmere_revision"], "");

  // Each entry spoils one thing. The digest fails for upper case and for 63 characters, and the
  // size must be a positive integer, so even 4096.0 is refused. The staged "-next" template name
  // is not accepted either.
  const std::vector<std::function<void(json&)>> breaks = {
      [](json& p) { p["archive_sha256"] = std::string(64, 'A'); },
      [](json& p) { p["archive_sha256"] = std::string(63, 'a'); },
      [](json& p) { p["archive_bytes"] = 0; },
      [](json& p) { p["archive_bytes"] = -1; },
      [](json& p) { p["archive_bytes"] = 4096.0; },
      [](json& p) { p["release"] = ""; },
      [](json& p) { p.erase("release"); },
      [](json& p) { p["guest_profile"] = "macos-arm64"; },
      [](json& p) { p["template_name"] = "quorl-template-ubuntu-2604-arm64-next"; },
      [](json& p) { p = json::array(); },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy for each round keeps the faults from adding up, so every refusal is due to one
    // change.
    json broken = package();
    breaks[i](broken);
    const auto refused = package_registration(broken);
    // The index is printed because a lambda has no readable name to show on failure.
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error(), "Linux VM package metadata is incomplete") << i;
  }
}

// Both prefixes come off "sha256:sha256:abc". The short rest is returned as it is, so this step
// does not judge whether a digest is valid, and a value that is not text gives an empty string.
TEST(InstallRecordDigests, LeadingPrefixesGoAsOftenAsTheyRepeat) {
  EXPECT_EQ(profile_sha256(json{{"sha256", "sha256:sha256:abc"}}), "abc");
  EXPECT_EQ(profile_sha256(json{{"sha256", 5}}), "");
  EXPECT_EQ(profile_sha256(json::object()), "");
  InstallRecord record{1, package("r", "sha256:" + kDigestB), false, std::nullopt};
  EXPECT_EQ(record_sha256(record), kDigestB);
}

class InstallRecordTest : public VmTest {
 protected:
  fs::path folder() const { return home() / "vm"; }
  void put_record(const std::string& text) { test_support::write_text(folder() / ".vantor-ubuntu-install.json", text); }
  // "read" stands for any successful read, including one that finds no record.
  std::string read_error() {
    auto read = read_install_record(folder());
    return read ? std::string("read") : read.error();
  }
};

TEST_F(InstallRecordTest, WritesCompactlyAndReadsBack) {
  // The folder does not exist yet, and that counts as "no record", not as a failure.
  EXPECT_EQ(read_install_record(folder()).value(), std::nullopt);
  make_vm_folder(folder(), package(), false, 7);
  // The exact text fixes the member order and the compact form in which the record is stored.
  EXPECT_EQ(test_support::read_text(folder() / ".vantor-ubuntu-install.json"),
            R"({"schema":1,"package":)" + json_text::to_compact(package()) + R"(,"initialized":false,"sequence":7})");
  // Only the owner may read or write the record.
  EXPECT_EQ(test_support::mode_of(folder() / ".vantor-ubuntu-install.json"), 0600u);
  auto read = read_install_record(folder());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (InstallRecord{1, package(), false, 7}));

  // An unknown member is ignored and a missing sequence reads as empty, whereas a missing
  // "initialized" is refused in a later test.
  put_record(R"({"schema":1,"package":)" + json_text::to_compact(package()) + R"(,"initialized":true,"extra":1})");
  EXPECT_EQ((*read_install_record(folder()))->sequence, std::nullopt);
  EXPECT_TRUE((*read_install_record(folder()))->initialized);

  // Writing does not create the folder, so a missing one is reported with the system's error text.
  EXPECT_EQ(write_install_record(home() / "missing", InstallRecord{1, package(), false, 7}).error(),
            "save Ubuntu installation progress: No such file or directory");
  // The package is validated on writing too, so a record that could not be read back is not saved.
  EXPECT_EQ(write_install_record(folder(), InstallRecord{1, json::object(), false, 7}).error(),
            "Linux VM package metadata is incomplete");
}

TEST_F(InstallRecordTest, SizeLimitIsSixtyFourKibibytes) {
  make_vm_folder(folder());
  const std::string head = R"({"schema":1,"package":)";
  json pack = package();
  pack["padding"] = "";
  const std::string tail = R"(,"initialized":false,"sequence":null})";
  // The base size is measured with an empty padding string. Each "x" needs no escaping and adds
  // one byte, so 65,536 minus the base fills the file to the limit exactly.
  const std::size_t base = head.size() + json_text::to_compact(pack).size() + tail.size();
  pack["padding"] = std::string(65'536 - base, 'x');
  put_record(head + json_text::to_compact(pack) + tail);
  EXPECT_EQ(fs::file_size(folder() / ".vantor-ubuntu-install.json"), 65'536u);
  EXPECT_EQ(read_error(), "read");
  // A trailing space is valid JSON, so the extra byte, 65,537 in all, is the only reason for the
  // refusal.
  put_record(head + json_text::to_compact(pack) + tail + " ");
  EXPECT_EQ(read_error(), "Ubuntu installation progress is invalid; existing files were preserved");
}

TEST_F(InstallRecordTest, RefusalsPreserveTheFiles) {
  make_vm_folder(folder());
  const std::string pack = json_text::to_compact(package());
  // Schema 2 is well formed but unsupported, while -1 counts as incomplete. A repeated member and
  // text after the object are refused as well, and an empty package keeps its own message.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"schema":2,"package":)" + pack + R"(,"initialized":false})",
       "Unsupported Ubuntu installation progress; existing files were preserved"},
      {R"({"schema":1,"package":)" + pack + R"(})",
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {R"({"schema":1,"schema":1,"package":)" + pack + R"(,"initialized":false})",
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {R"({"schema":1,"package":)" + pack + R"(,"initialized":false} {})",
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {R"({"schema":1,"package":)" + pack + R"(,"initialized":"no"})",
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {R"({"schema":-1,"package":)" + pack + R"(,"initialized":false})",
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {R"({"schema":1,"package":{},"initialized":false})", "Linux VM package metadata is incomplete"},
  };
  for (const auto& c : cases) {
    put_record(c.text);
    EXPECT_EQ(read_error(), c.error) << c.text;
    // The bytes are read back to prove that a refusal does not repair or delete the file.
    EXPECT_EQ(test_support::read_text(folder() / ".vantor-ubuntu-install.json"), c.text);
  }

  // A valid record is put back first, so the next errors come from the VM files and not from the
  // last bad text.
  make_vm_folder(folder());
  fs::remove(folder() / "disk.img");
  // The link points to a real file of the same folder, yet it does not pass as a disk image.
  fs::create_symlink(folder() / "nvram.bin", folder() / "disk.img");
  EXPECT_EQ(read_error(), "Ubuntu template is incomplete; existing files were preserved");
  fs::remove(folder() / "disk.img");
  // A missing disk reports the system's error, unlike a disk of the wrong kind.
  EXPECT_EQ(read_error(), "inspect Ubuntu template: No such file or directory");
  // The disk is restored before the config is spoiled, so that the config is what fails.
  test_support::write_text(folder() / "disk.img", "disk");
  test_support::write_text(folder() / "config.json", R"({"os":"macOS"})");
  EXPECT_EQ(read_error(), "Ubuntu template config is invalid; existing files were preserved");
  test_support::write_text(folder() / "config.json", "{");
  EXPECT_TRUE(read_error().starts_with("read Ubuntu template config: ")) << read_error();

  fs::remove(folder() / ".vantor-ubuntu-install.json");
  // The link's target does not exist, yet the result is a refusal and not "no record". The config
  // is still broken here, so the record file is judged before it.
  fs::create_symlink(home() / "elsewhere.json", folder() / ".vantor-ubuntu-install.json");
  EXPECT_EQ(read_error(), "Ubuntu installation progress is invalid; existing files were preserved");
}

TEST_F(InstallRecordTest, LumeRecordIsTheFirstOfAnArray) {
  vm_tools.install_lume(lume_at_home());
  vm_tools.lume_get_prints("vm1", R"([{"name":"a","status":"running"},{"name":"b"}])");
  EXPECT_EQ(lume_record(lume_at_home(), "vm1").value(), (json{{"name", "a"}, {"status", "running"}}));
  // An empty array has no first element and is returned as it is, so callers can receive something
  // other than an object.
  vm_tools.lume_get_prints("vm1", "[]");
  EXPECT_EQ(lume_record(lume_at_home(), "vm1").value(), json::array());
  vm_tools.lume_get_prints("vm1", R"({"name":"vm1"})");
  EXPECT_EQ(lume_record(lume_at_home(), "vm1").value(), (json{{"name", "vm1"}}));
  vm_tools.lume_get_prints("vm1", "not json");
  EXPECT_TRUE(lume_record(lume_at_home(), "vm1").error().starts_with("parse installed Linux VM state: "));
  vm_tools.lume_fails("vm1", "get", 1, "no such VM");
  // A failing exit status gives a fixed message without Lume's own text; a program that cannot be
  // started, tried next, has a different prefix.
  EXPECT_EQ(lume_record(lume_at_home(), "vm1").error(), "Lume could not inspect the installed Linux VM");
  EXPECT_TRUE(lume_record(home() / "no-lume", "vm1").error().starts_with("inspect installed Linux VM: "));
  EXPECT_EQ(vm_tools.lume_calls().front(), (std::vector<std::string>{"get", "vm1", "--format", "json"}));
}

}  // namespace

// The sequence is given a value here because it is optional, and an empty one would not show that
// its number survives the trip.
TEST(InstallRecordText, EveryMemberRoundTrips) {
  // Schema 1 is the only one read.
  test_support::expect_every_member_round_trips(
      lume_linux_image::InstallRecord{.schema = 1, .package = package(), .initialized = true, .sequence = 3},
      [](const lume_linux_image::InstallRecord& r) { return r.to_text(); }, lume_linux_image::InstallRecord::parse,
      {"schema"});
}

}  // namespace vm_test
