/*
 * Builds small tar archives in memory, unpacks them into a folder and checks both what arrives
 * there and what must not happen outside it. Each test writes its archive beside the target
 * folder, along with a file whose content must survive. The accepted cases cover links that stay
 * inside; the refused ones cover names, links and member kinds that could reach out, writes
 * through links, and damaged input. Every refusal is expected as a returned error with a text, not
 * as an exception.
 */
#include "common/archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/fakes/tar_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fakes::TarBuilder;
using test_support::read_text;

// `dir` must stay declared before `target`, whose initialiser uses its path. The constructor body
// runs after both, so it can create the target and the file beside it.
class Archive : public ::testing::Test {
 protected:
  Archive() {
    fs::create_directories(target);
    test_support::write_text(dir.path() / "outside", "mine");
  }
  // The archive is written next to the target, not into it, and overwrites the one from an earlier
  // call. That is why "pack.tar.gz" belongs to the expected names below.
  Status unpack(const TarBuilder& tar) {
    tar.write(dir.path() / "pack.tar.gz");
    return archives::extract(dir.path() / "pack.tar.gz", target);
  }
  // Nothing appeared beside the target, and the file beside it is untouched.
  void expect_outside_untouched() {
    // The full sorted listing is compared, so a stray file of any name beside the target fails the
    // check, not only the ones the archives try to create.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"outside", "pack.tar.gz", "stage"}));
    EXPECT_EQ(read_text(dir.path() / "outside"), "mine");
  }
  test_support::TempDir dir;
  fs::path target = dir.path() / "stage";
};

TEST_F(Archive, UnpacksFilesFoldersAndLinksThatStayInside) {
  TarBuilder tar;
  // The members mix names with and without a leading "./", and the last hard link uses that prefix
  // for its target, so both spellings must lead to the same file. "python/bin/lib" points to a
  // folder that appears only with a later member, so a link may dangle when it is made.
  tar.dir("./")
      .file("./vantor.json", "{}")
      .dir("python/bin")
      .file("python/bin/python3.12", "#!", 04755)
      .symlink("python/bin/python3", "python3.12")
      .symlink("python/bin/lib", "../lib")
      .symlink("top", ".")
      .file("python/lib/site.py", "x")
      .hardlink("python/bin/python", "python/bin/python3.12")
      .hardlink("copy.json", "./vantor.json");
  const auto done = unpack(tar);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(target / "vantor.json"), "{}");
  EXPECT_EQ(read_text(target / "python/bin/python3"), "#!");
  EXPECT_EQ(fs::read_symlink(target / "python/bin/lib"), "../lib");
  EXPECT_EQ(read_text(target / "python/bin/python"), "#!");
  // Equal content would also pass for a copy; `equivalent` demands the same file behind both
  // names.
  EXPECT_TRUE(fs::equivalent(target / "copy.json", target / "vantor.json"));
  struct stat st {};
  // The member was packed with mode 04755: the owner's execute bit 0100 has to survive, while the
  // set-user-id bit 04000 has to go.
  ASSERT_EQ(::stat((target / "python/bin/python3.12").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u) << "the execute bit stays";
  EXPECT_EQ(st.st_mode & 04000, 0u) << "set-id bits are dropped";
  expect_outside_untouched();

  const auto members = archives::list(dir.path() / "pack.tar.gz");
  ASSERT_TRUE(members) << members.error();
  // Listing keeps archive order and counts the "./" entry as member 0. So index 3 is python3.12
  // with its two bytes "#!", index 4 the symbolic link to it and index 8 the first hard link.
  ASSERT_EQ(members->size(), 10u);
  EXPECT_EQ((*members)[4].kind, archives::Member::Kind::Symlink);
  EXPECT_EQ((*members)[4].link, "python3.12");
  EXPECT_EQ((*members)[8].kind, archives::Member::Kind::Hardlink);
  EXPECT_EQ((*members)[3].size, 2u);
}

TEST_F(Archive, RefusesMembersThatCouldReachOutside) {
  // The least obvious case is "climb after descending". Read as text, "d/up/.." is just "d" and
  // stays inside. Followed on disk, "d/up" leads back to the top, and ".." from there leaves the
  // folder. For "link two above", the first ".." from "a" reaches the top and the second goes
  // beyond it.
  const struct {
    const char* what;
    TarBuilder tar;
    const char* refused;
  } cases[] = {
      {"absolute name", TarBuilder().file(dir.path().string() + "/evil", "x"), "its name is absolute"},
      {"parent component", TarBuilder().file("a/../../evil", "x"), "its name holds a \"..\" component"},
      {"bare parent", TarBuilder().dir(".."), "its name holds a \"..\" component"},
      {"absolute link", TarBuilder().symlink("l", "/etc"), "a symbolic link that leads out of the folder"},
      {"link above the top", TarBuilder().symlink("l", "../outside"), "a symbolic link that leads out of the folder"},
      {"link two above", TarBuilder().dir("a").symlink("a/l", "../../outside"),
       "a symbolic link that leads out of the folder"},
      {"climb after descending", TarBuilder().dir("d").symlink("d/up", "..").symlink("l", "d/up/.."),
       "a symbolic link that leads out of the folder"},
      {"empty link", TarBuilder().symlink("l", ""), "a symbolic link that leads out of the folder"},
      {"hard link outside", TarBuilder().hardlink("h", "../outside"),
       "a hard link to something other than a file unpacked before it"},
      {"hard link absolute", TarBuilder().hardlink("h", "/etc/passwd"),
       "a hard link to something other than a file unpacked before it"},
      {"hard link to a later file", TarBuilder().hardlink("h", "f").file("f", "x"),
       "a hard link to something other than a file unpacked before it"},
      {"hard link to a link", TarBuilder().dir("a").symlink("a/up", "..").hardlink("h", "a/up"),
       "a hard link to something other than a file unpacked before it"},
      {"fifo", TarBuilder().fifo("p"), "a device, fifo or socket"},
      {"device", TarBuilder().char_device("null"), "a device, fifo or socket"},
  };
  for (const auto& c : cases) {
    // Members before the refused one may already be unpacked, so each case starts from an empty
    // target and cannot be influenced by the one before.
    fs::remove_all(target);
    fs::create_directories(target);
    const auto result = unpack(c.tar);
    ASSERT_FALSE(result) << c.what;
    // The reason is checked as well as the failure, so a case refused on the wrong grounds does
    // not pass.
    EXPECT_NE(result.error().find(c.refused), std::string::npos) << c.what << ": " << result.error();
    EXPECT_TRUE(result.error().starts_with("refused archive member \"")) << result.error();
    expect_outside_untouched();
  }
}

TEST_F(Archive, NeverWritesThroughALinkAnEarlierMemberMade) {
  fs::create_directories(target / "sub");
  // The link "d" itself stays inside the folder and would be allowed. What has to fail is the next
  // member, whose path goes through it, even though the write would land inside the target.
  const auto result = unpack(TarBuilder().dir("real").symlink("d", "real").file("d/x", "through"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(target / "real/x"));
}

TEST_F(Archive, DamagedOrForeignArchivesFailWithTheLibrarysText) {
  // The cut is made in the compressed bytes, so the file begins as a proper archive and fails only
  // when the data ends too early.
  const std::string good = TarBuilder().file("a", std::string(100000, 'a')).bytes();
  test_support::write_text(dir.path() / "cut.tar.gz", good.substr(0, good.size() / 2));
  const auto cut = archives::extract(dir.path() / "cut.tar.gz", target);
  ASSERT_FALSE(cut);
  // Only the presence of a text is checked, because its wording belongs to the library.
  EXPECT_FALSE(cut.error().empty());

  test_support::write_text(dir.path() / "plain.txt", "not an archive at all");
  EXPECT_FALSE(archives::extract(dir.path() / "plain.txt", target));
  EXPECT_FALSE(archives::list(dir.path() / "plain.txt"));
  EXPECT_FALSE(archives::extract(dir.path() / "missing.tar.gz", target));
  EXPECT_FALSE(archives::extract(dir.path() / "cut.tar.gz", dir.path() / "no-such-folder"));
}

}  // namespace
