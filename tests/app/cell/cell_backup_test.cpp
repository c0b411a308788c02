/*
 * Exercises the hosted-backup status file and the recovery code of a Cell, under a temporary home
 * and with a fake supervisor installed. The status tests go through save_status and current_status
 * and look at the file in between, so they cover modes, links and damaged content. The recovery
 * tests follow one key through three shapes: the text in the fake's secrets, the raw bytes and the
 * prefixed code. Decoding and the member round trip need no home and use plain TEST.
 */
#include "app/cell/cell_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/crypto.h"
#include "common/json.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/support/round_trip.h"
#include "tests/support/temp_dir.h"

namespace {

using cell_backup::HostedBackupStatus;
using test_support::write_text;

class CellBackupTest : public test_support::TempHomeTest {
 protected:
  std::filesystem::path backups() const { return data_dir() / "cells" / "backups"; }
  std::shared_ptr<cell_test::FakeSupervisor> supervisor = std::make_shared<cell_test::FakeSupervisor>();
  // Takes the pointer above, so it has to be declared after supervisor. Tests change the fake
  // through that shared pointer.
  supervisor_port::Scoped scoped{supervisor};
};

TEST_F(CellBackupTest, DefaultStatusMakesThePrivateFolder) {
  EXPECT_EQ(json_text::to_compact(cell_backup::to_json(cell_backup::current_status())),
            R"({"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
            R"("ciphertextDigest":null,"verifiedAt":null,"detail":""})");
  // backups() just builds a path; the status read above is what creates the folder, so even a read
  // has this effect.
  EXPECT_EQ(test_support::mode_of(backups()), 0700u);
}

// Staged ciphertext and the status would land wherever the link points, and its mode would change.
TEST_F(CellBackupTest, ALinkedBackupsFolderIsRefusedAndItsTargetLeftAlone) {
  const auto elsewhere = home() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Set explicitly so the umask has no say. 0755 differs from the 0700 of the real folder, so a
  // mode change through the link would show below.
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
  std::filesystem::create_directories(backups().parent_path());
  std::filesystem::create_directory_symlink(elsewhere, backups());
  const auto root = cell_backup::backup_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "refusing symbolic-link Cell directory " + backups().string());
  EXPECT_EQ(test_support::mode_of(elsewhere), 0755u);
  EXPECT_FALSE(cell_backup::save_status({.configured = true, .state = "verified"}));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(CellBackupTest, SavedStatusReadsBackAndDamagedOnesReadAsDefault) {
  const HostedBackupStatus verified{.configured = true,
                                    .state = "verified",
                                    .backupId = "bk_1",
                                    .sizeBytes = 1234,
                                    .ciphertextDigest = "sha256:" + std::string(64, 'a'),
                                    .verifiedAt = 1'800'000'000};
  ASSERT_TRUE(cell_backup::save_status(verified));
  const auto file = backups() / "hosted-backup-status.json";
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_TRUE(test_support::read_text(file).starts_with("{\n  \"configured\": true,\n  \"state\": \"verified\""));
  EXPECT_TRUE(test_support::read_text(file).ends_with("}\n"));
  EXPECT_EQ(cell_backup::current_status(), verified);

  // A record is taken whole or not at all: a missing detail, a wrong type or a negative size gives
  // the default, even where configured was readable. Unknown members such as extra are ignored and
  // absent optional ones are allowed, so the third text still counts as a saved status.
  const struct {
    const char* text;
    bool is_default;
  } cases[] = {
      {R"({"configured":true,"state":"verified"})", true},
      {R"({"configured":"yes","state":"verified","detail":""})", true},
      {R"({"configured":true,"state":"uploading","detail":"","extra":1})", false},
      {R"({"configured":true,"state":"x","detail":"","sizeBytes":-1})", true},
      {"not json", true},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(cell_backup::current_status() == HostedBackupStatus{}, c.is_default) << c.text;
  }
}

TEST_F(CellBackupTest, RecoveryCodeIsTheStoredKeyEveryTime) {
  EXPECT_EQ(cell_backup::recovery_code().error(), "inspect Customer Cell config: No such file or directory");
  supervisor->management = supervisor_port::LocalManagement{.cell_id = "cell_alpha"};
  // The entry starts default-constructed. The first recovery_code call has to create a key and
  // store it here, and the next call must find that one instead of making another.
  supervisor->secrets["cell_alpha"] = {};
  auto first = cell_backup::recovery_code();
  ASSERT_TRUE(first) << first.error();
  // 32 key bytes are 256 bits, which take 43 base64url characters without padding; the 8-character
  // prefix makes it 51.
  EXPECT_EQ(first->size(), 51u);
  EXPECT_TRUE(first->starts_with("VANTOR1-"));
  EXPECT_EQ(cell_backup::recovery_code(), first);
  EXPECT_EQ(supervisor->secrets["cell_alpha"].backupRootKey, first->substr(8));
  auto key = cell_backup::recovery_key_bytes("cell_alpha");
  ASSERT_TRUE(key);
  EXPECT_EQ(cell_backup::decode_recovery_code(*first), key);

  supervisor->secrets["cell_alpha"].backupRootKey = "not base64!";
  EXPECT_EQ(cell_backup::recovery_key_bytes("cell_alpha").error(), "Customer Cell recovery key is invalid");
  supervisor->secrets["cell_alpha"].backupRootKey = crypto::base64url(std::string(31, 'k'));
  EXPECT_EQ(cell_backup::recovery_key_bytes("cell_alpha").error(), "Customer Cell recovery key has the wrong length");
}

TEST(RecoveryCode, Decoding) {
  const std::string key(32, '\x5a');
  const std::string body = crypto::base64url(key);
  // 43 characters hold 258 bits, two more than the key, so the last character ends in two bits
  // that must be zero. B is 000001 and C is 000010, so either one breaks that. A lenient decoder
  // would accept several codes for one key.
  std::string spare = body;
  spare.back() = spare.back() == 'B' ? 'C' : 'B';  // sets one of the spare low bits
  const struct {
    std::string code;
    std::string error;
  } cases[] = {
      {"VANTOR1-" + body, ""},
      {"  VANTOR1-" + body + "\n", ""},
      {"vantor1-" + body, "Recovery code must start with VANTOR1-"},
      {"VANTOR1", "Recovery code must start with VANTOR1-"},
      {"VANTOR1-" + body + "=", "Customer Cell recovery code is invalid"},
      {"VANTOR1-" + body.substr(0, 42) + "*", "Customer Cell recovery code is invalid"},
      {"VANTOR1-" + spare, "Customer Cell recovery code is invalid"},
      {"VANTOR1-" + crypto::base64url(std::string(31, 'k')), "Customer Cell recovery code has the wrong length"},
      {"VANTOR1-" + crypto::base64url(std::string(33, 'k')), "Customer Cell recovery code has the wrong length"},
      {"VANTOR1-", "Customer Cell recovery code has the wrong length"},
  };
  for (const auto& c : cases) {
    auto decoded = cell_backup::decode_recovery_code(c.code);
    if (c.error.empty()) {
      EXPECT_EQ(decoded, key) << c.code;
    } else {
      // On an unexpected success this compares the word ok, so the test fails with a readable text
      // instead of reading an error that isn't there.
      EXPECT_EQ(decoded ? "ok" : decoded.error(), c.error) << c.code;
    }
  }
}

TEST(HostedBackupStatusRecord, EveryMemberRoundTrips) {
  // Each of the seven members has a non-default value, so one that to_json or status_from_text
  // drops comes back changed. A new member needs a value here too.
  test_support::expect_every_member_round_trips(
      HostedBackupStatus{.configured = true,
                         .state = "verified",
                         .backupId = "bk_1",
                         .sizeBytes = 7,
                         .ciphertextDigest = "sha256:ab",
                         .verifiedAt = 9,
                         .detail = "d"},
      [](const HostedBackupStatus& s) { return cell_backup::to_json(s).dump(); }, cell_backup::status_from_text);
}

}  // namespace
