/*
 * Checks the secret store through kc::open against a live Secret Service, an unreachable one, a
 * locked keyring and an in-memory store. The unreachable and locked cases need a session of their
 * own, so those tests start this same binary again with an environment variable that selects the
 * child branch. The parent then judges the child by its exit code and by a line the child prints.
 * Tests on a real keyring use fresh account names and count items through libsecret directly, so
 * the store is not its own witness.
 */
#include "app/platform/keychain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <random>

#include "app/platform/fake/fake_keychain.h"
#include "common/env.h"
#include "common/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace kc = platform::keychain;

// A fresh account per test, so parallel test processes never share an item.
std::string unique_account(std::string_view what) {
  // The process id separates processes running at the same time, and the random number separates
  // calls within one process and runs that reuse an id.
  std::random_device rd;
  return fmt::format("vh-test-{}:{}-{}", what, ::getpid(), rd());
}

// Items of the service and account as the Secret Service itself lists them.
std::size_t items_for(const std::string& account) {
  // With DONT_MATCH_NAME the search goes by the attributes alone, so an item stored under another
  // schema name is counted too. The entry with a null name ends the attribute list.
  const SecretSchema schema = {"ai.vantorhq.quorlhost.GenericPassword",
                               SECRET_SCHEMA_DONT_MATCH_NAME,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL at most one item comes back and a duplicate would stay hidden. The
  // unlock flag is not given, so locked items are listed without a prompt.
  GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             std::string(kc::kService).c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) {
    // A failed search is recorded as a test failure, so the 0 returned here cannot pass for "no
    // items".
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  const std::size_t n = g_list_length(found);
  // The caller owns both the list and a reference to each item in it. An empty result is a null
  // list, which has length 0 and is fine to free.
  g_list_free_full(found, g_object_unref);
  return n;
}

// These store items in the session's own keyring, which outside scripts/test is the developer's
// login keyring.
class SecretServiceKeychain : public ::testing::Test {
 protected:
  // The check sits in SetUp so that it comes before a test body can store anything.
  void SetUp() override { VH_SKIP_UNLESS_PRIVATE_SESSION(); }
};

TEST_F(SecretServiceKeychain, TellsMissingFromStoredAndReplacesInPlace) {
  const std::string account = unique_account("roundtrip");
  auto entry = kc::open(account);
  ASSERT_TRUE(entry) << entry.error();

  // The result has two layers: the outer one says whether the store could be asked, the inner one
  // whether an item exists. A missing item is therefore a success without a value.
  auto missing = (*entry)->read();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  // Removing what is not there is no error either; the result is false, and true only when an item
  // was deleted.
  auto nothing_removed = (*entry)->remove();
  ASSERT_TRUE(nothing_removed) << nothing_removed.error();
  EXPECT_FALSE(*nothing_removed);

  ASSERT_TRUE((*entry)->set("first secret \xc3\xa9"));
  // The second set must replace the first. If it added an item instead, the count below would be
  // 2.
  ASSERT_TRUE((*entry)->set("second secret"));
  EXPECT_EQ(items_for(account), 1u);

  // A freshly opened entry sees what the first one stored.
  auto again = kc::open(account);
  ASSERT_TRUE(again);
  auto stored = (*again)->read();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->value_or("<none>"), "second secret");

  auto removed = (*again)->remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(items_for(account), 0u);
  // The first entry was opened before another entry removed the item, so this also shows that it
  // does not answer from a remembered secret.
  auto after = (*entry)->read();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST_F(SecretServiceKeychain, AccountsAreSeparateItems) {
  const std::string a = unique_account("a"), b = unique_account("b");
  auto ea = kc::open(a);
  auto eb = kc::open(b);
  ASSERT_TRUE(ea && eb);
  ASSERT_TRUE((*ea)->set("alpha"));
  ASSERT_TRUE((*eb)->set("beta"));
  EXPECT_EQ((*ea)->read()->value_or(""), "alpha");
  EXPECT_EQ((*eb)->read()->value_or(""), "beta");
  // Removing one account must leave the other readable, which fails if the removal matches on the
  // service alone.
  ASSERT_TRUE((*ea)->remove());
  EXPECT_EQ((*eb)->read()->value_or(""), "beta");
  // Tidies up as well: an item left here would stay in the keyring after the test.
  ASSERT_TRUE((*eb)->remove());
}

// Without a reachable Secret Service the store fails with its own error and keeps nothing
// elsewhere. The bus connection is cached per process, so the check runs in a child process.
TEST(SecretServiceWithoutBus, FailsWithTheStoreErrorAndWritesNoFile) {
  // The child branch must return before the code below, or the child would start a child of its
  // own.
  if (env::var("VH_KEYCHAIN_CHILD")) {
    auto entry = kc::open("vh-test-no-bus");
    ASSERT_FALSE(entry);
    EXPECT_FALSE(entry.error().empty());
    std::printf("store error: %s\n", entry.error().c_str());
    return;
  }
  test_support::TempDir dir;
  process::Options options;
  // The bus address names a socket that does not exist. The home and data folders lie in the same
  // temp folder, so a file written as a fallback would turn up in the emptiness check at the end.
  options.env_set = {{"VH_KEYCHAIN_CHILD", "1"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                     {"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()}};
  options.env_unset = {"DISPLAY"};
  options.time_limit = std::chrono::seconds(60);
  auto out = process::run({"/proc/self/exe", "--gtest_filter=SecretServiceWithoutBus.*"}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  // The printed line proves that the child branch ran, since a test run whose filter matches
  // nothing can also exit with 0.
  EXPECT_NE(out->out.find("store error: "), std::string::npos) << out->out;
  // Nothing was written in place of the store.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the store must not fall back to files";
}

// A locked item whose unlock prompt cannot be answered is neither "missing" when read nor
// "forgotten" when deleted. Locking needs a keyring of its own, so the check runs in a child on a
// private bus with its own keyring; no display, so the unlock prompt fails at once.
TEST(SecretServiceLocked, ALockedItemIsAFailureNotMissing) {
  if (env::var("VH_KEYCHAIN_LOCKED_CHILD")) {
    const std::string account = unique_account("locked");
    auto entry = kc::open(account);
    ASSERT_TRUE(entry) << entry.error();
    // Stored while the keyring is still unlocked, so that there is an item to find locked
    // afterwards.
    ASSERT_TRUE((*entry)->set("kept secret"));

    GError* error = nullptr;
    // The collections have to be loaded here, as secret_service_get_collections returns null when
    // they are not.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    // Freed before the error is asserted, because a failing assertion leaves the function at once.
    g_list_free_full(collections, g_object_unref);
    ASSERT_EQ(error, nullptr) << error->message;

    auto read = (*entry)->read();
    ASSERT_FALSE(read) << "read as " << read->value_or("<missing>");
    EXPECT_EQ(read.error(), "the keychain item is locked");
    auto removed = (*entry)->remove();
    ASSERT_FALSE(removed) << "reported as " << *removed;
    EXPECT_EQ(removed.error(), "the keychain item is locked");
    // The item is still listed while locked, so a count of 1 shows that the refused removal
    // deleted nothing.
    EXPECT_EQ(items_for(account), 1u);
    g_object_unref(service);
    std::printf("locked item checked\n");
    return;
  }
  test_support::TempDir dir;
  for (const char* sub : {"run", "data", "home"}) std::filesystem::create_directories(dir.path() / sub);
  // A runtime folder is meant to be open to its owner alone.
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  // Starts the keyring daemon in the background with a password from the pipe, then asks the bus
  // up to 100 times, 0.1 s apart, whether the service has its name, so for about 10 s. The exit
  // status is saved before the daemon is killed; otherwise the script would return the status of
  // kill instead of the test's.
  const std::string script =
      "printf %s vh-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
      "keyring=$!\n"
      "for i in $(seq 1 100); do\n"
      "  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
      "-m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
      "  sleep 0.1\n"
      "done\n"
      "\"$1\" --gtest_filter=SecretServiceLocked.*\n"
      "status=$?\n"
      "kill $keyring\n"
      "exit $status\n";
  process::Options options;
  options.env_set = {{"VH_KEYCHAIN_LOCKED_CHILD", "1"},
                     {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"HOME", (dir.path() / "home").string()}};
  // The inherited bus address is dropped, and dbus-run-session gives the script the address of its
  // private bus.
  options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  options.time_limit = std::chrono::seconds(120);
  // Resolved here because /proc/self/exe names whichever process looks it up, which within the
  // script would be the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The word after the script becomes $0, so the path of this binary arrives as $1.
  auto out = process::run({"dbus-run-session", "--", "/bin/sh", "-c", script, "sh", self}, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  EXPECT_NE(out->out.find("locked item checked"), std::string::npos) << out->out << out->err;
}

TEST(InMemoryKeychain, FailuresAreInjectedPerOperation) {
  kc::InMemoryStore store;
  kc::ScopedStore scoped(store);
  auto entry = kc::open("acct");
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->set("s"));
  EXPECT_EQ(store.secret(kc::kService, "acct"), "s");

  // Only the operations named here fail, so the set below still succeeds. The messages come back
  // unchanged as the errors of the calls.
  store.set_failures({.read = "read broke", .remove = "remove broke"});
  EXPECT_EQ((*entry)->read().error(), "read broke");
  EXPECT_EQ((*entry)->remove().error(), "remove broke");
  EXPECT_TRUE((*entry)->set("t"));
  store.set_failures({.open = "no store"});
  EXPECT_EQ(kc::open("acct").error(), "no store");
}

}  // namespace
