// The supervisor's configuration record and private files, and the Cell's secrets in the keychain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor_internal.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/support/round_trip.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cell_supervisor::CellSupervisorConfig;
using cell_supervisor::CellSupervisorSecrets;
using cell_test::CellTest;
using cell_test::kCellId;
using test_support::mode_of;
using test_support::read_text;
using test_support::write_text;

// Most field rules share this one message, so the text alone does not say which rule refused a
// record. The table below therefore starts from a valid record each time and prints the case name
// on failure.
constexpr const char* kGeneric = "Customer Cell supervisor configuration is invalid";
constexpr const char* kRoute = "Customer Cell route configuration is invalid";
constexpr const char* kNoKey = "Customer Cell has no trusted Global signing key";
constexpr const char* kOutside = "Customer Cell data directory is outside its private root";

using ConfigRecords = CellTest;

// Uses values at the edge of their types, such as 18446744073709551615 for the unsigned 64-bit
// generation and 65535 for the port, to show that none is narrowed or turned into a float. Several
// members, such as the revision "c1", would fail validate_config; the writer does not check them.
TEST(CellRecordBytes, ConfigAndStatusWriteEveryKeyInOrderWithTheirTypes) {
  CellSupervisorConfig c{.cellId = "cell_1",
                         .customerId = -7,
                         .generation = 18446744073709551615ull,
                         .runtimeRelease = "r1",
                         .coordinatorRevision = "c1",
                         .coordinatorSchemaVersion = "s1",
                         .supervisorConfigDigest = "d1",
                         .dataHome = "/Users/a/data",
                         .bindHost = "127.0.0.1",
                         .bindPort = 65535,
                         .publicUrl = "https://p",
                         .globalUrl = "https://g",
                         .relayUrl = "wss://r",
                         .relayAudience = "aud",
                         .globalSigningKeysJson = R"({"g1":"k"})",
                         .acceptNewSessions = true,
                         .acceptAgentTunnels = false,
                         .migrationMode = "none"};
  // Drops the indentation of the written record while keeping its key order. It needs the
  // order-preserving parser, because the comparison below is about order as much as values.
  const auto compact = [](const std::string& pretty) {
    return json_text::to_compact(*json_text::parse_ordered(pretty));
  };
  // The signing keys are JSON carried inside a string, so their quotes come out escaped and the
  // member stays text rather than becoming a nested object.
  EXPECT_EQ(
      compact(*cell_supervisor::config_to_json(c)),
      R"({"schema":1,"cellId":"cell_1","customerId":-7,"generation":18446744073709551615,"runtimeRelease":"r1",)"
      R"("coordinatorRevision":"c1","coordinatorSchemaVersion":"s1","supervisorConfigDigest":"d1",)"
      R"("dataHome":"/Users/a/data","bindHost":"127.0.0.1","bindPort":65535,"publicUrl":"https://p",)"
      R"("globalUrl":"https://g","relayUrl":"wss://r","relayAudience":"aud","globalSigningKeysJson":"{\"g1\":\"k\"}",)"
      R"("acceptNewSessions":true,"acceptAgentTunnels":false,"migrationMode":"none"})");

  // childPid and usingPreviousRuntime are left unset on purpose: the first must be written as null
  // and the second as false, not left out.
  cell_supervisor::CellSupervisorStatus s{.supervisorRevision = "sv",
                                          .state = "ready",
                                          .cellId = "cell_1",
                                          .customerId = -7,
                                          .generation = 3,
                                          .runtimeRelease = "r1",
                                          .coordinatorRevision = "c1",
                                          .runtimePath = "/x",
                                          .ready = true,
                                          .consecutiveFailures = 4294967295u,
                                          .detail = "",
                                          .updatedAt = 9};
  // The expected text is split around childPid, so the null form and the number form are checked
  // against the same surroundings.
  const std::string head =
      R"({"schema":1,"supervisorRevision":"sv","state":"ready","cellId":"cell_1","customerId":-7,"generation":3,)"
      R"("runtimeRelease":"r1","coordinatorRevision":"c1","runtimePath":"/x","childPid":)";
  const std::string tail =
      R"(,"ready":true,"usingPreviousRuntime":false,"consecutiveFailures":4294967295,"detail":"","updatedAt":9})";
  EXPECT_EQ(json_text::to_compact(cell_supervisor::status_to_json(s)), head + "null" + tail);
  // Once set, the optional is written as a bare number in the same position.
  s.childPid = 42;
  EXPECT_EQ(json_text::to_compact(cell_supervisor::status_to_json(s)), head + "42" + tail);
}

TEST_F(ConfigRecords, EachFieldRuleAcceptsOrRefusesWithItsMessage) {
  // The data folder must be this root, then the Cell's own id, then "data". The comparison
  // forgives a trailing or doubled slash but refuses "..", even where the path would resolve to
  // the right folder. Cases that change the id move the folder along with it, so that only the id
  // rule is at stake.
  const fs::path data_root = cells() / "instances";
  const struct {
    const char* name;
    // Each case is an edit to a valid record rather than a full record, so the table shows just
    // what differs.
    std::function<void(CellSupervisorConfig&)> change;
    std::string message;  // empty: valid
  } cases[] = {
      {"as built", [](auto&) {}, ""},
      {"shortest id",
       [&](auto& c) {
         // The bare prefix is accepted: nothing has to follow the underscore.
         c.cellId = "cell_";
         c.dataHome = data_root / "cell_" / "data";
       },
       ""},
      {"id of 129 bytes",
       [&](auto& c) {
         // The prefix is 5 bytes, so 124 more make 129, which is refused for length alone since
         // each character is allowed.
         c.cellId = "cell_" + std::string(124, 'x');
         c.dataHome = data_root / c.cellId / "data";
       },
       kGeneric},
      {"id with a dot",
       [&](auto& c) {
         // A dot is refused inside an id, although it would be a legal character in a folder name.
         c.cellId = "cell_a.b";
         c.dataHome = data_root / c.cellId / "data";
       },
       kGeneric},
      {"id with a hyphen after cell",
       [&](auto& c) {
         // Only the underscore after "cell" is fixed. A hyphen further on is allowed, as the
         // fixture's own id "cell_test-1" shows.
         c.cellId = "cell-1";
         c.dataHome = data_root / c.cellId / "data";
       },
       kGeneric},
      {"schema 2", [](auto& c) { c.schema = 2; }, kGeneric},
      {"customer 0", [](auto& c) { c.customerId = 0; }, kGeneric},
      {"generation 0", [](auto& c) { c.generation = 0; }, kGeneric},
      {"release without prefix", [](auto& c) { c.runtimeRelease = "2026-09-21.2"; }, kGeneric},
      {"upper-case revision", [](auto& c) { c.coordinatorRevision = "6D338BFFA40FEDE699407F63FDDE140C264BAFAB"; }, ""},
      {"revision of 39 digits", [](auto& c) { c.coordinatorRevision.pop_back(); }, kGeneric},
      {"revision of 41 digits", [](auto& c) { c.coordinatorRevision += "a"; }, kGeneric},
      {"empty schema version", [](auto& c) { c.coordinatorSchemaVersion.clear(); }, kGeneric},
      {"upper-case digest", [](auto& c) { c.supervisorConfigDigest = "sha256:" + std::string(64, 'F'); }, ""},
      {"digest of 63 digits", [](auto& c) { c.supervisorConfigDigest.pop_back(); }, kGeneric},
      {"digest with a non-hex digit", [](auto& c) { c.supervisorConfigDigest.back() = 'g'; }, kGeneric},
      {"port 1023", [](auto& c) { c.bindPort = 1023; }, kGeneric},
      {"port 1024", [](auto& c) { c.bindPort = 1024; }, ""},
      {"host localhost", [](auto& c) { c.bindHost = "localhost"; }, kGeneric},
      {"mode OFF", [](auto& c) { c.migrationMode = "OFF"; }, kGeneric},
      {"empty mode", [](auto& c) { c.migrationMode.clear(); }, kGeneric},
      {"mode target", [](auto& c) { c.migrationMode = "target"; }, ""},
      {"public address on the private network", [](auto& c) { c.publicUrl = "http://100.64.1.2:8443/x"; }, ""},
      {"public address on loopback", [](auto& c) { c.publicUrl = "http://127.0.0.1:9"; }, ""},
      {"public address in plain http elsewhere", [](auto& c) { c.publicUrl = "http://10.0.0.1"; }, kRoute},
      {"global address on the private network", [](auto& c) { c.globalUrl = "http://100.64.1.2"; }, kGeneric},
      {"relay without audience", [](auto& c) { c.relayUrl = "wss://relay.example"; }, kRoute},
      {"audience without relay", [](auto& c) { c.relayAudience = "aud"; }, kRoute},
      {"relay over plain ws elsewhere",
       [](auto& c) {
         // The audience is set as well, so the relay pair is complete and the unencrypted scheme
         // is the only thing left to refuse.
         c.relayUrl = "ws://relay.example";
         c.relayAudience = "aud";
       },
       kRoute},
      {"relay with audience",
       [](auto& c) {
         // The relay address and its audience go together: both set or both empty is valid, and
         // either one alone is a route error.
         c.relayUrl = "wss://relay.example";
         c.relayAudience = "aud";
       },
       ""},
      {"empty signing keys", [](auto& c) { c.globalSigningKeysJson = "{}"; }, kNoKey},
      {"signing keys as a list", [](auto& c) { c.globalSigningKeysJson = "[]"; }, kNoKey},
      {"data folder of another Cell", [&](auto& c) { c.dataHome = data_root / "cell_other" / "data"; }, kOutside},
      {"data folder relative", [](auto& c) { c.dataHome = "cells/data"; }, kGeneric},
      {"data folder through ..", [&](auto& c) { c.dataHome = data_root / kCellId / ".." / kCellId / "data"; },
       kGeneric},
      {"data folder with a trailing slash",
       [&](auto& c) { c.dataHome = (data_root / kCellId / "data").string() + "/"; }, ""},
      {"data folder with a doubled slash", [&](auto& c) { c.dataHome = (data_root / kCellId).string() + "//data"; },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one edit from leaking into the next.
    auto config = cell_test::valid_config(home());
    c.change(config);
    const auto valid = cell_supervisor::validate_config(config);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.message) << c.name;
  }

  auto config = cell_test::valid_config(home());
  // Text that is not JSON gets its own error, apart from the one for valid JSON without a usable
  // key. Only the prefix is compared, since the parser supplies the rest.
  config.globalSigningKeysJson = "not json";
  const auto valid = cell_supervisor::validate_config(config);
  ASSERT_FALSE(valid);
  EXPECT_TRUE(valid.error().starts_with("parse Global signing keys: ")) << valid.error();
}

TEST_F(ConfigRecords, WrittenRecordReadsBackEqualWithKeysInRecordOrder) {
  auto config = cell_test::valid_config(home());
  // Fills the optional relay pair, so the read-back also covers members that are empty in the
  // fixture's record.
  config.relayUrl = "wss://relay.example";
  config.relayAudience = "aud";
  install(config);
  // The file must be private and so must its folder, because both are created by the write.
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(cells()), 0700u);
  const std::string text = read_text(config_file());
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"cellId\": \"cell_test-1\",\n  \"customerId\": 42,")) << text;
  // The record ends at the closing brace, without a final newline.
  EXPECT_TRUE(text.ends_with("\"migrationMode\": \"off\"\n}")) << text;
  const auto read = cell_supervisor::read_config(config_file());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, config);
  // load_config works out the path from HOME by itself and must arrive at the same file and the
  // same result.
  EXPECT_EQ(cell_supervisor::load_config(), read);
}

TEST(CellSupervisorConfigRecord, EveryMemberRoundTrips) {
  // Each member gets a value of its own, such as schema 2 and true for both flags, so that one
  // dropped by the writer or the reader cannot hide behind a default. Schema 2 is refused by
  // validate_config, so this also shows that config_from_json only parses.
  test_support::expect_every_member_round_trips(
      CellSupervisorConfig{.schema = 2,
                           .cellId = "cell_a",
                           .customerId = -3,
                           .generation = 4,
                           .runtimeRelease = "cell-1",
                           .coordinatorRevision = "rev",
                           .coordinatorSchemaVersion = "v9",
                           .supervisorConfigDigest = "sha256:00",
                           .dataHome = "/data/home",
                           .bindHost = "127.0.0.1",
                           .bindPort = 8080,
                           .publicUrl = "https://public",
                           .globalUrl = "https://global",
                           .relayUrl = "wss://relay",
                           .relayAudience = "aud",
                           .globalSigningKeysJson = R"({"k":"v"})",
                           .acceptNewSessions = true,
                           .acceptAgentTunnels = true,
                           .migrationMode = "target"},
      [](const CellSupervisorConfig& c) { return *cell_supervisor::config_to_json(c); },
      [](const std::string& text) { return cell_supervisor::config_from_json(text); });
}

TEST_F(ConfigRecords, ReadTakesAFileAtTheRecordCapAndRefusesOneByteMore) {
  const auto config = cell_test::valid_config(home());
  install(config);
  const std::string compact = json_text::parse(*cell_supervisor::config_to_json(config))->dump();
  // Strips the outer braces, leaving the bare member list that object_of_size wraps again and
  // brings up to the wanted size.
  const std::string members = compact.substr(1, compact.size() - 2);
  // The file is exactly as large as the cap, which is still allowed. Its mode is set to 0600 after
  // the write because read_config refuses a file that others can read, and that would hide the
  // size check.
  write_text(config_file(), test_support::object_of_size(members, files::kRecordLimit));
  ::chmod(config_file().c_str(), 0600);
  const auto at_cap = cell_supervisor::read_config(config_file());
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(*at_cap, config);

  // One byte over the cap of 4194304, which is 4 x 1024 x 1024, and the same members are refused.
  write_text(config_file(), test_support::object_of_size(members, files::kRecordLimit + 1));
  ::chmod(config_file().c_str(), 0600);
  const auto over = cell_supervisor::read_config(config_file());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "read Customer Cell config: too large: more than 4194304 bytes");
}

TEST_F(ConfigRecords, ReadRefusesOtherPathsLinksAndSharedFiles) {
  install(cell_test::valid_config(home()));
  const auto message = [](const Result<CellSupervisorConfig>& r) { return r ? std::string("read") : r.error(); };
  // The path is compared as written, not resolved: going through ".." is refused although it leads
  // to the same file. A doubled slash, tried below, makes no difference.
  EXPECT_EQ(message(cell_supervisor::read_config(cells() / ".." / "cells" / "supervisor.json")),
            "the service supplied an unexpected Customer Cell config path");
  EXPECT_EQ(message(cell_supervisor::read_config("supervisor.json")),
            "the service supplied an unexpected Customer Cell config path");
  EXPECT_EQ(message(cell_supervisor::read_config(cells().string() + "//supervisor.json")), "read");

  // Any access for the group or for others is refused, while a file its owner can only read is
  // accepted: 0400 passes just as 0600 does.
  const struct {
    mode_t mode;
    std::string message;
  } modes[] = {{0640, "Customer Cell config must be a private regular file"},
               {0604, "Customer Cell config must be a private regular file"},
               {0400, "read"},
               {0600, "read"}};
  for (const auto& m : modes) {
    ::chmod(config_file().c_str(), m.mode);
    EXPECT_EQ(message(cell_supervisor::read_config(config_file())), m.message) << std::oct << m.mode;
  }

  // A link to a private file is still refused.
  fs::rename(config_file(), cells() / "real.json");
  // The last mode tried was 0600, so the file behind the link is private and regular, and only the
  // link itself can be the reason for the refusal.
  fs::create_symlink(cells() / "real.json", config_file());
  EXPECT_EQ(message(cell_supervisor::read_config(config_file())),
            "Customer Cell config must be a private regular file");
  fs::remove(config_file());
  // A missing file fails at the inspection step and is told apart from one that exists but is not
  // private.
  EXPECT_TRUE(message(cell_supervisor::read_config(config_file())).starts_with("inspect Customer Cell config: "));

  // Takes HOME away altogether. The scopes in the loop below nest inside this one and each sets an
  // odd value for a single pass.
  env::ScopedHome no_home(std::nullopt);
  EXPECT_EQ(message(cell_supervisor::load_config()), "no $HOME for Customer Cell");
  // The supervisor and the runtime find the Cell's folder by one rule: a HOME that is empty,
  // relative or not text counts as none for both.
  for (const char* home : {"", "relative/home", "/tmp/\xff"}) {
    env::ScopedHome odd(std::string{home});
    // Both lookups refuse the same values but word it differently, and the supervisor's message
    // adds what HOME was needed for.
    EXPECT_EQ(cell_supervisor::cell_root().error(), "no $HOME for Customer Cell") << home;
    EXPECT_EQ(cell_runtime::cell_root().error(), "no $HOME") << home;
  }
}

TEST_F(ConfigRecords, ReaderIgnoresUnknownKeysAndNamesMissingOrRepeatedOnes) {
  const std::string good = *cell_supervisor::config_to_json(cell_test::valid_config(home()));
  // Parsed once from a valid record. Each case copies it and changes one member, so the reported
  // error can only concern that member.
  auto object = *json_text::parse(good);
  const struct {
    const char* name;
    std::string text;
    std::string message;  // empty: reads
  } cases[] = {
      {"unknown key",
       [&] {
         // An undeclared key does no harm: the record is read as if the key were not there.
         auto o = object;
         o["laterKey"] = 1;
         return o.dump();
       }(),
       ""},
      {"missing key",
       [&] {
         auto o = object;
         o.erase("acceptAgentTunnels");
         return o.dump();
       }(),
       "parse Customer Cell config: missing field `acceptAgentTunnels`"},
      {"wrong type",
       [&] {
         auto o = object;
         // A number written as text is not converted. The message quotes the value, which is
         // acceptable here because this record holds no secrets.
         o["bindPort"] = "80";
         return o.dump();
       }(),
       "parse Customer Cell config: invalid type: string \"80\", expected u16 for `bindPort`"},
      {"port out of range",
       [&] {
         auto o = object;
         // 70000 does not fit in 16 bits, whose maximum is 65535. It must be refused rather than
         // wrapped around to 4464.
         o["bindPort"] = 70000;
         return o.dump();
       }(),
       "parse Customer Cell config: invalid value: integer `70000`, expected u16 for `bindPort`"},
      {"customer id past i64",
       [&] {
         auto o = object;
         // This is 2 to the power of 63, one more than a signed 64-bit integer can hold, so a
         // plain cast would turn it negative.
         o["customerId"] = 9223372036854775808ull;
         return o.dump();
       }(),
       "parse Customer Cell config: invalid value: integer `9223372036854775808`, expected i64 for `customerId`"},
      {"customer id null",
       [&] {
         auto o = object;
         // A null counts as a value of the wrong type, not as a missing field.
         o["customerId"] = nullptr;
         return o.dump();
       }(),
       "parse Customer Cell config: invalid type: null, expected i64 for `customerId`"},
      {"data home not text",
       [&] {
         auto o = object;
         o["dataHome"] = 5;
         return o.dump();
       }(),
       "parse Customer Cell config: invalid type: integer `5`, expected a string for `dataHome`"},
      {"not an object", "[]",
       "parse Customer Cell config: invalid type: sequence, expected struct CellSupervisorConfig"},
      {"trailing text", good + "\n x", "parse"},
      {"repeated key", "{\"schema\": 1, \"schema\": 1}", "parse Customer Cell config: duplicate field `schema`"},
  };
  for (const auto& c : cases) {
    // The repeated-key record also lacks the other members, yet the duplicate is what gets
    // reported, so that check comes before the one for missing fields.
    write_text(config_file(), c.text);
    ::chmod(config_file().c_str(), 0600);
    const auto read = cell_supervisor::read_config(config_file());
    // Cases meant to succeed need their own branch, since every string starts with the empty
    // string and a prefix check would accept any error.
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().starts_with(c.message)) << c.name << ": " << read.error();
    }
  }
}

TEST_F(ConfigRecords, PrivateWritesRefuseALinkedParentAndLeaveNoStagingFile) {
  fs::create_directories(home() / "elsewhere");
  fs::create_directories(home() / ".quorl");
  // The Cell folder itself is the link. Writing through it would put private files in a folder
  // outside the Cell's control, so the write has to stop before it creates anything.
  fs::create_directory_symlink(home() / "elsewhere", cells());
  const auto linked = cell_supervisor::atomic_private_write(cells() / "supervisor.json", "{}");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "refusing symbolic-link Cell directory " + cells().string());
  EXPECT_TRUE(fs::is_empty(home() / "elsewhere"));
  // Removes the link only; the folder it pointed to stays.
  fs::remove(cells());

  // A folder in the way of the target: the rename fails, and the staging file goes.
  fs::create_directories(cells() / "supervisor.json" / "inside");
  const auto blocked = cell_supervisor::atomic_private_write(cells() / "supervisor.json", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("commit " + (cells() / "supervisor.json").string() + ": "))
      << blocked.error();
  // A staging file left behind would show up here as an entry under another name.
  for (const auto& entry : fs::directory_iterator(cells())) EXPECT_EQ(entry.path().filename(), "supervisor.json");
  EXPECT_EQ(cell_supervisor::atomic_private_write("supervisor.json", "{}").error(), "supervisor.json has no parent");

  // The plain writer makes its folder and gives the file mode 0600 all the same.
  const fs::path agent = home() / "Library" / "LaunchAgents" / "x.plist";
  // Neither Library nor LaunchAgents has been made by this test, so the writer has to create the
  // missing parents itself.
  ASSERT_TRUE(cell_supervisor::atomic_mode_write(agent, "text"));
  EXPECT_EQ(read_text(agent), "text");
  EXPECT_EQ(mode_of(agent), 0600u);
}

using Secrets = CellTest;

TEST_F(Secrets, BootstrapRecordReadsBackAndItsMessagesNeverQuoteASecret) {
  ASSERT_TRUE(cell_supervisor::save_bootstrap_secrets(kCellId, cell_test::valid_secrets()));
  // Reads the keychain entry as raw text, past the record reader, to check the stored form itself.
  const auto stored = stored_secret();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("{\"identityPrivateKey\":")) << *stored;
  // An empty backup key is still written as an empty string, and as the last member, rather than
  // left out.
  EXPECT_TRUE(stored->ends_with(",\"backupRootKey\":\"\"}")) << *stored;
  auto read = cell_supervisor::read_secrets(kCellId);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, cell_test::valid_secrets());

  // The damaged records carry recognizable values, 987654321 and SECRET-VALUE, which the checks
  // below look for in the error text. Unlike the config reader, this one must name the field and
  // the expected type without quoting what it found.
  const struct {
    const char* name;
    std::string stored;
    std::string message;
  } damaged[] = {
      {"no token",
       R"({"identityPrivateKey":"a","migrationPrivateKey":"b","dataHomeKey":"c","coordinatorSecretsKey":"d"})",
       "parse Customer Cell identity: missing field `managementToken`"},
      {"token of another type",
       R"({"identityPrivateKey":"a","migrationPrivateKey":"b","dataHomeKey":"c","coordinatorSecretsKey":"d","managementToken":987654321})",
       "parse Customer Cell identity: invalid type for `managementToken`: expected a string"},
      {"broken text", "{\"identityPrivateKey\":\"SECRET-VALUE", "parse Customer Cell identity: "},
  };
  for (const auto& d : damaged) {
    // Stores straight into the fake keychain, under the same entry name the reader uses, because
    // the normal save would refuse or rewrite such a record.
    keychain_.put(platform::keychain::kService, "customer-cell:" + kCellId, d.stored);
    const auto r = cell_supervisor::read_secrets(kCellId);
    ASSERT_FALSE(r) << d.name;
    EXPECT_TRUE(r.error().starts_with(d.message)) << d.name << ": " << r.error();
    EXPECT_EQ(r.error().find("987654321"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  }
  // A key the record does not declare is ignored.
  auto with_extra = *json_text::parse(*cell_supervisor::secrets_to_json(cell_test::valid_secrets()));
  with_extra["laterKey"] = "x";
  keychain_.put(platform::keychain::kService, "customer-cell:" + kCellId, with_extra.dump());
  EXPECT_EQ(cell_supervisor::read_secrets(kCellId).value(), cell_test::valid_secrets());

  // An entry that does not exist has its own message, while a keychain that fails to answer, as
  // set up next, passes on its own reason. A caller can thus tell "never set up" from "locked".
  EXPECT_EQ(cell_supervisor::read_secrets("cell_nobody").error(),
            "Customer Cell identity is missing from local secure storage");
  keychain_.set_failures({.read = "locked"});
  EXPECT_EQ(cell_supervisor::read_secrets(kCellId).error(), "keychain load: locked");
}

TEST_F(Secrets, EveryValueMustBeOfSaneLengthWithoutZeroBytes) {
  // The allowed length runs from 32 to 16384 bytes, both included, and each end is tested from
  // both sides. The last token is 42 bytes long, well within range, so only the zero byte in its
  // middle can make it fail.
  const struct {
    std::string token;
    bool complete;
  } cases[] = {{std::string(31, 't'), false},
               {std::string(32, 't'), true},
               {std::string(16384, 't'), true},
               {std::string(16385, 't'), false},
               {std::string(40, 't') + '\0' + "t", false}};
  for (const auto& c : cases) {
    auto secrets = cell_test::valid_secrets();
    secrets.managementToken = c.token;
    const auto saved = cell_supervisor::save_bootstrap_secrets(kCellId, secrets);
    // Prints the token's length on failure, which identifies the case without dumping up to 16385
    // characters.
    EXPECT_EQ(saved.has_value(), c.complete) << c.token.size();
    if (!c.complete) {
      EXPECT_EQ(saved.error(), "Customer Cell bootstrap secrets are incomplete");
    }
  }
  // The backup root key may stay empty; the others may not.
  auto secrets = cell_test::valid_secrets();
  // The fixture's backup root key is empty, as a Cell has none until one is asked for, and the
  // record is complete all the same.
  EXPECT_TRUE(cell_supervisor::validate_secrets(secrets));
  secrets.federationPrivateKey.clear();
  EXPECT_FALSE(cell_supervisor::validate_secrets(secrets));

  keychain_.set_failures({});
  // The id is checked before anything is stored, so the refusal must leave no entry under the bad
  // name.
  const auto bad_id = cell_supervisor::save_bootstrap_secrets("cell-1", cell_test::valid_secrets());
  EXPECT_EQ(bad_id.error(), "Customer Cell identifier is invalid");
  EXPECT_FALSE(stored_secret("cell-1"));
}

TEST_F(Secrets, FederationKeyIsAddedOnceAndKept) {
  auto secrets = cell_test::valid_secrets();
  secrets.federationPrivateKey.clear();
  // Put into the keychain directly, because save_bootstrap_secrets refuses a record whose
  // federation key is empty.
  keychain_.put(platform::keychain::kService, "customer-cell:" + kCellId, *cell_supervisor::secrets_to_json(secrets));
  // This read also writes: it makes the missing key, stores the completed record and returns it.
  const auto first = cell_supervisor::read_secrets(kCellId);
  ASSERT_TRUE(first) << first.error();
  // The prefix "base64url:" takes 10 characters and the remaining 43 are what 32 bytes need in
  // unpadded base64url, since 256 bits at 6 per character round up to 43.
  EXPECT_EQ(first->federationPrivateKey.size(), 53u);
  EXPECT_TRUE(first->federationPrivateKey.starts_with("base64url:"));
  const auto second = cell_supervisor::read_secrets(kCellId);
  ASSERT_TRUE(second);
  // The second read must find the stored key instead of making another, otherwise the Cell's
  // federation identity would change with each read.
  EXPECT_EQ(second->federationPrivateKey, first->federationPrivateKey);
  EXPECT_NE(stored_secret()->find(first->federationPrivateKey), std::string::npos);
}

TEST_F(Secrets, BackupRootKeyIsMadeOnceWhileOtherThreadsReadTheRecord) {
  // The danger is a lost update: a reader loads the record without a backup key, another thread
  // stores one, and the reader then writes its older copy back over it. Fifty rounds give the
  // threads many chances to interleave that way.
  for (int round = 0; round < 50; ++round) {
    auto secrets = cell_test::valid_secrets();
    secrets.federationPrivateKey.clear();  // every reader wants to store one
    keychain_.put(platform::keychain::kService, "customer-cell:" + kCellId, *cell_supervisor::secrets_to_json(secrets));
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> keys(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto key = cell_supervisor::ensure_backup_root_key(kCellId);
        // A failure is kept as text in place of the key. Should all four fail alike, the equality
        // check would pass, but the length check of 43 would not.
        keys[i] = key ? *key : key.error();
      });
      // The result is ignored on purpose; the reader is here only for the write it makes when it
      // fills in the federation key.
      threads.emplace_back([] { (void)cell_supervisor::read_secrets(kCellId); });
    }
    // The keys may be looked at only after the join, and a failed assertion before it would
    // destroy threads that are still running.
    for (auto& t : threads) t.join();
    for (const auto& key : keys) ASSERT_EQ(key, keys[0]) << "round " << round;
    EXPECT_EQ(keys[0].size(), 43u);
    const auto stored = cell_supervisor::read_secrets(kCellId);
    ASSERT_TRUE(stored);
    // Agreement between the callers is not enough: the key they were given must also be the one
    // left in the record once all writes are done.
    ASSERT_EQ(stored->backupRootKey, keys[0]) << "round " << round << ": the shown key no longer opens the backups";
  }
}

TEST_F(Secrets, RawValuesPassThroughAndRestoreIsSilent) {
  // Forgetting an entry that does not exist counts as success, so cleaning up can be repeated.
  EXPECT_TRUE(cell_supervisor::forget_secret_value("cell_none"));
  // A missing entry is a successful load holding no value, which keeps it apart from a keychain
  // failure.
  EXPECT_EQ(cell_supervisor::load_secret_value(kCellId).value(), std::nullopt);
  // This layer stores any text as it is, with no parsing or validation of a record.
  ASSERT_TRUE(cell_supervisor::save_secret_value(kCellId, "raw text"));
  EXPECT_EQ(cell_supervisor::load_secret_value(kCellId).value(), "raw text");
  // Puts back an earlier state of the entry: a value is written again, and no value, as in the
  // next call, means the entry did not exist and is removed.
  cell_supervisor::restore_secret(kCellId, std::string("before"));
  EXPECT_EQ(stored_secret(), "before");
  cell_supervisor::restore_secret(kCellId, std::nullopt);
  EXPECT_FALSE(stored_secret());
  keychain_.set_failures({.set = "denied", .remove = "denied"});
  // restore_secret gives its caller no result, so with both operations denied these two calls only
  // have to return quietly. The same denials do surface through save and forget below.
  cell_supervisor::restore_secret(kCellId, std::string("x"));
  cell_supervisor::restore_secret(kCellId, std::nullopt);
  EXPECT_EQ(cell_supervisor::save_secret_value(kCellId, "x").error(), "keychain save: denied");
  EXPECT_EQ(cell_supervisor::forget_secret_value(kCellId).error(), "keychain forget: denied");
}

}  // namespace
