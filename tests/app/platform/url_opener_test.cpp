/*
 * Checks which addresses may be handed to the desktop opener and how its failures come back. Small
 * shell scripts take the place of xdg-open through a scoped override, and leave files behind or
 * end in a chosen way. A refused address or an opener that cannot start is an error of the call
 * itself, while an opener that starts and then fails is reported later through a callback.
 */
#include "app/platform/url_opener.h"

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/env.h"
#include "common/tools.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(UrlOpener, StartsTheDesktopOpenerWithTheAddressAndDoesNotWaitForIt) {
  test_support::TempDir dir;
  const auto seen = dir.path() / "seen";
  const auto opener = dir.path() / "xdg-open";
  // Records its argument, then stays like a browser would; the opener must not wait for it.
  const std::string out = seen.string();
  // The process id is written first, and the address goes to a temporary name that is then moved
  // into place, so once the file exists both can be read complete. The exec keeps the same process
  // id for sleep, which lets the kill at the end reach it.
  test_support::write_text(opener, "#!/bin/sh\necho $$ > '" + out + ".pid'\nprintf '%s' \"$1\" > '" + out +
                                       ".tmp'\nmv '" + out + ".tmp' '" + out + "'\nexec sleep 30\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  tools::ScopedOverride fake("xdg-open", opener);

  ASSERT_TRUE(platform::url_opener::open("https://coord.test/chat?agent=a"));
  // Looks up to 500 times, 10 ms apart, so for about 5 s, well within the 30 s for which the
  // script stays alive.
  for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::read_text(seen), "https://coord.test/chat?agent=a");
  ::kill(std::stoi(test_support::read_text(out + ".pid")), SIGTERM);
}

TEST(UrlOpener, RefusesLocalAddressesAndReportsAnOpenerThatCannotStart) {
  auto refused = platform::url_opener::open("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open URL file:///etc/passwd");

  test_support::TempDir dir;
  // The call has to fail at once here, with the system's text for a file that does not exist.
  tools::ScopedOverride missing("xdg-open", dir.path() / "no-such-opener");
  auto failed = platform::url_opener::open("https://coord.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to open URL: No such file or directory");
}

// An opener found through PATH is never one planted in the folder we run in: an empty or relative
// entry is no folder to look in.
TEST(UrlOpener, AnOpenerPlantedInTheCurrentFolderNeverStarts) {
  test_support::TempDir dir;
  const auto ran = dir.path() / "planted-ran";
  // One copy can be reached through an empty or "." entry, the other through the relative entry
  // "bin".
  for (const auto& at : {dir.path() / "vh-planted-opener", dir.path() / "bin" / "vh-planted-opener"}) {
    test_support::write_text(at, "#!/bin/sh\necho planted > '" + ran.string() + "'\n");
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  }
  // A bare name without a slash is what makes the opener be looked up in PATH.
  tools::ScopedOverride bare("xdg-open", "vh-planted-opener");
  // Remembers the old folder before the constructor body changes it. The object is declared after
  // the temp folder and so destroyed first, which moves the process out before that folder is
  // removed.
  struct InFolder {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
    ~InFolder() { std::filesystem::current_path(previous); }
  } in_folder(dir.path());
  // An empty entry, before the first colon or after the last, traditionally stands for the current
  // folder.
  for (const char* path : {":/usr/bin", "/usr/bin:", ".:/usr/bin", "bin:/usr/bin"}) {
    const env::ScopedVar search("PATH", path);
    auto opened = platform::url_opener::open("https://coord.test/");
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error(), "Failed to open URL: No such file or directory") << path;
  }
  // The marker would exist if one of the planted scripts had started, whatever the calls returned.
  EXPECT_FALSE(test_support::present(ran));
}

// What the opener's watch reported, waited for with a generous limit.
class Reported {
 public:
  platform::shell::OpenerFailed sink() {
    // The callback holds a pointer to this object, so the object must live until the report has
    // arrived.
    return [this](std::string error) {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      changed_.notify_all();
    };
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock, so a report that came before the wait is not missed
    // and a spurious wake-up is ignored. After 30 s without a report the result is empty, which
    // fails the comparison in the test.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return error_.has_value(); });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> error_;
};

TEST(UrlOpener, AnOpenerThatEndsWithAnErrorIsReportedByItsLastLineOrItsStatus) {
  // xdg-open without any browser says so and exits 3; the address it names is left out.
  const struct {
    // The message is the last line the script wrote to standard error, with the address replaced
    // by the words "the address", as it may carry login state. A script that writes nothing is
    // described by its exit status or by the signal that ended it.
    const char* script;
    const char* reported;
  } cases[] = {
      {"echo 'looking for a browser'\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3",
       "Failed to open URL: xdg-open: no method available for opening 'the address'"},
      {"exit 4", "Failed to open URL: xdg-open exited with status 4"},
      {"kill -TERM $$", "Failed to open URL: xdg-open ended by signal 15"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const auto opener = dir.path() / "xdg-open";
    test_support::write_text(opener, std::string("#!/bin/sh\n") + c.script + "\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    tools::ScopedOverride fake("xdg-open", opener);
    Reported reported;
    ASSERT_TRUE(platform::url_opener::open("https://coord.test/auth/google/login?state=s", reported.sink()));
    EXPECT_EQ(reported.wait(), c.reported) << c.script;
  }
}

TEST(UrlOpener, TheScreenViewerTakesOnlyVncAddresses) {
  // The web opener refuses the VM screen's scheme, the viewer anything else.
  EXPECT_FALSE(platform::url_opener::open("vnc://127.0.0.1:5901"));
  // "vn" and the empty string are shorter than the scheme, so the check must cope with input that
  // ends before the prefix does.
  for (const char* url : {"https://a.test/", "file:///etc/passwd", "vn", ""}) {
    const auto refused = platform::url_opener::open_vnc(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), std::string("Not allowed to open URL ") + url);
  }
  test_support::TempDir dir;
  // The address below has its scheme in capitals. Getting the error of a missing opener instead of
  // "Not allowed" shows that the check ignores case and let it through.
  tools::ScopedOverride missing("xdg-open", dir.path() / "no-such-opener");
  // Accepted, then handed to the (here missing) desktop opener.
  EXPECT_EQ(platform::url_opener::open_vnc("VNC://:pw@127.0.0.1:5901").error(),
            "Failed to open URL: No such file or directory");
}

}  // namespace
