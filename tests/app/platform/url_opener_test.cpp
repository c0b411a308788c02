#include "app/platform/url_opener.h"

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/tools.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(UrlOpener, StartsTheDesktopOpenerWithTheAddressAndDoesNotWaitForIt) {
  test_support::TempDir dir;
  const auto seen = dir.path() / "seen";
  const auto opener = dir.path() / "xdg-open";
  // Records its argument, then stays like a browser would; the opener must not wait for it.
  const std::string out = seen.string();
  test_support::write_text(opener, "#!/bin/sh\necho $$ > '" + out + ".pid'\nprintf '%s' \"$1\" > '" + out +
                                       ".tmp'\nmv '" + out + ".tmp' '" + out + "'\nexec sleep 30\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  tools::ScopedOverride fake("xdg-open", opener);

  ASSERT_TRUE(platform::url_opener::open("https://coord.test/chat?agent=a"));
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
  tools::ScopedOverride missing("xdg-open", dir.path() / "no-such-opener");
  auto failed = platform::url_opener::open("https://coord.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to open URL: No such file or directory");
}

TEST(UrlOpener, TheScreenViewerTakesOnlyVncAddresses) {
  // The web opener refuses the VM screen's scheme, the viewer anything else.
  EXPECT_FALSE(platform::url_opener::open("vnc://127.0.0.1:5901"));
  for (const char* url : {"https://a.test/", "file:///etc/passwd", "vn", ""}) {
    const auto refused = platform::url_opener::open_vnc(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), std::string("Not allowed to open URL ") + url);
  }
  test_support::TempDir dir;
  tools::ScopedOverride missing("xdg-open", dir.path() / "no-such-opener");
  // Accepted, then handed to the (here missing) desktop opener.
  EXPECT_EQ(platform::url_opener::open_vnc("VNC://:pw@127.0.0.1:5901").error(),
            "Failed to open URL: No such file or directory");
}

}  // namespace
