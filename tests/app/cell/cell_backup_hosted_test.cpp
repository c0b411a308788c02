#include <gtest/gtest.h>

#include <thread>

#include "app/cell/cell_backup.h"
#include "common/crypto.h"
#include "tests/app/cell/hosting_fixture.h"
#include "tests/support/round_trip.h"

namespace {

using namespace cell_test;
using nlohmann::json;

class HostedBackupTest : public HostingTest {
 protected:
  HostedBackupTest() {
    supervisor->management = supervisor_port::LocalManagement{.cell_id = "cell_alpha",
                                                              .bind_host = "127.0.0.1",
                                                              .management_token = "management-token",
                                                              .generation = 8,
                                                              .bind_port = static_cast<std::uint16_t>(cell.port())};
    supervisor->secrets["cell_alpha"] = {};
    cell.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 200, .body = ciphertext});
    prepare_with(json{{"backupId", "bk/1"},
                      {"uploadUrl", fake.base_url() + "/upload/bk1"},
                      {"uploadHeaders", {{"Content-Type", "application/octet-stream"}}}});
    fake.on("PUT", "/upload/bk1", fakes::Reply{.status = 200});
    fake.on("POST", "/me/cell-backups/bk%2F1/complete", json_reply(200, "{}"));
  }
  void prepare_with(const json& prepared) { fake.on("POST", "/me/cell-backups", json_reply(201, prepared.dump())); }
  std::size_t staged_files() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "cells" / "backups"))
      n += entry.path().filename().string().starts_with(".backup-");
    return n;
  }

  fakes::FakeCoordinator cell{{.tls = false}};
  const std::string ciphertext = std::string(100'000, 'c') + "end";
};

TEST_F(HostedBackupTest, ExportsUploadsVerifiesAndRecords) {
  auto made = cell_backup::create_hosted();
  ASSERT_TRUE(made) << made.error();
  const std::string digest = "sha256:" + crypto::sha256_hex(ciphertext);
  EXPECT_EQ(made->backupId, "bk/1");
  EXPECT_EQ(made->sizeBytes, ciphertext.size());
  EXPECT_EQ(made->ciphertextDigest, digest);
  EXPECT_EQ(made->verifiedAt, kNow);
  EXPECT_EQ(cell_backup::current_status(), *made);
  EXPECT_EQ(staged_files(), 0u);

  const auto exported = cell.requests().at(0);
  EXPECT_EQ(exported.headers.get("Authorization"), "Bearer management-token");
  const auto key = supervisor->secrets["cell_alpha"].backupRootKey;
  EXPECT_EQ(exported.body, (json{{"backup_key", key}}).dump());
  const auto prepare = fake.requests("POST", "/me/cell-backups").at(0);
  EXPECT_EQ(prepare.body, json({{"cell_id", "cell_alpha"},
                                {"generation", 8},
                                {"ciphertext_digest", digest},
                                {"size_bytes", ciphertext.size()}})
                              .dump());
  const auto put = fake.requests("PUT", "/upload/bk1").at(0);
  EXPECT_EQ(put.body, ciphertext);
  EXPECT_EQ(put.headers.get("Content-Length"), std::to_string(ciphertext.size()));
  EXPECT_EQ(put.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(put.headers.contains("Authorization"));
  EXPECT_EQ(fake.requests("POST", "/me/cell-backups/bk%2F1/complete").at(0).body,
            json({{"ciphertext_digest", digest}, {"size_bytes", ciphertext.size()}}).dump());
}

// Each step takes just under its limit, and the upload its longest stall or an hour of moving
// bytes: the backup still completes, since only waits spend its budget.
TEST_F(HostedBackupTest, EveryStepAtItsLongestWaitStillCompletes) {
  const auto almost = coordinator::kCommandLimit - std::chrono::seconds(1);
  const auto slowly = [this](std::chrono::nanoseconds takes, fakes::Reply reply) {
    return [this, takes, reply](const fakes::RecordedRequest&) {
      clock.advance(takes);
      return reply;
    };
  };
  cell.on("POST", "/v1/cell/management/backups/export",
          slowly(almost, fakes::Reply{.status = 200, .body = ciphertext}));
  fake.on("POST", "/me/cell-backups",
          slowly(almost,
                 json_reply(201, json{{"backupId", "bk/1"}, {"uploadUrl", fake.base_url() + "/upload/bk1"}}.dump())));
  fake.on("POST", "/me/cell-backups/bk%2F1/complete", slowly(almost, json_reply(200, "{}")));
  const std::chrono::seconds uploads[] = {
      cell_backup::kUploadConnectLimit + cell_backup::kUploadIdleLimit - std::chrono::seconds(1),
      std::chrono::hours(1)};
  for (const auto upload : uploads) {
    SCOPED_TRACE(upload.count());
    fake.on("PUT", "/upload/bk1", slowly(upload, fakes::Reply{.status = 200}));
    const auto started = clock.steady_now();
    auto made = cell_backup::create_hosted();
    ASSERT_TRUE(made) << made.error();
    EXPECT_LE(clock.steady_now() - started, cell_backup::kCreateHostedLimit + upload);
  }
}

TEST_F(HostedBackupTest, FailuresKeepThePreviousStatusAndNoStagedFile) {
  ASSERT_TRUE(cell_backup::create_hosted());
  const auto previous = cell_backup::current_status();
  const auto prepared = [this](json changes) {
    json p = {{"backupId", "bk/1"}, {"uploadUrl", fake.base_url() + "/upload/bk1"}};
    p.update(changes);
    return p;
  };
  const struct {
    const char* name;
    std::function<void()> script;
    std::string error;
    bool uploads;
  } cases[] = {
      {"empty export", [this] { cell.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 200}); },
       "Cell returned an empty encrypted backup", false},
      {"export refused", [this] { cell.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 401}); },
       "Cell backup export returned 401 Unauthorized", false},
      {"export breaks",
       [this] {
         cell.on("POST", "/v1/cell/management/backups/export",
                 fakes::Reply{.status = 200, .body = ciphertext, .cut_after = 50'000});
       },
       "read encrypted Cell backup stream: ", false},
      {"http upload",
       [&] {
         prepare_with(prepared({{"uploadUrl", "http://127.0.0.1:1/upload"}}));
       },
       "Hosted Cell backup upload must use HTTPS", false},
      {"not a url",
       [&] {
         prepare_with(prepared({{"uploadUrl", "::"}}));
       },
       "Hosted Cell backup returned an invalid upload URL", false},
      {"authorization header",
       [&] {
         prepare_with(prepared({{"uploadHeaders", {{"Authorization", "Bearer x"}}}}));
       },
       "Hosted Cell backup returned an unsupported upload header", false},
      {"no upload url",
       [&] {
         prepare_with(json{{"backupId", "bk/1"}});
       },
       "parse hosted Cell backup preparation: missing field `uploadUrl`", false},
      {"upload refused", [&] { fake.on("PUT", "/upload/bk1", fakes::Reply{.status = 403}); },
       "Encrypted Cell backup upload returned 403 Forbidden", true},
      {"verification refused", [&] { fake.on("POST", "/me/cell-backups/bk%2F1/complete", json_reply(409, "{}")); },
       "Hosted Cell backup verification returned 409 Conflict", true},
  };
  for (const auto& c : cases) {
    cell.on("POST", "/v1/cell/management/backups/export", fakes::Reply{.status = 200, .body = ciphertext});
    prepare_with(prepared(json::object()));
    fake.on("PUT", "/upload/bk1", fakes::Reply{.status = 200});
    fake.on("POST", "/me/cell-backups/bk%2F1/complete", json_reply(200, "{}"));
    c.script();
    fake.clear_requests();
    auto made = cell_backup::create_hosted();
    ASSERT_FALSE(made) << c.name;
    EXPECT_TRUE(made.error().starts_with(c.error)) << c.name << ": " << made.error();
    EXPECT_EQ(fake.requests("PUT", "/upload/bk1").empty(), !c.uploads) << c.name;
    EXPECT_EQ(cell_backup::current_status(), previous) << c.name;
    EXPECT_EQ(staged_files(), 0u) << c.name;
  }
}

TEST_F(HostedBackupTest, TwoCreationsRunOneAfterTheOther) {
  cell.on("POST", "/v1/cell/management/backups/export",
          fakes::Reply{.status = 200, .body = ciphertext, .delay = std::chrono::milliseconds(200)});
  fake.on("POST", "/me/cell-backups",
          std::vector<fakes::Reply>{
              json_reply(201, json({{"backupId", "bk/1"}, {"uploadUrl", fake.base_url() + "/upload/bk1"}}).dump()),
              json_reply(201, json({{"backupId", "bk2"}, {"uploadUrl", fake.base_url() + "/upload/bk1"}}).dump())});
  fake.on("POST", "/me/cell-backups/bk2/complete", json_reply(200, "{}"));
  Result<cell_backup::HostedBackupStatus> first, second;
  std::thread a([&] { first = cell_backup::create_hosted(); });
  std::thread b([&] { second = cell_backup::create_hosted(); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->backupId, second->backupId);
  // One after the other: the second preparation answered the second creation, whose status stays.
  EXPECT_EQ(cell.requests().size(), 2u);
  EXPECT_EQ(fake.requests("POST", "/me/cell-backups/bk2/complete").size(), 1u);
  EXPECT_EQ(cell_backup::current_status().backupId, "bk2");
}

// A backup comes before a move of the hosted Cell in the order of the program's locks: one begun
// inside a hosting flow stops the test, naming both, the first time it is run, not at a deadlock.
TEST_F(HostedBackupTest, ABackupBegunInsideAHostingFlowStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::lock_guard moving(cell_setup::setup_lock());
        (void)cell_backup::create_hosted();
      },
      R"(takes cell_backup::backup_lock\(\) \(rank 2\) while it holds cell_setup::setup_lock\(\) \(rank 3\))");
  std::lock_guard backing_up(cell_backup::backup_lock());
  std::lock_guard moving(cell_setup::setup_lock());
}

TEST_F(HostedBackupTest, NoCellComesBeforeTheSignIn) {
  supervisor->management.reset();
  ASSERT_TRUE(coordinator::clear_session(fake.base_url()));
  EXPECT_EQ(cell_backup::create_hosted().error(), "inspect Customer Cell config: No such file or directory");
  EXPECT_EQ(cell_backup::list_hosted().error(), "Sign in before listing Cell recovery backups");
}

TEST_F(HostedBackupTest, ListKeepsVerifiedEntriesInOrder) {
  fake.on("GET", "/me/cell-backups", json_reply(200, R"({"backups":[
    {"backupId":"a","cellId":"cell_alpha","generation":8,"state":"verified","sizeBytes":3,"ciphertextDigest":"sha256:x","createdAt":1.5,"verifiedAt":2},
    {"backupId":"b","cellId":"cell_alpha","generation":8,"state":"Verified","sizeBytes":3,"ciphertextDigest":"sha256:x","createdAt":1},
    {"backupId":"c","cellId":"cell_alpha","generation":8,"state":"pending","sizeBytes":3,"ciphertextDigest":"sha256:x","createdAt":1},
    {"backupId":"d","cellId":"cell_alpha","generation":9,"state":"verified","sizeBytes":3,"ciphertextDigest":"sha256:x","createdAt":7,"extra":1}]})"));
  auto listed = cell_backup::list_hosted();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(cell_backup::to_json((*listed)[0]).dump(),
            R"({"backupId":"a","cellId":"cell_alpha","generation":8,"state":"verified","sizeBytes":3,)"
            R"("ciphertextDigest":"sha256:x","createdAt":1.5,"verifiedAt":2})");
  EXPECT_EQ(cell_backup::to_json((*listed)[1])["verifiedAt"], nullptr);
  fake.on("GET", "/me/cell-backups", json_reply(200, R"({"backups":[]})"));
  EXPECT_TRUE(cell_backup::list_hosted()->empty());
  fake.on("GET", "/me/cell-backups", json_reply(200, "{}"));
  EXPECT_EQ(cell_backup::list_hosted().error(), "parse hosted Cell backup list: missing field `backups`");
}

// The coordinator's backup records, their faults in the words they have always had.
TEST(HostedBackupRecords, ReadEachMemberWithItsTypeInOrder) {
  const std::string entry =
      R"("backupId":"a","cellId":"c","generation":8,"state":"verified","sizeBytes":3,"ciphertextDigest":"d")";
  const struct {
    std::string text;
    const char* error;  // empty: read
  } lists[] = {
      {R"({"backups":[{)" + entry + R"(,"createdAt":1.5,"verifiedAt":null}]})", ""},
      {R"({"backups":[{)" + entry + R"(,"createdAt":-1}]})", ""},
      {R"({"backups":[{)" + entry + R"(,"createdAt":"1"}]})", "invalid type: string \"1\", expected f64"},
      {R"({"backups":[{)" + entry + R"(,"createdAt":null}]})", "invalid type: null, expected f64"},
      {R"({"backups":[{)" + entry + R"(,"createdAt":1,"verifiedAt":true}]})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"backups":[{)" + entry + "}]}", "missing field `createdAt`"},
      {R"({"backups":[{"backupId":"a","cellId":"c","generation":"8","sizeBytes":3,"ciphertextDigest":"d","createdAt":1}]})",
       "missing field `state`"},
      {R"({"backups":[{"backupId":"a","cellId":"c","generation":-8,"state":"s","sizeBytes":3,"ciphertextDigest":"d","createdAt":1}]})",
       "invalid value: integer `-8`, expected u64"},
      {R"({"backups":[{"backupId":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"backups":[7]})", "invalid type: integer `7`, expected struct HostedBackupDescriptor"},
      {R"({"backups":{}})", "invalid type: map, expected a sequence"},
      {R"({"backups":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid type: sequence, expected struct HostedBackupList"},
  };
  for (const auto& c : lists) {
    auto read = cell_backup::verified_backups_from_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  const struct {
    std::string text;
    const char* error;
  } prepared[] = {
      {R"({"backupId":"b","uploadUrl":"u"})", ""},
      {R"({"backupId":"b","uploadUrl":"u","uploadHeaders":{"A":"1"}})", ""},
      {R"({"backupId":"b","uploadUrl":"u","uploadHeaders":null})", "invalid type: null, expected a map"},
      {R"({"backupId":"b","uploadUrl":"u","uploadHeaders":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"backupId":"b"})", "missing field `uploadUrl`"},
      {R"({"backupId":null,"uploadUrl":"u"})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct PreparedBackup"},
  };
  for (const auto& c : prepared) {
    auto read = cell_backup::prepared_backup_from_text(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  auto read = cell_backup::prepared_backup_from_text(R"({"backupId":"b","uploadUrl":"u","uploadHeaders":{"A":"1"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->uploadHeaders, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST(HostedBackupRecords, EveryMemberRoundTrips) {
  const cell_backup::HostedBackupDescriptor sample{.backupId = "bk_1",
                                                   .cellId = "cell_2",
                                                   .generation = 3,
                                                   .state = "verified",
                                                   .sizeBytes = 4,
                                                   .ciphertextDigest = "sha256:5",
                                                   .createdAt = 6.5,
                                                   .verifiedAt = 7};
  const auto write = [](const cell_backup::HostedBackupDescriptor& d) { return cell_backup::to_json(d).dump(); };
  const auto read = [](const std::string& text) -> Result<cell_backup::HostedBackupDescriptor> {
    auto list = cell_backup::verified_backups_from_text(R"({"backups":[)" + text + "]}");
    if (!list) return fail(list.error());
    if (list->size() != 1) return fail("not listed");
    return list->front();
  };
  test_support::expect_every_member_round_trips(sample, write, read);

  // The preparation is only ever read.
  auto prepared = cell_backup::prepared_backup_from_text(
      R"({"backupId":"bk_1","uploadUrl":"https://u/2","uploadHeaders":{"X-3":"4"}})");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->backupId, "bk_1");
  EXPECT_EQ(prepared->uploadUrl, "https://u/2");
  EXPECT_EQ(prepared->uploadHeaders, (std::map<std::string, std::string>{{"X-3", "4"}}));
}

}  // namespace
