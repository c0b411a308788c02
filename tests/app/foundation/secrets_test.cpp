#include "app/foundation/secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/foundation/host_config.h"
#include "app/platform/fake/fake_keychain.h"
#include "common/seam.h"
#include "tests/support/refused_settings.h"
#include "tests/support/temp_dir.h"

namespace {

namespace kc = platform::keychain;
using secrets::StoredCreds;

class Secrets : public ::testing::Test {
 protected:
  kc::InMemoryStore store;
  kc::ScopedStore scoped{store};
};

TEST_F(Secrets, MissingItemIsNoneAndForgettingItSucceeds) {
  auto creds = secrets::backend::load("coordinator-session:https://c.example");
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_FALSE(creds->has_value());
  auto text = secrets::backend::load_secret("customer-cell:c1");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
  EXPECT_TRUE(secrets::backend::forget("never-saved"));
}

TEST_F(Secrets, RecordIsStoredCompactInFieldOrderAndReadBack) {
  const struct {
    StoredCreds creds;
    const char* stored;
  } cases[] = {
      {{.bearer_token = "tok"}, R"({"bearer_token":"tok"})"},
      {{}, "{}"},
      {{.bearer_token = "b", .client_id = "i", .client_secret = "s"},
       R"({"bearer_token":"b","client_id":"i","client_secret":"s"})"},
      {{.client_secret = "s\"\\\n\xc3\xa9"},
       R"({"client_secret":"s\"\\\n)"
       "\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets::backend::save("acct", c.creds));
    EXPECT_EQ(store.secret(kc::kService, "acct").value_or("<none>"), c.stored);
    auto loaded = secrets::backend::load("acct");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->value_or(StoredCreds{.client_id = "<none>"}), c.creds) << c.stored;
  }
  EXPECT_EQ(store.item_count(), 1u) << "each save replaces the one item of the account";
}

TEST_F(Secrets, RecordReaderAcceptsNullsAndUnknownKeysAndRefusesDuplicatesAndWrongTypes) {
  const struct {
    const char* text;
    std::optional<StoredCreds> expected;  // nullopt: the read fails
    const char* error_part;
  } cases[] = {
      {R"({"bearer_token": null})", StoredCreds{}, ""},
      {R"({"bearer_token":"a","extra":{"x":[1,2]},"client_id":null})", StoredCreds{.bearer_token = "a"}, ""},
      {R"({"bearer_token":"a","bearer_token":"b"})", std::nullopt, "duplicate field `bearer_token`"},
      {R"({"client_id":"a","client_secret":"x","client_id":"b"})", std::nullopt, "duplicate field `client_id`"},
      {R"({"bearer_token":7})", std::nullopt, "bearer_token"},
      {R"(["bearer_token"])", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    store.put(kc::kService, "acct", c.text);
    auto loaded = secrets::backend::load("acct");
    if (c.expected) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      EXPECT_EQ(loaded->value_or(StoredCreds{.client_id = "<none>"}), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
      EXPECT_EQ(loaded.error().find("keychain"), std::string::npos) << "reader errors carry no prefix";
    }
  }
  // A value of the wrong type is still the secret's content: the error names the key, not the value.
  store.put(kc::kService, "acct", R"({"client_secret": 918273645})");
  auto numeric = secrets::backend::load("acct");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), "invalid type for `client_secret`: expected a string or null");
}

TEST_F(Secrets, TextThatIsNotARecordFailsWithoutQuotingItButReadsAsRawSecret) {
  const std::string secret = "not-json-supersecretvalue";
  store.put(kc::kService, "acct", secret);
  auto loaded = secrets::backend::load("acct");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("parse error"), std::string::npos) << loaded.error();
  EXPECT_EQ(loaded.error().find("supersecret"), std::string::npos) << loaded.error();
  EXPECT_EQ(loaded.error().find("not-json"), std::string::npos) << loaded.error();
  auto raw = secrets::backend::load_secret("acct");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->value_or(""), secret);

  ASSERT_TRUE(secrets::backend::save_secret("customer-cell:c1", R"({"k":"v"})"));
  EXPECT_EQ(store.secret(kc::kService, "customer-cell:c1"), R"({"k":"v"})");
  ASSERT_TRUE(secrets::backend::forget("customer-cell:c1"));
  EXPECT_FALSE(store.secret(kc::kService, "customer-cell:c1"));
}

TEST_F(Secrets, StoreFailuresAreNamedByStep) {
  store.put(kc::kService, "acct", R"({"bearer_token":"t"})");
  const struct {
    kc::InMemoryStore::Failures failures;
    const char *load, *save, *forget;
  } cases[] = {
      {{.open = "locked"}, "keychain entry: locked", "keychain entry: locked", "keychain entry: locked"},
      {{.read = "denied"}, "keychain load: denied", nullptr, nullptr},
      {{.set = "full"}, nullptr, "keychain save: full", nullptr},
      {{.remove = "busy"}, nullptr, nullptr, "keychain forget: busy"},
  };
  for (const auto& c : cases) {
    store.set_failures(c.failures);
    auto load = secrets::backend::load("acct");
    auto load_secret = secrets::backend::load_secret("acct");
    auto save = secrets::backend::save("acct", {.bearer_token = "t"});
    auto save_secret = secrets::backend::save_secret("acct", R"({"bearer_token":"t"})");
    auto forget = secrets::backend::forget("missing-account");
    EXPECT_EQ(load ? "" : load.error(), c.load ? c.load : "");
    EXPECT_EQ(load_secret ? "" : load_secret.error(), c.load ? c.load : "");
    EXPECT_EQ(save ? "" : save.error(), c.save ? c.save : "");
    EXPECT_EQ(save_secret ? "" : save_secret.error(), c.save ? c.save : "");
    EXPECT_EQ(forget ? "" : forget.error(), c.forget ? c.forget : "");
  }
}

}  // namespace

namespace {

class PeerText : public test_support::TempHomeTest {};

// A peer that echoes the stored host key or a session gets neither into the message, whatever
// form the stored key has; without a lookup installed only the key is known.
TEST_F(PeerText, WithholdsTheStoredKeyAndTheSessionsTheLookupGives) {
  const std::string key = "not-of-the-coordinators-form-but-stored";
  ASSERT_TRUE(host_config::write_obj({{"api_key", key}}));
  const std::string echo = "bad key " + key + " for session vses_abc\x1B";
  EXPECT_EQ(secrets::peer_text(echo), "bad key [withheld] for session vses_abc\uFFFD");
  {
    const secrets::ScopedSessionTokens tokens([] { return std::vector<std::string>{"vses_abc"}; });
    EXPECT_EQ(secrets::peer_text(echo), "bad key [withheld] for session [withheld]\uFFFD");
  }
}

// A peer knows the key by its private part: withheld alone, under any prefix, and in the message
// about a reply that quotes it, which is never cut.
TEST_F(PeerText, WithholdsTheKeysPrivatePartAloneAndInAnError) {
  const std::string part = "Zr8Lq2Vx6Nc4Bm0Tk9Hw";
  ASSERT_TRUE(host_config::write_obj({{"api_key", "host_r12a1." + part}}));
  EXPECT_EQ(secrets::peer_text("key " + part + ", key HOST_R12A1." + part),
            "key [withheld], key HOST_R12A1.[withheld]");
  const std::string error = std::string(300, 'x') + " invalid type: string \"" + part + "\", expected u64 for `k`";
  EXPECT_EQ(secrets::peer_error(error),
            std::string(300, 'x') + " invalid type: string \"[withheld]\", expected u64 for `k`");
}

// The host service may still hold a key the settings file no longer shows. One in a file the
// program refuses is withheld in every form that keeps its bytes, and in every form once the
// process has seen it stored; one in a refused file set aside is withheld too.
TEST_F(PeerText, WithholdsEveryKeyTheProgramCanStillFind) {
  const std::string part = "Pq3Ws7Ed1Rf5Tg9Yh2Uj";
  const std::string key = "host_r12a1." + part;
  const std::string echo = "echo " + part;
  const auto forms = test_support::refused_settings_forms(fmt::format(R"("api_key": "{}")", key));
  for (const bool seen_before : {false, true}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(form.name + (seen_before ? ", seen before" : ""));
      seam::reset_all();
      std::filesystem::remove_all(host_config::config_path());
      ASSERT_TRUE(host_config::write_obj({{"api_key", key}}));
      if (seen_before) {
        EXPECT_EQ(secrets::peer_text(echo), "echo [withheld]");
      }
      std::filesystem::remove_all(host_config::config_path());
      form.make(host_config::config_path());
      ASSERT_FALSE(host_config::read_settings());
      const bool holds_bytes = form.name != "a folder" && form.name != "empty";
      EXPECT_EQ(secrets::peer_text(echo), seen_before || holds_bytes ? "echo [withheld]" : echo);
    }
  }

  // Set aside, and a new key stored: both are withheld.
  seam::reset_all();
  std::filesystem::remove_all(host_config::config_path());
  forms.front().make(host_config::config_path());
  ASSERT_TRUE(host_config::set_aside_refused_settings());
  ASSERT_TRUE(host_config::write_obj({{"api_key", "host_r12a1.Mn4Bv8Cx2Zl6Kj0Hg3Fd"}}));
  EXPECT_EQ(secrets::peer_text(echo + " Mn4Bv8Cx2Zl6Kj0Hg3Fd"), "echo [withheld] [withheld]");
  // Nothing the process never saw stored is withheld.
  for (const auto& aside : test_support::set_aside_beside(host_config::config_path()))
    std::filesystem::remove_all(aside);
  seam::reset_all();
  EXPECT_EQ(secrets::peer_text(echo), echo);
}

// The host id before the key's "." is public: the page shows it and peers name it. However long it
// is, a message keeps it, alone or before the withheld private part, from every place a key is found.
TEST_F(PeerText, KeepsTheHostIdThatBeginsTheKey) {
  const std::string host_id = "host_7f3a9c2e41b8d6f05a1c";  // 25 characters
  const std::string part = "Lk4Jh8Gf2Ds6Az0Xc3Vb";
  const std::string key = host_id + "." + part;
  const std::string echo = "no Cell for " + host_id + " (key " + key + ")";
  const std::string shown = "no Cell for " + host_id + " (key " + host_id + ".[withheld])";
  ASSERT_TRUE(host_config::write_obj({{"api_key", key}, {"host_id", host_id}}));
  EXPECT_EQ(secrets::peer_text(echo), shown);
  EXPECT_EQ(secrets::peer_error(echo), shown);
  // Refused, then set aside: the key is found in the copy, and still only its private part goes.
  std::filesystem::remove_all(host_config::config_path());
  test_support::refused_settings_forms(fmt::format(R"("api_key": "{}")", key)).front().make(host_config::config_path());
  EXPECT_EQ(secrets::peer_text(echo), shown);
  ASSERT_TRUE(host_config::set_aside_refused_settings());
  seam::reset_all();
  EXPECT_EQ(secrets::peer_text(echo), shown);
}

// A settings file cut inside its key holds a piece of it. A piece whose private part is shorter than
// a run of the withholding is no secret: nothing of it is withheld, from the file, from the copy
// set aside, or after a restart. A longer one is withheld by its runs.
TEST_F(PeerText, APieceOfAKeyInACutFileIsWithheldOnlyOnceItIsARunLong) {
  const std::string key = "host_7f3a9c2e41b8d6f05a1c.Lk4Jh8Gf2Ds6Az0Xc3VbNm5Qw";
  const std::string words = "start: the runner host_7f3a9c2e41b8d6f05a1c failed on Lk4Jh8Gf2Ds6Az0Xc3VbNm5Qw";
  const std::size_t dot = key.find('.');
  const struct {
    std::size_t kept;  // characters of the key in the file
    std::string shown;
  } cases[] = {
      {1, words},
      {dot - 3, words},
      {dot + 1, words},
      {dot + 1 + 15, words},
      {dot + 1 + 16, "start: the runner host_7f3a9c2e41b8d6f05a1c failed on [withheld]c3VbNm5Qw"},
      {key.size(), "start: the runner host_7f3a9c2e41b8d6f05a1c failed on [withheld]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    seam::reset_all();
    for (const auto& aside : test_support::set_aside_beside(host_config::config_path()))
      std::filesystem::remove_all(aside);
    // Cut after `kept` characters of the key, its closing quote lost.
    test_support::write_text(host_config::config_path(), R"({"api_key":")" + key.substr(0, c.kept));
    ASSERT_FALSE(host_config::read_settings());
    EXPECT_EQ(secrets::peer_text(words), c.shown);
    ASSERT_TRUE(host_config::set_aside_refused_settings());
    EXPECT_EQ(secrets::peer_text(words), c.shown);
    seam::reset_all();
    EXPECT_EQ(secrets::peer_text(words), c.shown);
  }
}

}  // namespace
