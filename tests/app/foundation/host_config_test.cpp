/*
 * Runs the host settings code against real files in a temporary home folder. A typical test plants
 * raw text at host_daemon.json, calls a reader or writer, then compares the answer, the exact
 * bytes on disk, the permission bits and the temporary files left behind. The central distinction
 * is between a missing file, which reads as nothing stored, and a damaged one, which checked
 * readers and writers refuse until it is set aside under a new name. The last tests run threads to
 * show that a write replaces the file in one step and that the writer lock must span read, change
 * and write.
 */
#include "app/foundation/host_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/build_constants.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_text;
using test_support::write_text;

// settings() builds the path by hand, so config_path() can be checked against it. store() goes
// around the writers and can therefore plant content they would not produce; it relies on
// write_text() creating the folder, since the data folder does not exist when a test starts.
class HostConfigTest : public test_support::TempHomeTest {
 protected:
  fs::path settings() const { return data_dir() / "host_daemon.json"; }
  void store(std::string_view text) { write_text(settings(), text); }
  host_config::Obj stored() const { return host_config::read_obj_at(settings()); }
  // Temporary files the writer left in the data folder.
  int leftovers() const {
    // Each comparison adds 0 or 1. The iterator throws when the folder is missing, so call this
    // only once the data folder exists.
    int n = 0;
    for (const auto& e : fs::directory_iterator(data_dir())) n += e.path().extension() == ".tmp";
    return n;
  }
};

TEST_F(HostConfigTest, WithoutSettingsFileReadersAnswerNoneAndWritersCreateIt) {
  EXPECT_EQ(host_config::config_path(), settings());
  // These four calls come before the first write on purpose: once the folder exists, the check
  // that they created nothing would mean nothing.
  EXPECT_FALSE(host_config::current_host_id());
  EXPECT_FALSE(host_config::current_host_key());
  ASSERT_TRUE(host_config::clear_enrollment());
  // With no address stored the answer is a successful false, not an error, so a caller can tell
  // "nothing to replace" from "could not look".
  EXPECT_EQ(host_config::migrate_coordinator_url("https://a.example", "https://b.example"), false);
  EXPECT_FALSE(fs::exists(data_dir()));

  ASSERT_TRUE(host_config::write_enrollment("https://c.example", "h-1", "vhk1_a.b"));
  // The comparison is byte for byte: sorted keys, two spaces of indent and no newline at the end.
  // The profile and backend were not passed in; the writer fills them in when the file lacks them.
  EXPECT_EQ(read_text(settings()),
            "{\n"
            "  \"api_key\": \"vhk1_a.b\",\n"
            "  \"coordinator_url\": \"https://c.example\",\n"
            "  \"host_id\": \"h-1\",\n"
            "  \"host_profile\": \"personal\",\n"
            "  \"vm_backend\": \"lume\"\n"
            "}");
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(settings()), 0600u);
  EXPECT_EQ(host_config::current_host_id(), "h-1");
}

TEST_F(HostConfigTest, EnrollmentKeepsEveryOtherKeyAndExistingBackendAndProfile) {
  fs::create_directories(data_dir());
  // The folder starts open to everybody, so 0700 afterwards can only come from the write itself.
  fs::permissions(data_dir(), fs::perms::all);
  // The wrongly typed values behave differently: vm_backend 7 is kept because the key is present,
  // while host_id 5 is replaced because enrollment owns that key. Numbers are parsed and printed
  // again, so 2.50 comes back as 2.5 and 1e2 as 100.0.
  store(R"({"zeta": {"b": 1, "a": [2.50, 1e2, {}]}, "vm_backend": 7, "host_profile": "dedicated",
            "host_id": 5, "remote_view_enabled": true, "empty": []})");
  ASSERT_TRUE(host_config::write_enrollment("https://c.example", "h-2", "k"));
  EXPECT_EQ(mode_of(data_dir()), 0700u) << "the folder mode is set on every write";
  EXPECT_EQ(read_text(settings()),
            "{\n"
            "  \"api_key\": \"k\",\n"
            "  \"coordinator_url\": \"https://c.example\",\n"
            "  \"empty\": [],\n"
            "  \"host_id\": \"h-2\",\n"
            "  \"host_profile\": \"dedicated\",\n"
            "  \"remote_view_enabled\": true,\n"
            "  \"vm_backend\": 7,\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      2.5,\n"
            "      100.0,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");

  ASSERT_TRUE(host_config::clear_enrollment());
  // Clearing blanks the id and key to empty strings instead of removing them, and leaves the
  // address and foreign keys in place. The id reader treats the empty string as no id.
  const auto obj = stored();
  EXPECT_EQ(obj["host_id"], "");
  EXPECT_EQ(obj["api_key"], "");
  EXPECT_EQ(obj["coordinator_url"], "https://c.example");
  EXPECT_EQ(obj["zeta"]["b"], 1);
  EXPECT_FALSE(host_config::current_host_id());
}

TEST_F(HostConfigTest, EmptyObjectIsWrittenAsTwoCharacters) {
  ASSERT_TRUE(host_config::write_obj(host_config::Obj::object()));
  EXPECT_EQ(read_text(settings()), "{}");
}

TEST_F(HostConfigTest, DamagedFilesReadAsEmptyObject) {
  const struct {
    const char* name;
    std::string content;
    bool object;
  } cases[] = {
      {"object", R"({"host_id": "x"})", true},
      {"not json", "{host_id: x}", false},
      {"array", R"(["host_id"])", false},
      {"null", "null", false},
      {"empty", "", false},
      {"not utf-8", "{\"host_id\": \"\xFF\"}", false},
      {"truncated", R"({"host_id": "x")", false},
  };
  // Both checks are needed. A JSON null also has size 0, so only is_object() proves that the
  // reader swapped it for an empty object, and the array has size 1, so only the size check
  // catches it being passed through.
  for (const auto& c : cases) {
    store(c.content);
    EXPECT_EQ(stored().size(), c.object ? 1u : 0u) << c.name;
    EXPECT_TRUE(stored().is_object()) << c.name;
  }
  EXPECT_TRUE(host_config::read_obj_at(data_dir() / "missing.json").empty());
}

// Readers and writers word a refused file alike: they name it, say why, and name the repair. A
// writer leaves it as it was, since it could not see the settings (the host key among them) that a
// rewrite would replace.
TEST_F(HostConfigTest, ReadersAndWritersRefuseADamagedSettingsFileInOneWordingAndLeaveItAlone) {
  const std::string id = R"("api_key":"vhk1_live.key","host_id":"h-1")";
  // Each form carries a name, a make function that builds the refused item at a given path, and
  // the fault text expected in the error. The link and the oversized file are added here to the
  // shared ones.
  auto forms = test_support::refused_settings_forms(id);
  // The link's target is a valid settings file, so a refusal can only be about the link and not
  // about what it leads to.
  write_text(data_dir() / "elsewhere.json", R"({"host_id": "h-1"})");
  forms.push_back({"a link", [&](const fs::path& at) { fs::create_symlink(data_dir() / "elsewhere.json", at); },
                   "cannot be read: a symbolic link (not followed)"});
  // Sparse: it costs no disk, and reading it would cost a gigabyte of memory.
  forms.push_back({"1 GiB",
                   [](const fs::path& at) {
                     // The file is created empty and then stretched to 2^30 bytes, 256 times the
                     // cap of 4194304 named in the message.
                     write_text(at, "");
                     fs::resize_file(at, std::uintmax_t{1} << 30);
                   },
                   "cannot be read: too large: more than 4194304 bytes"});
  // The callers return results of different types. This drops the value and keeps the error, so
  // that one table can hold them.
  const auto status_of = [](auto r) -> Status { return r ? Status{} : std::unexpected(r.error()); };
  const struct {
    const char* name;
    std::function<Status()> call;
  } callers[] = {
      {"read_settings", [&] { return status_of(host_config::read_settings()); }},
      {"read_host_id", [&] { return status_of(host_config::read_host_id()); }},
      {"read_host_key", [&] { return status_of(host_config::read_host_key()); }},
      {"read_controls", [&] { return status_of(host_config::read_controls()); }},
      {"write_enrollment", [] { return host_config::write_enrollment("https://d", "h-2", "vhk1_b.c"); }},
      {"check_settings_update", [] { return host_config::check_settings_update(); }},
      {"store_new_enrollment", [] { return host_config::store_new_enrollment("https://d", "h-2", "vhk1_b.c"); }},
      {"clear_enrollment", [] { return host_config::clear_enrollment(); }},
      {"migrate_coordinator_url", [&] { return status_of(host_config::migrate_coordinator_url("https://c", "d")); }},
      {"write_controls", [&] { return status_of(host_config::write_controls({})); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // The previous form may have left a folder or a link here, so the path is cleared before the
    // next one is built.
    fs::remove_all(settings());
    form.make(settings());
    // Taken once per form and compared after each caller, so the first caller that alters the item
    // is the one named in the failure.
    const std::string before = test_support::snapshot(settings());
    for (const auto& c : callers) {
      const auto r = c.call();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(test_support::is_settings_refusal(r.error(), settings(), form.fault)) << c.name;
      EXPECT_EQ(test_support::snapshot(settings()), before) << c.name;
    }
    // The readers that never fail still answer nothing stored.
    EXPECT_EQ(host_config::current_host_id(), std::nullopt);
    // The expected value is built from an empty object plus the company settings, because the
    // company overlay still applies when the file cannot be used.
    EXPECT_EQ(host_config::controls(), host_config::controls_with(host_config::Obj::object(), managed::load()));
    EXPECT_FALSE(fs::exists(host_config::network_marker_path()));
  }
}

// The checked readers tell a missing file (nothing stored) from one they refuse.
TEST_F(HostConfigTest, CheckedReadersReadAMissingFileAndOneAtTheCap) {
  const std::string id = R"("host_id":"h-1")";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"no file", [] {}},
      {"no folder for one", [&] { fs::remove_all(data_dir()); }},
      {"at the cap", [&] { store(test_support::object_of_size(id, files::kRecordLimit)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is recreated each round because the case "no folder for one" deletes it. The
    // settings file is then removed, so that each case starts from the same state.
    fs::create_directories(data_dir());
    fs::remove_all(settings());
    c.make();
    const auto obj = host_config::read_settings();
    const auto host_id = host_config::read_host_id();
    ASSERT_TRUE(obj) << obj.error();
    ASSERT_TRUE(host_id) << host_id.error();
    // The first two cases give an empty object and no id. The third is a file of exactly
    // kRecordLimit bytes, which must still be read: the limit itself is allowed.
    EXPECT_EQ(*host_id, obj->empty() ? std::nullopt : std::optional<std::string>("h-1"));
    EXPECT_TRUE(host_config::read_controls());
    // An error would turn into home(), which is not nullopt, so this one comparison proves both
    // that the call succeeded and that it moved nothing.
    EXPECT_EQ(host_config::set_aside_refused_settings().value_or(home()), std::nullopt) << "nothing to set aside";
  }
  EXPECT_EQ(test_support::set_aside_beside(settings()), std::vector<fs::path>{});
}

// The way back from a refused file: it goes aside whole, under a name of its own that replaces
// nothing, private, and logged; the settings then read as none, and a writer starts afresh.
TEST_F(HostConfigTest, ARefusedSettingsFileIsSetAsideWholeUnderANewPrivateName) {
  // The new name contains the time down to the microsecond. A fixed clock makes it predictable,
  // which lets the test occupy that name in advance.
  clocks::FakeClock clock;
  const clocks::ScopedClock scoped_clock(clock);
  const std::string first_name = "host_daemon.json.refused-20270115T080000.000000Z";
  const std::string id = R"("api_key":"vhk1_live.key","host_id":"h-1")";
  auto forms = test_support::refused_settings_forms(id);
  // Kept in the home folder because each round deletes the whole data folder.
  write_text(home() / "elsewhere.json", R"({"host_id": "h-1"})");
  forms.push_back({"a link", [&](const fs::path& at) { fs::create_symlink(home() / "elsewhere.json", at); },
                   "cannot be read: a symbolic link (not followed)"});
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    form.make(settings());
    // A link already at the new name leads out of the data folder: it is neither followed nor
    // replaced, and neither is what an earlier set-aside left.
    fs::create_symlink(home() / "elsewhere.json", data_dir() / first_name);
    // With the link on the plain name and this file on "-1", the first free name is the one ending
    // in "-2", as expected below.
    write_text(data_dir() / (first_name + "-1"), "earlier");
    // Readable by others as it was: it may hold the host key, so it is kept private.
    if (!fs::is_symlink(settings())) {
      // Links are skipped because fs::permissions follows them and would change the target
      // instead.
      fs::permissions(settings(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string before = test_support::snapshot(settings());

    testing::internal::CaptureStderr();
    const auto aside = host_config::set_aside_refused_settings();
    // The capture is ended before the first assertion, so a failing one cannot leave stderr
    // redirected for later tests.
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(aside) << aside.error();
    // Two layers are checked: the outer result says whether the step worked, the inner optional
    // whether there was anything to move.
    ASSERT_TRUE(*aside);
    EXPECT_EQ(**aside, data_dir() / (first_name + "-2"));
    EXPECT_EQ(test_support::snapshot(**aside), before);
    EXPECT_FALSE(test_support::present(settings()));
    // The snapshot still describes a link with its old target, and the next line shows that the
    // target's content was not written through it.
    EXPECT_EQ(test_support::snapshot(data_dir() / first_name), "link to " + (home() / "elsewhere.json").string());
    EXPECT_EQ(read_text(home() / "elsewhere.json"), R"({"host_id": "h-1"})");
    EXPECT_EQ(read_text(data_dir() / (first_name + "-1")), "earlier");
    if (!fs::is_symlink(**aside)) {
      // The 0744 set above is narrowed to the owner. A folder keeps the execute bit, without which
      // its owner could not enter it.
      EXPECT_EQ(mode_of(**aside), fs::is_directory(**aside) ? 0700u : 0600u);
    }
    EXPECT_TRUE(logged.starts_with(test_support::settings_fault(settings(), form.fault))) << logged;
    EXPECT_TRUE(logged.ends_with("; set aside unchanged as " + (**aside).string() + "\n")) << logged;

    // Nothing is stored now: the readers say so, and a writer starts from nothing.
    EXPECT_EQ(host_config::read_host_id().value_or("refused"), std::nullopt);
    EXPECT_EQ(host_config::set_aside_refused_settings().value_or(home()), std::nullopt);
    ASSERT_TRUE(host_config::write_enrollment("https://c", "h-2", "vhk1_b.c"));
    EXPECT_EQ(host_config::current_host_id(), "h-2");
    EXPECT_EQ(test_support::snapshot(**aside), before) << "a new file leaves the one set aside alone";
  }
}

// A repair may end between moving the refused file and its answer (a quit, a crash): each item set
// aside is noted before the move, and named, oldest first, until the page says it showed it. What
// is no longer there, and what the record names that this step never makes, is named nowhere.
TEST_F(HostConfigTest, ASetAsideItemIsNamedUntilItIsShown) {
  // Plants a truncated object and sets it aside. A failure gives an empty path, which the callers
  // check, since an assertion cannot return from a lambda that has a result.
  const auto set_aside = [&] {
    store("{\"host_id\":");
    auto aside = host_config::set_aside_refused_settings();
    return aside && *aside ? **aside : fs::path();
  };
  using Paths = std::vector<fs::path>;
  // With no record on disk the list is empty, and acknowledging an unknown name succeeds without
  // creating the record.
  EXPECT_EQ(host_config::unshown_set_asides(), Paths{});
  EXPECT_TRUE(host_config::set_aside_shown("nothing noted"));
  EXPECT_FALSE(test_support::present(host_config::set_aside_record_path()));

  testing::internal::CaptureStderr();
  const fs::path first = set_aside();
  const fs::path second = set_aside();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(host_config::unshown_set_asides(), (Paths{first, second}));
  EXPECT_EQ(mode_of(host_config::set_aside_record_path()), 0600u) << "it names where a host key may be";

  ASSERT_TRUE(host_config::set_aside_shown(first.string()));
  EXPECT_EQ(host_config::unshown_set_asides(), Paths{second});
  // Acknowledging is idempotent, and a path that was never noted is accepted without touching the
  // entry that remains.
  ASSERT_TRUE(host_config::set_aside_shown(first.string())) << "shown twice";
  ASSERT_TRUE(host_config::set_aside_shown((home() / "elsewhere").string()));
  EXPECT_EQ(host_config::unshown_set_asides(), Paths{second});

  // The record still lists this item, but the list leaves out names whose file is gone.
  fs::remove(second);
  EXPECT_EQ(host_config::unshown_set_asides(), Paths{}) << "removed by hand";

  // A record this program did not write names only items of its own making, beside the settings.
  for (const char* record : {"not json", R"({"unshown":"host_daemon.json.refused-x"})",
                             R"({"unshown":["../host_daemon.json.refused-x","/etc/passwd","host_daemon.json",)"
                             R"("host_daemon.json.refused-x/..","host_daemon.json.refused-",7]})"}) {
    SCOPED_TRACE(record);
    write_text(host_config::set_aside_record_path(), record);
    // The folder really exists, so an entry pointing at it or through it is dropped because of its
    // form and not because nothing is there.
    fs::create_directories(data_dir() / "host_daemon.json.refused-x");
    EXPECT_EQ(host_config::unshown_set_asides(), Paths{});
  }
  testing::internal::CaptureStderr();
  const fs::path third = set_aside();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(host_config::unshown_set_asides(), Paths{third}) << "the next set-aside writes the record afresh";
  ASSERT_TRUE(host_config::set_aside_shown(third.string()));
  // Acknowledging the last item removes the record file instead of leaving an empty list behind.
  EXPECT_FALSE(test_support::present(host_config::set_aside_record_path())) << "nothing left to name";
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(HostConfigTest, ARefusedFileIsNotSetAsideThroughADataFolderLink) {
  const fs::path real = home() / "real-data";
  fs::create_directories(real);
  // Here the data folder itself is the link. Reading still passes through it, which is why the
  // error can say "not a JSON object", but the move refuses a folder that is a link.
  fs::create_directory_symlink(real, data_dir());
  write_text(real / "host_daemon.json", "[]");
  const auto aside = host_config::set_aside_refused_settings();
  ASSERT_FALSE(aside);
  // One message carries both facts: why the file was refused, and why moving it aside failed.
  EXPECT_EQ(aside.error(),
            "the host settings file " + settings().string() +
                " is damaged: not a JSON object; setting it aside failed: " + files::error_text(ENOTDIR));
  EXPECT_EQ(read_text(real / "host_daemon.json"), "[]");
}

// Spaces around an id are neither trimmed nor refused. An empty string, a number, a null and a
// missing key all count as no id.
TEST_F(HostConfigTest, HostIdIsANonEmptyStringReturnedAsStored) {
  const struct {
    const char* stored;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"host_id": "h-1"})", "h-1"},       {R"({"host_id": "  h-1 "})", "  h-1 "},
      {R"({"host_id": ""})", std::nullopt},   {R"({"host_id": 12})", std::nullopt},
      {R"({"host_id": null})", std::nullopt}, {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_EQ(host_config::current_host_id(), c.id) << c.stored;
  }
}

TEST_F(HostConfigTest, HostKeyMustCarryThePrefixAndADot) {
  // The override makes the table independent of the built-in prefix. "abcde" alone and "abcdexyz"
  // fail for lack of a dot, while "abcde.xy" shows that the dot may follow the prefix directly.
  // "abcd.e" and "abcdxe.y" have a dot but break the prefix.
  build_constants::Override prefix({.host_key_prefix = "abcde"});
  const struct {
    const char* stored;
    bool accepted;
  } cases[] = {
      {R"({"api_key": "abcde"})", false},    {R"({"api_key": "abcdex.y"})", true}, {R"({"api_key": "abcde.xy"})", true},
      {R"({"api_key": "abcdxe.y"})", false}, {R"({"api_key": "abcd.e"})", false},  {R"({"api_key": "zbcde.y"})", false},
      {R"({"api_key": "abcdexyz"})", false}, {R"({"api_key": 12.5})", false},      {R"({"api_key": ""})", false},
      {R"({"other": "abcdex.y"})", false},
  };
  for (const auto& c : cases) {
    store(c.stored);
    const auto key = host_config::current_host_key();
    EXPECT_EQ(key.has_value(), c.accepted) << c.stored;
    if (key) {
      EXPECT_EQ(*key, stored()["api_key"].get<std::string>());
    }
  }
}

TEST_F(HostConfigTest, MigrationReplacesOnlyTheOldAddress) {
  const struct {
    const char* stored;
    const char* old_base;
    bool replaced;
  } cases[] = {
      {R"({"coordinator_url": "  https://old.example//  "})", "https://old.example/", true},
      {R"({"coordinator_url": "https://old.example"})", "https://old.example", true},
      {R"({"coordinator_url": "https://old.example/"})", "https://old.example///", true},
      {R"({"coordinator_url": "https://OLD.example"})", "https://old.example", false},
      {R"({"coordinator_url": "https://other.example"})", "https://old.example", false},
      {R"({"coordinator_url": "https://old.example"})", " https://old.example", false},
      {R"({"coordinator_url": 5})", "https://old.example", false},
      {R"({"host_id": "h"})", "https://old.example", false},
  };
  for (const auto& c : cases) {
    store(c.stored);
    const std::string before = read_text(settings());
    // The new address ends in a slash and a space to show that it is stored exactly as given,
    // without the trimming used for the comparison.
    const auto answer = host_config::migrate_coordinator_url(c.old_base, "https://new.example/ ");
    ASSERT_TRUE(answer) << c.stored;
    EXPECT_EQ(*answer, c.replaced) << c.stored;
    if (c.replaced) {
      EXPECT_EQ(stored()["coordinator_url"], "https://new.example/ ") << c.stored;
    } else {
      // The planted text is on one line, while the writer indents, so even a rewrite with equal
      // values would change these bytes.
      EXPECT_EQ(read_text(settings()), before) << "nothing written for " << c.stored;
    }
  }
}

// 2^50 is 1125899906842624: "cap" is exactly that, "big" is one more and "huge" is 2^64 - 1, and
// all three answer 2^50. The float 2.0 gives 0, not 2, because the stored type decides and not the
// value.
TEST(HostConfigReadU64, TakesOnlyNonNegativeIntegersCappedAt2Pow50) {
  const auto obj = nlohmann::json::parse(R"({"neg": -5, "float": 2.0, "text": "7", "seven": 7,
      "big": 1125899906842625, "huge": 18446744073709551615, "cap": 1125899906842624, "null": null})");
  const struct {
    const char* key;
    std::uint64_t value;
  } cases[] = {{"neg", 0},           {"float", 0},        {"text", 0}, {"seven", 7},  {"big", 1ull << 50},
               {"huge", 1ull << 50}, {"cap", 1ull << 50}, {"null", 0}, {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(host_config::read_u64(obj, c.key), c.value) << c.key;
}

TEST(HostConfigHome, WithoutHomeThePathIsRelativeAndNoStateExists) {
  test_support::TempDir dir;
  {
    // The inner scope ends this override before the next one begins, so the two never overlap.
    env::ScopedHome unset(std::nullopt);
    EXPECT_EQ(host_config::config_path(), fs::path(".quorl") / "host_daemon.json");
    EXPECT_FALSE(host_state_exists());
  }
  env::ScopedHome home(dir.path());
  EXPECT_FALSE(host_state_exists());
  // The folder alone counts as state; no settings file is needed.
  fs::create_directories(dir.path() / ".quorl");
  EXPECT_TRUE(host_state_exists());
}

TEST_F(HostConfigTest, LeftoverTemporaryFileDoesNotBlockTheNextWrite) {
  // A half-written leftover that bears this process's own id. Two writes follow and each must
  // clean up after itself, but neither removes this file, so the final count is 1.
  write_text(data_dir() / (".host_daemon.json." + std::to_string(::getpid()) + ".0.tmp"), "{\"half");
  ASSERT_TRUE(host_config::write_obj({{"a", 1}}));
  ASSERT_TRUE(host_config::write_obj({{"a", 2}}));
  EXPECT_EQ(stored()["a"], 2);
  EXPECT_EQ(leftovers(), 1) << "only the old leftover remains";
}

TEST_F(HostConfigTest, FailedWritesLeaveTargetAndNoTemporaryFile) {
  store(R"({"api_key": "vhk1_secret.key"})");
  const std::string before = read_text(settings());

  // A target that is a non-empty folder cannot be replaced by a rename.
  const auto folder_target = data_dir() / "taken";
  // write_text() creates the folder on the way, and the file inside keeps it from being empty.
  write_text(folder_target / "inside", "x");
  auto commit = host_config::write_json_atomic(folder_target, {{"api_key", "vhk1_x.y"}});
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().starts_with("commit host config: ")) << commit.error();

  // The temporary name is longer than the target's, so a long target name cannot be staged.
  auto stage = host_config::write_json_atomic(data_dir() / std::string(250, 'n'), {{"a", 1}});
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error(), "stage host config: File name too long");

  // A file-size limit makes the write itself fail after the temporary file was created.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, which is what allows the old value to be
  // restored afterwards.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The key alone is 107 characters, far over the 16 bytes allowed. Limit and signal handling
  // belong to the whole process, so both are restored before the first assertion, which may itself
  // need to write a log.
  auto write = host_config::write_obj({{"api_key", "vhk1_" + std::string(100, 'k') + ".z"}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "write host config: File too large");

  EXPECT_EQ(read_text(settings()), before);
  EXPECT_EQ(leftovers(), 0) << "a temporary file holding the host key was left behind";
}

TEST_F(HostConfigTest, FolderAndParentFailuresNameTheDataFolder) {
  write_text(home() / "blocker", "a file where a folder should be");
  // The parent path runs through a plain file, so creating the folder fails. The message names
  // ~/.quorl whatever path was given.
  auto mkdir = host_config::write_json_atomic(home() / "blocker" / "sub" / "host_daemon.json", {});
  ASSERT_FALSE(mkdir);
  EXPECT_TRUE(mkdir.error().starts_with("mkdir ~/.quorl: ")) << mkdir.error();

  // std::filesystem gives "/" as its own parent, so testing for an empty parent would catch only
  // the second path.
  for (const auto& p : {fs::path("/"), fs::path()}) {
    auto none = host_config::write_json_atomic(p, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "host config has no parent directory");
  }
}

TEST_F(HostConfigTest, PlainAtomicWriteGoesThroughAProcessSibling) {
  const std::string pid = std::to_string(::getpid());
  fs::create_directories(data_dir());
  const struct {
    const char* name;
    // The sibling's name replaces the last extension and adds the process id: "a.b.json" becomes
    // "a.b.next-" plus the id, and "record", which has no extension, just gains the suffix.
    const char* sibling;
  } cases[] = {{"agent.plist", "agent.next-"}, {"record", "record.next-"}, {"a.b.json", "a.b.next-"}};
  for (const auto& c : cases) {
    const auto target = data_dir() / c.name;
    const auto sibling = data_dir() / (c.sibling + pid);
    // The leftover is longer than "new", so a write that did not truncate it would leave its tail
    // in the target.
    write_text(sibling, "an older, longer leftover of this process");
    ASSERT_TRUE(files::write_atomic(target, "new", files::AtomicOptions::plain())) << c.name;
    EXPECT_EQ(read_text(target), "new") << c.name;
    EXPECT_FALSE(fs::exists(sibling)) << c.name;

    // A target that cannot be replaced keeps the sibling with the whole content.
    fs::remove(target);
    // Turns the target into a folder with content, which a rename cannot replace. Unlike the
    // settings writer, the plain form then keeps its staged file.
    write_text(target / "inside", "");
    const auto failed = files::write_atomic(target, "kept", files::AtomicOptions::plain());
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(read_text(sibling), "kept") << c.name;
    fs::remove_all(target);
    fs::remove(sibling);
  }
  const auto missing = files::write_atomic(data_dir() / "absent" / "x.plist", "x", files::AtomicOptions::plain());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory) << "no folder is created";
}

TEST_F(HostConfigTest, ReaderNeverSeesAHalfWrittenFile) {
  host_config::Obj big;
  // The values alone come to 80000 bytes, so that a write made in place would give the reader a
  // chance to catch it half done.
  for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(40, 'v');
  ASSERT_TRUE(host_config::write_obj(big));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const auto text = read_text(settings());
      auto parsed = json_text::parse(text);
      if (!parsed || parsed->size() != 2000) ++bad;
    }
  });
  for (int round = 0; round < 50; ++round) {
    // Replaces a value instead of adding a key, so the count of 2000 stays right for the reader in
    // every round.
    big["key0"] = round;
    ASSERT_TRUE(host_config::write_obj(big));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(HostConfigTest, OverlappingWritersInThisProcessLoseNoChange) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // The lock must cover reading, changing and writing. If it covered only the write, two
        // threads could read the same object, and the later write would drop the other's key.
        auto lock = host_config::writer_lock();
        auto obj = host_config::read_obj_at(host_config::config_path());
        obj["writer" + std::to_string(t)] = i;
        ASSERT_TRUE(host_config::write_obj(obj));
      }
    });
  }
  writers.emplace_back([] {
    // This thread takes no lock of its own, so the result depends on write_enrollment() keeping
    // its own read and write together.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(host_config::write_enrollment("https://c", "h" + std::to_string(i), "k"));
  });
  for (auto& w : writers) w.join();
  const auto obj = stored();
  // Each thread owns one key and counts from 0 to 9, so a 9 in all eight keys means that no last
  // write was lost.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(obj["writer" + std::to_string(t)], 9) << t;
  EXPECT_EQ(obj["host_id"], "h9");
}

}  // namespace
