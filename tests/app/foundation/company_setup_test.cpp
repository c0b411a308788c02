/*
 * Checks which setup mode a company computer gets: none, automatic or ask_first. The answer is put
 * together from managed preferences, the host id in the settings file, a session lookup supplied
 * by the caller and a marker file left by an earlier personal sign-in. The tests arrange these in
 * a temporary home and then ask for the mode; others cover writing the marker, failures to write
 * it, a missing HOME and the JSON names.
 */
#include "app/foundation/company_setup.h"

#include <gtest/gtest.h>

#include "app/foundation/managed.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mp = platform::managed_prefs;
using company_setup::CompanySetup;

const std::string kBase = "https://coordinator.example";

class CompanySetupTest : public test_support::TempHomeTest {
 public:
  // With forced false the value counts as one the user set, which must not make the computer a
  // company one.
  void force(std::string key, mp::Value v, bool forced = true) {
    prefs_->set(std::string(managed::kDomain), std::move(key), std::move(v), forced);
  }
  fs::path marker() const { return home() / "Library/Application Support/ai.vantorhq.quorlhost/personal-sign-in"; }

 private:
  // The order of these two members matters: scoped_ is built from prefs_, so prefs_ has to be
  // declared first.
  std::shared_ptr<mp::MemorySource> prefs_ = std::make_shared<mp::MemorySource>();
  mp::ScopedSource scoped_{prefs_};
};

// Three conditions must hold or the mode is none: the dedicated key is a forced boolean true, a
// forced token is present, and the stored host id is empty or missing. Then a stored session or a
// marker file turns automatic into ask_first. A token of Integer 5 still counts as present, while
// the text "true" does not count as dedicated.
TEST_F(CompanySetupTest, ModeFollowsProfileHostIdSessionAndMarker) {
  struct Case {
    const char* what;
    std::optional<mp::Value> dedicated;
    bool dedicated_forced = true;
    // The defaults describe a forced token and no trace of a sign-in, so a case spells out just
    // what differs.
    std::optional<mp::Value> token = mp::Value{mp::String{"t"}};
    bool token_forced = true;
    const char* settings = "{}";
    bool session = false;
    bool marker = false;
    bool marker_is_folder = false;
    CompanySetup mode;
  };
  const mp::Value yes{true};
  const Case cases[] = {
      {.what = "company computer, nobody signed in", .dedicated = yes, .mode = CompanySetup::automatic},
      {.what = "token of another kind",
       .dedicated = yes,
       .token = mp::Value{mp::Integer{5}},
       .mode = CompanySetup::automatic},
      {.what = "marker present", .dedicated = yes, .marker = true, .mode = CompanySetup::ask_first},
      {.what = "marker is a folder", .dedicated = yes, .marker_is_folder = true, .mode = CompanySetup::automatic},
      {.what = "session stored", .dedicated = yes, .session = true, .mode = CompanySetup::ask_first},
      {.what = "enrolled", .dedicated = yes, .settings = R"({"host_id": "h"})", .mode = CompanySetup::none},
      {.what = "empty host id", .dedicated = yes, .settings = R"({"host_id": ""})", .mode = CompanySetup::automatic},
      {.what = "not dedicated", .dedicated = mp::Value{false}, .mode = CompanySetup::none},
      {.what = "dedicated only set by the user",
       .dedicated = yes,
       .dedicated_forced = false,
       .mode = CompanySetup::none},
      {.what = "dedicated as text", .dedicated = mp::Value{mp::String{"true"}}, .mode = CompanySetup::none},
      {.what = "no dedicated key", .mode = CompanySetup::none},
      {.what = "token only set by the user", .dedicated = yes, .token_forced = false, .mode = CompanySetup::none},
      {.what = "no token", .dedicated = yes, .token = std::nullopt, .mode = CompanySetup::none},
  };
  for (const auto& c : cases) {
    // A fresh source for each case keeps a key set by one case from being found by a later one
    // that leaves it out.
    auto prefs = std::make_shared<mp::MemorySource>();
    mp::ScopedSource scoped(prefs);
    if (c.dedicated)
      prefs->set(std::string(managed::kDomain), "DedicatedAgentComputer", *c.dedicated, c.dedicated_forced);
    if (c.token) prefs->set(std::string(managed::kDomain), "EnrollmentToken", *c.token, c.token_forced);
    test_support::write_text(data_dir() / "host_daemon.json", c.settings);
    // The previous case may have left a folder here instead of a file; remove_all copes with both,
    // and with nothing at all.
    fs::remove_all(marker());
    if (c.marker) test_support::write_text(marker(), "1\n");
    if (c.marker_is_folder) fs::create_directories(marker());
    std::vector<std::string> asked;
    const auto lookup = [&](const std::string& base) {
      asked.push_back(base);
      return c.session;
    };
    EXPECT_EQ(company_setup::current(kBase, lookup), c.mode) << c.what;
    // For none it is left open whether the lookup runs. Otherwise it must run exactly once with
    // the given base, even when the marker alone would settle the answer.
    if (c.mode != CompanySetup::none) {
      EXPECT_EQ(asked, std::vector<std::string>{kBase}) << c.what;
    }
  }
}

TEST_F(CompanySetupTest, NoLookupKnowsNoSession) {
  force("DedicatedAgentComputer", {true});
  force("EnrollmentToken", {mp::String{"t"}});
  // An empty lookup counts as no stored session, so the mode stays automatic.
  EXPECT_EQ(company_setup::current(kBase, {}), CompanySetup::automatic);
}

TEST_F(CompanySetupTest, SignInMarkerIsWrittenAndTurnsAutomaticIntoAskFirst) {
  force("DedicatedAgentComputer", {true});
  force("EnrollmentToken", {mp::String{"t"}});
  EXPECT_EQ(company_setup::support_dir(), marker().parent_path());
  company_setup::record_personal_sign_in();
  EXPECT_EQ(test_support::read_text(marker()), "1\n");
  // That the owner signed in personally is theirs alone to read, from the first write.
  EXPECT_EQ(test_support::mode_of(marker()), 0600u);
  EXPECT_EQ(test_support::mode_of(marker().parent_path()), 0700u);
  EXPECT_EQ(company_setup::current(kBase, {}), CompanySetup::ask_first);
  // A second sign-in replaces the content instead of appending to it.
  company_setup::record_personal_sign_in();
  EXPECT_EQ(test_support::read_text(marker()), "1\n");
}

TEST_F(CompanySetupTest, FailuresGoToStandardErrorOnly) {
  test_support::write_text(home() / "Library", "a file where a folder should be");
  testing::internal::CaptureStderr();
  company_setup::record_personal_sign_in();
  const std::string create = testing::internal::GetCapturedStderr();
  // The reason after the colon is left open; the prefix and the line end are what is compared.
  EXPECT_TRUE(create.starts_with("[company-setup] create " +
                                 (home() / "Library/Application Support/ai.vantorhq.quorlhost").string() + ": "))
      << create;
  EXPECT_TRUE(create.ends_with("\n"));

  fs::remove(home() / "Library");
  // The parent folder now exists, so creating it no longer fails. The non-empty folder at the
  // marker's own path moves the failure on to the write itself.
  fs::create_directories(marker() / "occupied");
  testing::internal::CaptureStderr();
  company_setup::record_personal_sign_in();
  const std::string remember = testing::internal::GetCapturedStderr();
  EXPECT_EQ(remember, "[company-setup] remember the sign-in on this Mac: Is a directory\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(marker().parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"personal-sign-in"}) << "the failed write leaves nothing beside the marker";
}

TEST_F(CompanySetupTest, WithoutHomeNobodyCanHaveSignedInBefore) {
  force("DedicatedAgentComputer", {true});
  force("EnrollmentToken", {mp::String{"t"}});
  // Without HOME the settings file is relative to the working folder: keep that inside the test.
  const auto cwd = fs::current_path();
  fs::current_path(home());
  env::ScopedHome unset(std::nullopt);
  EXPECT_FALSE(company_setup::support_dir());
  EXPECT_EQ(company_setup::current(kBase, {}), CompanySetup::automatic);
  company_setup::record_personal_sign_in();
  EXPECT_FALSE(fs::exists(marker()));
  // The working folder belongs to the whole process, so later tests would otherwise start in this
  // test's temporary folder. The checks above are EXPECT and not ASSERT, so a failed one does not
  // skip this line.
  fs::current_path(cwd);
}

TEST(CompanySetupJson, WrittenAsItsName) {
  nlohmann::ordered_json status = {{"companySetup", CompanySetup::ask_first}};
  EXPECT_EQ(status.dump(), R"({"companySetup":"ask_first"})");
  EXPECT_EQ(nlohmann::json(CompanySetup::none), "none");
  EXPECT_EQ(nlohmann::json(CompanySetup::automatic), "automatic");
}

}  // namespace
