/*
 * Exercises file handling against a real file system: atomic and exclusive writes, private
 * folders, link switching, bounded reads, and removal that stays inside its tree. Tests that touch
 * the disk arrange files, links and pipes in a TempDir, call one operation and then inspect what
 * is left, including modes and stray temporary files. Failures are compared by step or error code
 * where callers must tell them apart. The atomic writer stages its content under a sibling name
 * and then commits it to the target, which is why many checks look for leftovers.
 */
#include "common/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Sorted, because a directory iterator promises no order. Hidden names are listed too, so a
// leftover that starts with a dot makes a comparison fail.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesWriteAtomic, PrivateFileInAPrivateFolderAndNothingElseLeft) {
  TempDir dir;
  const auto target = dir.path() / "data" / "settings.json";
  ASSERT_TRUE(files::write_atomic(target, "one"));
  // The first write has to create the folder, the second finds both folder and file and must
  // replace the content.
  ASSERT_TRUE(files::write_atomic(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

// Every folder a writer makes is private from the moment it exists, the ones above its own too;
// a folder already there keeps its mode, and only make_private takes an open one in.
TEST(FilesPrivateFolders, MissingFoldersAreMadePrivateAndOpenOnesTightened) {
  TempDir dir;
  const auto deep = dir.path() / "home" / ".quorl" / "cells" / "c1";
  std::error_code ec;
  EXPECT_TRUE(files::create_private_directories(deep, ec)) << ec.message();
  // Climbs from c1 through cells and .quorl to home, and stops before the TempDir itself, which
  // the call did not create.
  for (fs::path at = deep; at != dir.path(); at = at.parent_path()) EXPECT_EQ(mode_of(at), 0700u) << at;
  // False without an error means that the folder was already there, so a caller has to look at ec
  // to tell this from a failure.
  EXPECT_FALSE(files::create_private_directories(deep, ec));
  EXPECT_FALSE(ec);
  // The closing slash gives the path an empty last component, which must not hide that "trailing"
  // was created.
  EXPECT_TRUE(files::create_private_directories(deep / "trailing" / "", ec)) << ec.message();
  EXPECT_EQ(mode_of(deep / "trailing"), 0700u);

  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  EXPECT_TRUE(files::create_private_directories(dir.path() / "open" / "new", ec));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "new"), 0700u);
  write_text(dir.path() / "file", "");
  EXPECT_FALSE(files::create_private_directories(dir.path() / "file" / "below", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);

  // The set-group-ID bit survives while the bits of group and others go: 02775 becomes 02700.
  fs::permissions(dir.path() / "open", fs::perms(02775));
  EXPECT_EQ(files::make_private(dir.path() / "open"), 0);
  EXPECT_EQ(mode_of(dir.path() / "open"), 02700u);
  // Nothing to tighten: a missing folder, a file, a link (its target keeps its mode).
  fs::create_directories(dir.path() / "target");
  fs::permissions(dir.path() / "target", fs::perms(0755));
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  write_text(dir.path() / "plain", "");
  fs::permissions(dir.path() / "plain", fs::perms(0644));
  // Zero is returned for these as well, so the result says that nothing failed, not that a mode
  // was changed.
  for (const char* name : {"missing", "link", "plain"}) EXPECT_EQ(files::make_private(dir.path() / name), 0) << name;
  EXPECT_EQ(mode_of(dir.path() / "target"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0644u);
}

// The folders the atomic writer makes for its file are private too, also where it may only create.
TEST(FilesWriteAtomic, TheFoldersItMakesArePrivate) {
  TempDir dir;
  for (const auto parent : {files::AtomicOptions::Parent::Create, files::AtomicOptions::Parent::CreatePrivate}) {
    // Each mode gets its own top folder, so both start with two missing levels and neither profits
    // from what the other made.
    const auto target = dir.path() / (parent == files::AtomicOptions::Parent::Create ? "a" : "b") / "c" / "f";
    ASSERT_TRUE(files::write_atomic(target, "x", {.parent = parent}));
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    EXPECT_EQ(mode_of(target.parent_path().parent_path()), 0700u);
  }
}

TEST(FilesWriteAtomic, EveryFailingStepRemovesTheTemporaryFile) {
  TempDir dir;
  // Each row arranges an obstacle for a different step. A folder with something in it cannot be
  // replaced by a rename. A name of 250 characters is itself within the usual limit of 255, but
  // the staged name adds a dot in front and at least eight characters behind, so staging fails
  // first.
  const struct {
    const char* name;
    std::function<fs::path()> arrange;
    files::Step step;
  } cases[] = {
      {"folder is a file",
       [&] {
         write_text(dir.path() / "blocker", "");
         return dir.path() / "blocker/sub/x";
       },
       files::Step::Mkdir},
      {"target is a folder",
       [&] {
         fs::create_directories(dir.path() / "f/target/inside");
         return dir.path() / "f/target";
       },
       files::Step::Commit},
      {"name too long to stage", [&] { return dir.path() / "g" / std::string(250, 'n'); }, files::Step::Stage},
  };
  for (const auto& c : cases) {
    const auto target = c.arrange();
    auto written = files::write_atomic(target, "secret");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().step, c.step) << c.name;
    std::error_code ec;
    // The overload with an error code is needed because looking up some of these paths fails in
    // itself, which would otherwise throw.
    EXPECT_FALSE(fs::exists(written.error().temp, ec)) << c.name;
  }
  // Searches the whole tree as well, in case a temporary file lies elsewhere than the error
  // reports.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(FilesWriteAtomic, TemporaryFilesOfDeadWritersGoWithTheNextWrite) {
  TempDir dir;
  const auto target = dir.path() / "host.json";
  const std::string dead = std::to_string(test_support::dead_pid());
  // The parent process is certainly another one than this and normally still running, which makes
  // its id suit a writer that may be at work.
  const std::string alive = std::to_string(::getppid());
  const std::vector<std::string> left = {
      ".host.json." + dead + ".123.tmp",   // a killed writer of this file: goes
      ".host.json." + alive + ".123.tmp",  // a writer that may still be at work: stays
      ".other.json." + dead + ".123.tmp",  // another file's: left to that file's writer
      ".host.json.x" + dead + ".123.tmp",  // not a name the writer makes
  };
  for (const auto& name : left) write_text(dir.path() / name, "old key");
  ASSERT_TRUE(files::write_atomic(target, "new"));
  // In sorted order a digit comes before 'x', so the live writer's file precedes the misnamed one;
  // the dot puts all three ahead of "host.json".
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{left[1], left[3], left[2], "host.json"}));

  // The start-up sweep takes every file's leftovers.
  EXPECT_EQ(files::remove_dead_writer_temps(dir.path()), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{left[1], left[3], "host.json"}));
}

TEST(FilesWriteAtomic, WriterOfTempReadsOnlyTheWritersOwnNames) {
  // An empty target accepts a temporary file of any target. The name has to be taken apart from
  // its end, since a target may contain dots: ".a.b.c.42.7.tmp" belongs to a.b.c and writer 42. In
  // ".a.json.42.tmp" the place of the writer holds "json", so there is none. Zero and a number too
  // large for pid_t are no process ids either.
  const struct {
    const char* name;
    const char* target;
    std::optional<pid_t> writer;
  } cases[] = {
      {".a.json.42.7.tmp", "", 42},          {".a.json.42.7.tmp", "a.json", 42}, {".a.json.42.7.tmp", "b.json", {}},
      {".a.b.c.42.7.tmp", "a.b.c", 42},      {"a.json.42.7.tmp", "", {}},        {".a.json.42.tmp", "", {}},
      {".a.json.0.7.tmp", "", {}},           {".a.json.4x.7.tmp", "", {}},       {"..42.7.tmp", "", {}},
      {".a.json.99999999999.7.tmp", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(files::writer_of_temp(c.name, c.target), c.writer) << c.name << " " << c.target;
}

TEST(FilesWriteAtomic, PlainWriterKeepsItsSiblingWhenTheRenameFails) {
  TempDir dir;
  const auto target = dir.path() / "agent.plist";
  // A folder that is not empty makes the final rename fail after the content has been staged.
  fs::create_directories(target / "inside");
  auto failed = files::write_atomic(target, "kept", files::AtomicOptions::plain());
  ASSERT_FALSE(failed);
  // With the plain options the staged file takes the place of the extension, "agent.plist"
  // becoming "agent.next-" and the process id, and a failed commit leaves it there.
  EXPECT_EQ(read_text(dir.path() / ("agent.next-" + std::to_string(::getpid()))), "kept");
}

TEST(FilesWriteAtomic, WithoutReplaceAnExistingFileStaysAndNoSiblingIsLeft) {
  TempDir dir;
  const auto target = dir.path() / "marker";
  // Parent::MustExist suits this test because the TempDir is already there; replace = false turns
  // an occupied target into an error.
  const files::AtomicOptions once{.parent = files::AtomicOptions::Parent::MustExist, .replace = false};
  ASSERT_TRUE(files::write_atomic(target, "first", once));
  auto again = files::write_atomic(target, "second", once);
  ASSERT_FALSE(again);
  // The refusal comes at the commit, when the second content is already staged, so the writer also
  // has a sibling to clean up on this path.
  EXPECT_EQ(again.error().step, files::Step::Commit);
  EXPECT_EQ(again.error().error, std::errc::file_exists);
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"marker"});
}

TEST(FilesCreateExclusive, CreatesOnlyWhereNothingIsAndNeverFollowsALink) {
  TempDir dir;
  write_text(dir.path() / "taken", "kept");
  fs::create_symlink(dir.path() / "link-target", dir.path() / "dangling");
  fs::create_directories(dir.path() / "sub");
  fd::Owned sub(::open((dir.path() / "sub").c_str(), files::kDirFlags));
  ASSERT_TRUE(sub);
  // A relative path is resolved against dir_fd, so "in-sub" lands in the opened folder; for the
  // absolute paths the descriptor plays no part.
  const struct {
    const char* name;
    fs::path path;
    int dir_fd;
    int error;
  } cases[] = {
      {"a new file", dir.path() / "new", AT_FDCWD, 0},
      {"a new file in an opened folder", "in-sub", sub.get(), 0},
      {"an existing file", dir.path() / "taken", AT_FDCWD, EEXIST},
      {"a dangling link", dir.path() / "dangling", AT_FDCWD, EEXIST},
      {"a missing folder", dir.path() / "absent/new", AT_FDCWD, ENOENT},
  };
  for (const auto& c : cases) {
    auto created = files::create_exclusive(c.path, 0640, c.dir_fd);
    // Folds success and failure into one number, zero standing for a file that was created.
    EXPECT_EQ(created ? 0 : created.error(), c.error) << c.name;
    if (created) {
      // Writing through the returned descriptor shows that it is open for writing and belongs to
      // the file read back below.
      EXPECT_EQ(files::write_all(created->get(), "x"), 0) << c.name;
    }
  }
  EXPECT_EQ(read_text(dir.path() / "new"), "x");
  // The mask can be read only by setting it, so it is put back at once. It applies to the
  // requested mode: with 077, 0640 becomes 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0640u & ~umask);
  EXPECT_EQ(read_text(dir.path() / "sub/in-sub"), "x");
  EXPECT_EQ(read_text(dir.path() / "taken"), "kept");
  // The dangling link names this path; a create that followed the link would have made a file
  // here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link-target")));
}

TEST(FilesReplaceSymlink, SwitchesTheLinkInOneStepAndLeavesNoStagedLink) {
  TempDir dir;
  const auto link = dir.path() / "current";
  const auto staged = dir.path() / ".current-staged";
  // The staged name is fixed, so a leftover would make creating the new link fail unless it is
  // cleared first.
  fs::create_symlink("/nowhere", staged);  // left by a writer that died
  fs::create_symlink("/gone", link);       // a dangling current link
  ASSERT_TRUE(files::replace_symlink(link, "releases/r2", staged));
  EXPECT_EQ(fs::read_symlink(link), "releases/r2") << "the target exactly as given";
  // symlink_status looks at the link itself. Plain exists follows it and would report a dangling
  // leftover as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));

  // A real folder where the link belongs is not replaced, and the staged link goes.
  fs::create_directories(dir.path() / "folder/inside");
  // Here clearing and staging succeed and only the rename onto the folder fails, so the staged
  // link has to be removed afterwards.
  auto over_folder = files::replace_symlink(dir.path() / "folder", "releases/r3", staged);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().step, files::LinkStep::Commit);
  EXPECT_TRUE(fs::exists(dir.path() / "folder/inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));

  // A folder in the staged place is never emptied: the switch stops before it starts.
  fs::create_directories(staged / "inside");
  auto blocked = files::replace_symlink(link, "releases/r3", staged);
  ASSERT_FALSE(blocked);
  // The step tells callers that the current link was not touched: clearing comes before staging
  // and commit.
  EXPECT_EQ(blocked.error().step, files::LinkStep::Clear);
  EXPECT_TRUE(fs::exists(staged / "inside"));
  EXPECT_EQ(fs::read_symlink(link), "releases/r2");
}

TEST(FilesReadFile, ReadsBytesExactlyAndRefusesWhatIsNoFile) {
  TempDir dir;
  // The length is given because the string would otherwise end at the zero byte; a, zero, b,
  // newline and ff make five.
  const std::string bytes("a\0b\n\xff", 5);
  write_text(dir.path() / "f", bytes);
  EXPECT_EQ(files::read_file(dir.path() / "f"), bytes);

  const auto folder = files::read_file(dir.path());
  ASSERT_FALSE(folder.has_value()) << "a folder read as a file";
  EXPECT_EQ(folder.error(), files::error_text(EISDIR));
  EXPECT_EQ(files::read_file(dir.path() / "missing").error(), files::error_text(ENOENT));

  // A named pipe nobody writes to would block the reader for ever; a link could lead anywhere.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // That the call returns at all is part of the test: opening a pipe for reading normally waits
  // for a writer.
  EXPECT_EQ(files::read_file(dir.path() / "pipe").error(), "not a regular file");
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  EXPECT_EQ(files::read_file(dir.path() / "link").error(), "a symbolic link (not followed)");
  fs::create_symlink("/dev/zero", dir.path() / "device");
  // The link alone is reason enough to refuse. Reading through it would never reach an end.
  EXPECT_FALSE(files::read_file(dir.path() / "device"));
  // Links on the way to the file are followed: only the file itself must not be one.
  fs::create_directory_symlink(dir.path(), dir.path() / "folder-link");
  EXPECT_EQ(files::read_file(dir.path() / "folder-link" / "f"), bytes);
  // Files that belong to the system or the bundle may be links, and are read through them.
  EXPECT_EQ(files::read_file(dir.path() / "link", files::Links::Follow), bytes);
  // Following links lifts only the ban on links; what is found at the end must still be a regular
  // file.
  EXPECT_EQ(files::read_file(dir.path() / "pipe", files::Links::Follow).error(), "not a regular file");
}

// Callers look for an installed interpreter or daemon with this: a link to the file counts (installs
// link their executables), anything else at the path does not.
TEST(FilesRegularFile, OnlyAFileOrALinkToOneCounts) {
  TempDir dir;
  write_text(dir.path() / "f", "x");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  fs::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  // The last row goes through a file as if it were a folder. That lookup fails with an error other
  // than "missing", and must still give a plain false.
  const struct {
    const char* name;
    bool regular;
  } cases[] = {{"f", true},         {"link", true},     {"folder", false}, {"folder-link", false},
               {"dangling", false}, {"missing", false}, {"pipe", false},   {"f/below", false}};
  for (const auto& c : cases) EXPECT_EQ(files::regular_file(dir.path() / c.name), c.regular) << c.name;
  EXPECT_FALSE(files::regular_file(""));
  EXPECT_FALSE(files::regular_file("/dev/null")) << "a device is no file";
}

TEST(FilesErrnoText, ReadsErrnoAtTheCall) {
  errno = ENOENT;
  EXPECT_EQ(files::errno_text(), files::error_text(ENOENT));
  // A second value shows that the text follows errno and is not kept from the first call.
  errno = EACCES;
  EXPECT_EQ(files::errno_text(), files::error_text(EACCES));
}

TEST(FilesReadFile, RefusesAFileAboveItsLimitBeforeReadingIt) {
  TempDir dir;
  // Growing an empty file with resize_file leaves a hole, so on common file systems even the 1 GiB
  // case takes hardly any disk space.
  const auto sparse = [&](const char* name, std::uintmax_t size) {
    write_text(dir.path() / name, "");
    fs::resize_file(dir.path() / name, size);
    return dir.path() / name;
  };
  // Brings size and error into one string, so a wrong outcome of either kind appears in the
  // failure message.
  const auto outcome = [](const Result<std::string>& read) {
    return read ? std::to_string(read->size()) + " bytes" : read.error();
  };
  const std::string too_large = "too large: more than 4194304 bytes";
  EXPECT_EQ(outcome(files::read_file(sparse("1 GiB", std::uintmax_t{1} << 30))), too_large);
  // The limit is inclusive: 4,194,304 bytes are read, one more is refused.
  EXPECT_EQ(outcome(files::read_file(sparse("one over", files::kRecordLimit + 1))), too_large);
  EXPECT_EQ(outcome(files::read_file(sparse("at the limit", files::kRecordLimit))), "4194304 bytes");
  // Uses the file made two calls earlier, and shows that its size alone was the obstacle.
  EXPECT_EQ(outcome(files::read_file(dir.path() / "one over", files::Links::Refuse, files::kAnySize)), "4194305 bytes");
  // Files of the kernel report no size: the limit holds while reading too.
  EXPECT_EQ(outcome(files::read_file("/proc/self/status", files::Links::Follow, 16)), "too large: more than 16 bytes");
  // Without a limit of its own the call uses the default, which this short file stays below
  // although its reported size is zero.
  EXPECT_TRUE(files::read_file("/proc/self/status", files::Links::Follow));
}

TEST(FilesWriteAll, WaitsForRoomOnAFullNonBlockingPipe) {
  fd::Owned read_end, write_end;
  // Both ends are non-blocking, so a full pipe answers EAGAIN instead of halting the writer.
  ASSERT_TRUE(fd::make_pipe(read_end, write_end, O_CLOEXEC | O_NONBLOCK));
  const std::string bytes(1 << 20, 'x');  // far more than the pipe holds
  EXPECT_EQ(files::write_all(write_end.get(), bytes), EAGAIN);

  // Written by the reader thread and looked at only after join, so it needs no lock.
  std::size_t drained = 0;
  std::thread reader([&] {
    char buffer[4096];
    pollfd p{read_end.get(), POLLIN, 0};
    // The five-second timeout lets the thread end even if the writer stalls, so a failure does not
    // hang the test.
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(files::write_all(write_end.get(), bytes, files::WhenFull::Wait), 0);
  // Must come before join: closing the last write end gives the reader its end of file, without
  // which it would wait out the timeout.
  write_end.reset();
  reader.join();
  EXPECT_GT(drained, bytes.size());  // the first call's partial write came through as well
}

TEST(FilesRemoval, NeverFollowsLinksAndSparesOtherOwners) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  write_text(outside / "precious", "keep");
  const auto tree = dir.path() / "tree";
  write_text(tree / "a/b/file", "x");
  // One link sits inside a subfolder and leads to a folder, the other sits at the top and leads to
  // a file, so both kinds are met during the descent.
  fs::create_directory_symlink(outside, tree / "a/link-to-outside");
  fs::create_symlink(outside / "precious", tree / "file-link");

  EXPECT_EQ(files::remove_tree(tree), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "precious"), "keep");
  EXPECT_EQ(files::remove_tree(tree), 0) << "missing is success";

  // A link given as the path itself goes, its target stays.
  fs::create_directory_symlink(outside, dir.path() / "top-link");
  EXPECT_EQ(files::remove_tree(dir.path() / "top-link"), 0);
  EXPECT_TRUE(fs::exists(outside / "precious"));

  // With an owner, another user's item is left alone without failing.
  fd::Owned parent(::open(dir.path().c_str(), files::kDirFlags));
  // Any id but the owner's will do. The result is zero although nothing was removed, so a caller
  // that needs the item gone has to check.
  EXPECT_EQ(files::remove_at(parent.get(), "outside", ::geteuid() + 1), 0);
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_EQ(files::remove_at(parent.get(), "outside", ::geteuid()), 0);
  EXPECT_FALSE(fs::exists(outside));
}

// A read-only folder inside a tree (an unpacked archive may hold one) must not block its removal
// by its owner. Root is never refused a write, so as root the removal runs in a child that has
// become another user.
TEST(FilesRemoval, GivesEmptiedFoldersBackTheirWriteBitButNeverThroughALink) {
  TempDir dir;
  const auto tree = dir.path() / "pack";
  write_text(tree / "ro/inner/file", "x");
  const auto outside = dir.path() / "outside";
  write_text(outside / "precious", "keep");
  fs::create_directory_symlink(outside, tree / "ro/link");
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  if (root) {
    // lchown changes a link itself instead of its target. The tree must belong to the new user,
    // since only an owner or root may restore a write bit.
    ASSERT_EQ(::lchown(dir.path().c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  // Done last, because the files and links could no longer be created in folders without a write
  // bit.
  for (const auto& folder : {outside, tree / "ro/inner", tree / "ro"}) fs::permissions(folder, fs::perms(0555));

  // Opened before the fork, so the child inherits the descriptor and needs no path lookup under
  // its new identity.
  fd::Owned parent(::open(dir.path().c_str(), files::kDirFlags));
  ASSERT_TRUE(parent);
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit code 100 marks a failed switch of user. _exit also skips destructors, so the
    // child does not clean up the TempDir the parent still uses.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(100);
    ::_exit(files::remove_at(parent.get(), "pack"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status carries the error number returned by the child's remove_at, which is why it
  // can be turned into text here.
  EXPECT_EQ(WEXITSTATUS(status), 0) << files::error_text(WEXITSTATUS(status));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // A chmod that went through the link would have made this folder writable.
  EXPECT_EQ(mode_of(outside), 0555u) << "a link's target keeps its mode";
  EXPECT_EQ(read_text(outside / "precious"), "keep");
}

TEST(FilesOpenBeneath, TellsMissingFromLinkedOrForeign) {
  TempDir dir;
  const auto root = dir.path() / "home";
  fs::create_directories(root / "real/inner");
  fs::create_directory_symlink(root / "real", root / "linked");
  write_text(root / "plain-file", "");
  // Callers can tell absence, ENOENT, from something of the wrong kind in the way, ENOTDIR, which
  // covers links and files alike. EINVAL means the path is not below the root: "real/../.." leads
  // from home back to the TempDir above it.
  const struct {
    const char* name;
    fs::path path;
    int error;
  } cases[] = {
      {"real folder", root / "real/inner", 0},       {"the root itself", root, 0},
      {"missing", root / "real/absent", ENOENT},     {"link on the way", root / "linked/inner", ENOTDIR},
      {"a file", root / "plain-file", ENOTDIR},      {"outside the root", dir.path(), EINVAL},
      {"climbing out", root / "real/../..", EINVAL},
  };
  for (const auto& c : cases) {
    auto opened = files::open_beneath(root, c.path);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error) << c.name;
  }
}

}  // namespace
