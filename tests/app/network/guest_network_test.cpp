/*
 * Checks how the shipped protection files are found, accepted and turned into an installer script,
 * without running that script. source_dir picks the folder out of the daemon source, bundle loads
 * and checks the two files in it, and the bundle's installer method returns the zsh text. The
 * fixture writes a valid pair into a temporary folder, and the tests then spoil one property at a
 * time. Script text is compared in fragments, so wording outside them may change freely.
 */
#include "app/network/guest_network.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "tests/app/network/script_rig.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using network_test::kGuestNetworkPlist;

// Writes a valid pair before each test. dir is declared last but is still ready in time, because
// members are built before the constructor body runs.
class ProtectionFiles : public ::testing::Test {
 protected:
  ProtectionFiles() {
    test_support::write_text(folder() / "apply.sh", "#!/bin/sh\necho rules\n");
    test_support::write_text(folder() / "ai.vantorhq.guest-network.plist", kGuestNetworkPlist);
  }
  fs::path source() const { return dir.path() / "daemon-src"; }
  fs::path folder() const { return source() / "resources/macos-guest-network"; }
  // Reads the files afresh on each call, so a test can rewrite one and ask again. Success becomes
  // the word ok, which lets one table column hold both results.
  std::string bundle_error() {
    auto bundle = guest_network::bundle(guest_network::source_dir(source()));
    return bundle ? "ok" : bundle.error();
  }
  test_support::TempDir dir;
};

TEST_F(ProtectionFiles, AreFoundAndAcceptedOnlyAsTheExpectedRegularFiles) {
  EXPECT_EQ(guest_network::source_dir(source()), folder());
  EXPECT_EQ(bundle_error(), "ok");
  EXPECT_FALSE(guest_network::source_dir(std::nullopt));
  EXPECT_EQ(guest_network::bundle(std::nullopt).error(),
            "This version of Vantor Host doesn't include home network protection.");

  // Only the start of the script is checked: the nine bytes of #!/bin/sh are enough without a line
  // break, eight are not, and bash differs at the eighth. For the plist, the label string alone
  // does not do.
  const struct {
    std::string script, plist, error;
  } cases[] = {
      {"#!/bin/sh", std::string(kGuestNetworkPlist), "ok"},
      {"#!/bin/s", std::string(kGuestNetworkPlist),
       "The bundled home network protection files are not the expected ones."},
      {"#!/bin/bash\n", std::string(kGuestNetworkPlist),
       "The bundled home network protection files are not the expected ones."},
      {"#!/bin/sh\n", "<string>ai.vantorhq.guest-network</string>",
       "The bundled home network protection files are not the expected ones."},
  };
  for (const auto& c : cases) {
    // Both files are written for each case, so nothing carries over from the one before.
    test_support::write_text(folder() / "apply.sh", c.script);
    test_support::write_text(folder() / "ai.vantorhq.guest-network.plist", c.plist);
    EXPECT_EQ(bundle_error(), c.error) << c.script << " " << c.plist;
  }
  // Too large, or a link: not found at all; the loader says which file.
  test_support::write_text(folder() / "apply.sh", "#!/bin/sh\n" + std::string(262'144, '#'));
  EXPECT_FALSE(guest_network::source_dir(source()));
  // Passing the folder directly skips source_dir, which would have returned nothing and led to the
  // general message instead of the file's name.
  EXPECT_EQ(guest_network::bundle(folder()).error(), "The bundled apply.sh is missing or invalid.");
  test_support::write_text(folder() / "apply.sh", "#!/bin/sh\n");
  fs::rename(folder() / "ai.vantorhq.guest-network.plist", dir.path() / "real.plist");
  // The linked plist has the right content, so it is turned down only for being a link.
  fs::create_symlink(dir.path() / "real.plist", folder() / "ai.vantorhq.guest-network.plist");
  EXPECT_FALSE(guest_network::source_dir(source()));
  EXPECT_EQ(guest_network::bundle(folder()).error(),
            "The bundled ai.vantorhq.guest-network.plist is missing or invalid.");
}

TEST_F(ProtectionFiles, InstallerChecksTheStagedCopiesAgainstTheAcceptedDigests) {
  auto bundle = guest_network::bundle(folder());
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string off = bundle->installer("/tmp/it's staged", false);
  // A single quote can't stand inside single quotes, so the path closes them, adds the quote in
  // double quotes and opens them again: '/tmp/it' then "'" then 's staged'.
  EXPECT_TRUE(off.starts_with("#!/bin/zsh\nset -euo pipefail\nSTAGE='/tmp/it'\"'\"'s staged'\n")) << off;
  // The digest is written into the script as text, so a staged copy that changes later no longer
  // matches it.
  EXPECT_NE(off.find("checked_copy apply.sh '" + crypto::sha256_hex("#!/bin/sh\necho rules\n") + "'\n"),
            std::string::npos);
  EXPECT_NE(off.find("checked_copy ai.vantorhq.guest-network.plist '" + crypto::sha256_hex(kGuestNetworkPlist) + "'\n"),
            std::string::npos);
  // The marker is deleted in both modes and created again only when access is on, so an earlier
  // choice can't outlive a new one. From set +e on, a failing command no longer ends the script.
  EXPECT_NE(off.find("/bin/rm -f \"$DIR/allow-lan\"\nset +e\n"), std::string::npos);
  EXPECT_EQ(off.find(": > \"$DIR/allow-lan\""), std::string::npos);
  const std::string on = bundle->installer("/tmp/s", true);
  EXPECT_NE(on.find("/bin/rm -f \"$DIR/allow-lan\"\n: > \"$DIR/allow-lan\"\n/usr/sbin/chown root:wheel "
                    "\"$DIR/allow-lan\"\n/bin/chmod 0644 \"$DIR/allow-lan\"\n"),
            std::string::npos);
  EXPECT_TRUE(on.ends_with("  echo \"The home network protection service did not start.\" >&2\n  exit 1\nfi\n"));
}

}  // namespace
