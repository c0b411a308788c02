/*
 * Checks managed preferences, which are read from one JSON file per domain below the system root
 * and count as forced values. The file tests vary the content, owner, mode and type of that file,
 * and expect a refused file to look exactly like a missing value. The other tests swap in a memory
 * source, which can also hold values that are set but not forced, and check the size bound for
 * strings.
 */
#include "app/platform/managed_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/platform/fake/fake_managed_prefs.h"
#include "app/platform/linux/linux_managed_prefs.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mp = platform::managed_prefs;
constexpr std::string_view kDomain = "ai.vantor.host";

// Only root-owned files are trusted, and only root can make them (or give one to another user).
class ManagedPrefsFileTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override { VH_SKIP_UNLESS_ROOT(); }
  // The path after root() has no leading slash, because joining an absolute path would discard the
  // temp root and name the real system file.
  fs::path file() const { return root() / "etc/vantor-host/managed/ai.vantor.host.json"; }
  // The mode is set by a separate chmod, which the umask does not affect, so 0664 really is
  // writable by the group.
  void force(std::string_view json, mode_t mode = 0644) {
    test_support::write_text(file(), json);
    ::chmod(file().c_str(), mode);
  }
};

TEST_F(ManagedPrefsFileTest, EveryMemberIsAForcedValueOfItsKind) {
  // Ties the helper to the path the source reads. Otherwise the tests that expect no value could
  // pass by writing to the wrong place.
  EXPECT_EQ(mp::SystemSource::domain_file(kDomain), file());
  force(R"({"Flag": false, "Count": 3, "Negative": -4, "Huge": 18446744073709551615, "Ratio": 2.0,
            "Name": "caf\u00e9", "List": [1, "a", [true]], "Map": {"k": 1}, "Nothing": null})");
  const auto flag = mp::copy_app_value("Flag", kDomain);
  ASSERT_TRUE(flag);
  EXPECT_EQ(std::get<bool>(flag->v), false);
  EXPECT_EQ(std::get<mp::Integer>(mp::copy_app_value("Count", kDomain)->v).value, 3);
  EXPECT_EQ(std::get<mp::Integer>(mp::copy_app_value("Negative", kDomain)->v).value, -4);
  EXPECT_EQ(std::get<mp::BigInteger>(mp::copy_app_value("Huge", kDomain)->v).value, 18446744073709551615ull);
  EXPECT_EQ(std::get<mp::Float>(mp::copy_app_value("Ratio", kDomain)->v).value, 2.0);
  EXPECT_EQ(std::get<mp::String>(mp::copy_app_value("Name", kDomain)->v).bytes, "caf\xC3\xA9");
  const auto list = std::get<mp::Array>(mp::copy_app_value("List", kDomain)->v);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::get<mp::String>(list[1].v).bytes, "a");
  EXPECT_EQ(std::get<mp::Array>(list[2].v).size(), 1u);
  const auto map = std::get<mp::Dictionary>(mp::copy_app_value("Map", kDomain)->v);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "k");
  for (const char* key : {"Flag", "Count", "List", "Map"}) EXPECT_TRUE(mp::app_value_is_forced(key, kDomain)) << key;
  // A null member behaves like one that is absent.
  for (const char* key : {"Nothing", "Missing"}) {
    EXPECT_FALSE(mp::copy_app_value(key, kDomain)) << key;
    EXPECT_FALSE(mp::app_value_is_forced(key, kDomain)) << key;
  }
  // The length of 6 is given because the literal alone would end at the NUL and ask for "Flag",
  // which does have a value.
  EXPECT_FALSE(mp::copy_app_value(std::string_view("Flag\0x", 6), kDomain)) << "a key with a NUL has no value";
  EXPECT_FALSE(mp::copy_app_value("Flag", "other.domain"));

  force(R"({"Flag": true})");
  EXPECT_EQ(std::get<bool>(mp::copy_app_value("Flag", kDomain)->v), true) << "read afresh on every call";
}

TEST_F(ManagedPrefsFileTest, FilesAPersonCouldHaveWrittenAreIgnored) {
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"writable by the group", [&] { force(R"({"Flag": true})", 0664); }},
      {"writable by others", [&] { force(R"({"Flag": true})", 0646); }},
      {"owned by another user",
       [&] {
         force(R"({"Flag": true})", 0644);
         // The content and mode are acceptable here, so the owner is the only reason to refuse the
         // file.
         ASSERT_EQ(::chown(file().c_str(), 1000, 0), 0);
       }},
      {"a symbolic link",
       [&] {
         // The target holds valid JSON beside the link, so it is the link itself that must be
         // refused.
         test_support::write_text(file().parent_path() / "real.json", R"({"Flag": true})");
         fs::create_symlink("real.json", file());
       }},
      {"a named pipe",
       [&] {
         fs::create_directories(file().parent_path());
         // An ordinary open for reading would block on a pipe that has no writer, so a source that
         // did so would hang here.
         ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
       }},
      {"not an object", [&] { force(R"([{"Flag": true}])"); }},
      {"not JSON", [&] { force(R"({"Flag": true)"); }},
      {"a repeated key", [&] { force(R"({"Flag": true, "Flag": false})"); }},
  };
  for (const auto& c : cases) {
    // Clears the whole folder, so a link, pipe or foreign owner from one case does not carry over
    // into the next.
    fs::remove_all(file().parent_path());
    c.make();
    EXPECT_FALSE(mp::copy_app_value("Flag", kDomain)) << c.what;
    EXPECT_FALSE(mp::app_value_is_forced("Flag", kDomain)) << c.what;
  }
  fs::remove_all(file().parent_path());
  // The counterpart to the refusals: the same JSON in the same place is accepted once nothing is
  // wrong with the file.
  force(R"({"Flag": true})", 0600);
  EXPECT_TRUE(mp::app_value_is_forced("Flag", kDomain)) << "root-only files are trusted";
}

TEST(ManagedPrefsMemory, ScopedSourceAnswersAndTellsForcedFromSet) {
  auto memory = std::make_shared<mp::MemorySource>();
  memory->set(std::string(kDomain), "Forced", {true});
  // The last argument marks the value as set but not forced; without it, as for the value above,
  // the value is forced.
  memory->set(std::string(kDomain), "Set", {mp::Integer{2}}, false);
  {
    mp::ScopedSource scoped(memory);
    EXPECT_TRUE(mp::copy_app_value("Forced", kDomain));
    EXPECT_TRUE(mp::app_value_is_forced("Forced", kDomain));
    EXPECT_TRUE(mp::copy_app_value("Set", kDomain));
    EXPECT_FALSE(mp::app_value_is_forced("Set", kDomain));
    // The source is shared with the scope, so a change made through this pointer shows in the next
    // call.
    memory->remove(std::string(kDomain), "Forced");
    EXPECT_FALSE(mp::copy_app_value("Forced", kDomain));
  }
  test_support::TempDir empty_root;
  // An empty root keeps the real files of the machine from answering once the system source is
  // back.
  env::ScopedSystemRoot root(empty_root.path());
  EXPECT_FALSE(mp::copy_app_value("Set", kDomain)) << "the system source is back";
}

// Sizes count UTF-16 units times three: "abc" has 3 units and gives 9, the two-byte letter is 1
// unit and gives 3, and the four-byte emoji is a surrogate pair and gives 6. The invalid byte
// after "a" counts as one unit, so that case gives 2 * 3 = 6.
TEST(ManagedPrefsStrings, MaximumUtf8SizeIsThreeBytesPerUtf16Unit) {
  const struct {
    std::string bytes;
    std::size_t size;
  } cases[] = {{"", 0}, {"abc", 9}, {"\xC3\xA9", 3}, {"\xF0\x9F\x98\x80", 6}, {"a\xFF", 6}};
  for (const auto& c : cases) EXPECT_EQ(mp::max_utf8_size({c.bytes}), c.size) << c.bytes;
}

}  // namespace
