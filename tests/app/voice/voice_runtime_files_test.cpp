// The voice runtime's private files, its manifest check and its service configuration.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/voice/voice_runtime.h"
#include "common/clock.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/round_trip.h"

namespace {

using namespace voice_test;
namespace vr = voice_runtime;

using VoiceFiles = VoiceTest;

// The exact text pins the key order and the compact form without spaces. The generation is 2^64 -
// 1, which only an unsigned 64-bit reader can hold, while the customer id is negative and so needs
// a signed one.
TEST(VoiceInstallation, WritesItsNineKeysInOrderAndReadsThemBack) {
  const vr::Installation record{.owner = "vantor-host",
                                .cell_id = "cell_1",
                                .customer_id = -5,
                                .generation = 18446744073709551615ull,
                                .runtime = "voice",
                                .release = "2026.2",
                                .enabled = true,
                                .update_automatically = false,
                                .revision = "r1"};
  const auto text = vr::to_text(record);
  EXPECT_EQ(text,
            R"({"owner":"vantor-host","cell_id":"cell_1","customer_id":-5,"generation":18446744073709551615,)"
            R"("runtime":"voice","release":"2026.2","enabled":true,"update_automatically":false,"revision":"r1"})");
  EXPECT_EQ(vr::parse_installation(text), record);
}

TEST(VoiceInstallation, ReadsEveryKeyWithItsTypeAndRange) {
  // Generation stands first so that `rest.find(',')` is the comma right after it. The cases below
  // cut there: a substr from one past the comma drops generation altogether, and a substr from the
  // comma itself lets another generation value be put in front.
  const std::string rest =
      R"("generation":0,"runtime":"voice","release":"2026.2","enabled":true,"update_automatically":false,"revision":"r1")";
  auto with_customer = [&](std::string_view customer) {
    // The doubled braces are fmt's escapes for literal ones. The customer text goes in raw, so a
    // case can supply a number, null or a quoted string.
    return fmt::format(R"({{"owner":"o","cell_id":"c","customer_id":{},{}}})", customer, rest);
  };
  // The customer id is tried at both ends of the signed range and one past the top:
  // 9223372036854775807 reads and 9223372036854775808 does not. A form such as 1.0 is refused for
  // its type, although its value is whole.
  const struct {
    std::string text;
    const char* error;  // empty: read
  } cases[] = {
      {with_customer("-9223372036854775808"), ""},
      {with_customer("9223372036854775807"), ""},
      {with_customer("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {with_customer("1.0"), "invalid type: floating point `1.0`, expected i64"},
      {with_customer("null"), "invalid type: null, expected i64"},
      {with_customer("\"7\""), "invalid type: string \"7\", expected i64"},
      {R"({"owner":"o","cell_id":"c","customer_id":1,)" + rest.substr(rest.find(',') + 1) + "}",
       "missing field `generation`"},
      {R"({"owner":null,"cell_id":"c","customer_id":1,)" + rest + "}", "invalid type: null, expected a string"},
      {R"({"cell_id":"c","customer_id":1,)" + rest + "}", "missing field `owner`"},
      {R"({"owner":"o","cell_id":"c","customer_id":1,"generation":-1)" + rest.substr(rest.find(',')) + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"owner":"o","cell_id":"c","customer_id":1,"generation":18446744073709551615)" + rest.substr(rest.find(',')) +
           "}",
       ""},
      {"[]", "invalid type: sequence, expected struct Installation"},
  };
  for (const auto& c : cases) {
    auto read = vr::parse_installation(c.text);
    if (*c.error == '\0') {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not asked of a successful read here.
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // This must be an ASSERT: it leaves the test before the next line can ask a successful read
      // for its error.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

TEST_F(VoiceFiles, PrivateFileRule) {
  const fs::path file = home() / "f.json";
  // Each refused row breaks one rule: a read bit for the group, a read bit for others, one byte
  // over 65536, or a link. The size limit is inclusive, so 65536 passes and 65537 fails.
  const struct {
    mode_t mode;
    std::size_t size;
    bool link;
    std::string expected;  // empty: accepted
  } cases[] = {
      {0600, 10, false, ""},
      {0640, 10, false, "Voice configuration must be a private regular file"},
      {0604, 10, false, "Voice configuration must be a private regular file"},
      {0600, 65536, false, ""},
      {0600, 65537, false, "Voice configuration must be a private regular file"},
      {0600, 10, true, "Voice configuration must be a private regular file"},
  };
  for (const auto& c : cases) {
    // Removing a link deletes the link and not what it points to, so the target needs its own
    // removal. Removing a path that does not exist is no error, which lets the first pass through
    // the loop work as well.
    fs::remove(file);
    fs::remove(home() / "target");
    if (c.link) {
      // The target gets a private mode and a small size, so a reader that followed the link would
      // accept it. The link itself is the sole ground for refusal.
      write_file(home() / "target", std::string(c.size, 'x'), c.mode);
      fs::create_symlink(home() / "target", file);
    } else {
      write_file(file, std::string(c.size, 'x'), c.mode);
    }
    auto read = vr::read_private(file);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.mode << " " << c.size;
    } else {
      ASSERT_FALSE(read) << c.mode << " " << c.size;
      EXPECT_EQ(read.error(), c.expected);
    }
  }
  // An absent file has its own message, apart from the one for a file that is there but breaks the
  // rule.
  EXPECT_EQ(vr::read_private(home() / "missing").error(), "Voice configuration is not available");
}

TEST_F(VoiceFiles, InstallationRecordRoundTripAndRefusals) {
  ASSERT_TRUE(vr::save_installation(record()));
  const fs::path path = voice() / "installation.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(path);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"owner\":\"vantor-host-voice-v1\",\"cell_id\""));
  ASSERT_TRUE(vr::read_installation());
  EXPECT_EQ(*vr::read_installation(), record());

  // Each call parses the saved text afresh, so one edit does not carry into the next and each
  // result is due to that edit alone.
  auto with = [&](const std::function<void(json&)>& edit) {
    json v = json::parse(text);
    edit(v);
    write_file(path, v.dump());
    return vr::read_installation();
  };
  // An unknown key is tolerated, while a missing key, a negative generation and a boolean written
  // as a string each make the whole record unreadable.
  EXPECT_TRUE(with([](json& v) { v["note"] = "x"; }));
  EXPECT_FALSE(with([](json& v) { v.erase("revision"); }));
  EXPECT_FALSE(with([](json& v) { v["generation"] = -1; }));
  EXPECT_FALSE(with([](json& v) { v["enabled"] = "true"; }));
  // A parsed JSON object cannot hold the same key twice, so the repeat is made in the text: the
  // closing brace is cut off and a second owner is added with a new brace.
  write_file(path, text.substr(0, text.size() - 1) + ",\"owner\":\"x\"}");
  EXPECT_FALSE(vr::read_installation()) << "a repeated key";
  write_file(path, text + "x");
  EXPECT_FALSE(vr::read_installation()) << "trailing text";
  write_file(path, text, 0640);
  EXPECT_FALSE(vr::read_installation()) << "shared with the group";
  // The link can only be created once its name is free. Its target holds the unchanged record
  // text, so the content gives no reason for refusal.
  fs::remove(path);
  write_file(home() / "elsewhere.json", text);
  fs::create_symlink(home() / "elsewhere.json", path);
  EXPECT_FALSE(vr::read_installation()) << "a link";
}

// A record that is there but refused is told from no record, with the file, why, and the removal
// that clears it; read_installation, for the readers that act only on a record, reads none.
TEST_F(VoiceFiles, RefusedInstallationRecordIsToldFromNone) {
  const fs::path path = voice() / "installation.json";
  const std::string text = vr::to_text(record());
  // The two size cases pad a valid record with trailing spaces, which JSON allows. The padding is
  // 65536 minus the text's length, so the file is exactly 65536 bytes and reads; one more space
  // makes 65537 and is refused for size alone.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;  // empty: the record reads
  } cases[] = {
      {"open to the group", [&] { write_file(path, text, 0640); }, "is open to group or others (mode 0640)"},
      {"at 64 KiB", [&] { write_file(path, text + std::string(65536 - text.size(), ' ')); }, ""},
      {"one byte over 64 KiB", [&] { write_file(path, text + std::string(65537 - text.size(), ' ')); },
       "is over 65536 bytes"},
      {"not JSON", [&] { write_file(path, "not json"); }, "is damaged: "},
      {"cut short", [&] { write_file(path, text.substr(0, text.size() - 1)); }, "is damaged: "},
      {"a link to a valid record",
       [&] {
         write_file(home() / "elsewhere.json", text);
         fs::create_symlink(home() / "elsewhere.json", path);
       },
       "is a symbolic link"},
      {"a folder", [&] { fs::create_directories(path); }, "is not a regular file"},
  };
  // The message is checked as a fixed start with the path and the cause, and a fixed end with the
  // remedy. What lies between is left open, so the detail that follows "is damaged: " can vary.
  const std::string names = "The voice installation record " + path.string() + " ";
  const std::string repair = ". Remove voice to delete it and the voice models; you can set voice up again afterwards.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is needed because a case may leave a folder at this path. On a symbolic link it
    // removes only the link.
    fs::remove_all(path);
    c.make();
    // The result has two layers: the outer one fails when a record is refused, and the inner one
    // is empty when there is no record. Callers have to test both before they use the record.
    const auto loaded = vr::load_installation();
    if (c.why.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, record());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(names + c.why)) << loaded.error();
    EXPECT_TRUE(loaded.error().ends_with(repair)) << loaded.error();
    // read_installation folds a refusal into "no record", so a caller that needs the reason has to
    // use load_installation.
    EXPECT_FALSE(vr::read_installation());
  }
  // With nothing at the path the outer result succeeds and only the inner one is empty.
  fs::remove_all(path);
  const auto none = vr::load_installation();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "nothing there is no record, and no refusal";
}

TEST_F(VoiceFiles, PrivateFolderRefusesLinksOnItsPath) {
  fs::create_directories(cells());
  fs::create_directories(home() / "real-voice");
  // The link takes the place of a folder above the one asked for, so the check has to cover the
  // parents and not just the last part of the path.
  fs::create_symlink(home() / "real-voice", voice());
  auto made = vr::private_directory(voice() / "runtimes" / "x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "The voice installation directory must not be a symbolic link");
  // Looking through the real folder shows that the refusal came before any folder was created
  // behind the link.
  EXPECT_FALSE(fs::exists(home() / "real-voice" / "runtimes"));
  // This removes the link and leaves its target. The same call then succeeds and creates the
  // missing parents along with the last folder.
  fs::remove(voice());
  ASSERT_TRUE(vr::private_directory(voice() / "runtimes" / "x"));
  struct stat st {};
  ASSERT_EQ(::stat((voice() / "runtimes" / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VoiceFiles, OwnedConfigTellsIntegersFromOtherForms) {
  auto c = config();
  // The suffix is appended to the data home's own path, so the file lies beside that folder and
  // not in it: a data home of /x/cell gives /x/cell.voice.json.
  EXPECT_EQ(vr::config_path(c).string(), c.dataHome.string() + ".voice.json");
  auto none = vr::owned_config(c);
  // An absent file is a success without a value. An error means that a file is there but is not
  // ours or cannot be accepted.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string foreign = "This computer already has separately managed voice services. They will be preserved.";
  // The customer is raw JSON text, because its form matters as much as its value. A plain numeric
  // comparison would take 7.0 as equal to 7, so the reader must also check that the number is an
  // integer.
  const struct {
    std::string customer;
    bool ours;
  } cases[] = {{"7", true}, {"\"7\"", false}, {"7.0", false}, {"8", false}, {"-7", false}};
  for (const auto& cs : cases) {
    write_file(
        vr::config_path(c),
        "{\"managed_by\":\"vantor-host-voice-v1\",\"cell_id\":\"cell_alpha\",\"customer_id\":" + cs.customer + "}");
    auto owned = vr::owned_config(c);
    if (cs.ours) {
      ASSERT_TRUE(owned && *owned) << cs.customer;
    } else {
      ASSERT_FALSE(owned) << cs.customer;
      EXPECT_EQ(owned.error(), foreign);
    }
  }
  // Text that does not parse is reported as invalid and not as somebody else's services.
  write_file(vr::config_path(c), "{not json");
  EXPECT_EQ(vr::owned_config(c).error(), "Voice configuration is invalid");
  fs::remove(vr::config_path(c));
  // An existence test that follows links, such as fs::exists, would report nothing here. The check
  // therefore has to look at the link itself.
  fs::create_symlink(home() / "nowhere", vr::config_path(c));
  EXPECT_EQ(vr::owned_config(c).error(), "Voice configuration must be a private regular file")
      << "a dangling link is not an absent file";
}

TEST_F(VoiceFiles, NowIsZeroBeforeTheEpoch) {
  // The clock stands five seconds before the epoch. A count of -5 converted straight to an
  // unsigned type would wrap to a huge time, so now() must stop at zero. The clock is declared
  // before its scope guard and so outlives it.
  clocks::FakeClock before(true, std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  clocks::ScopedClock scoped(before);
  EXPECT_EQ(vr::now(), 0u);
}

// ---- manifest --------------------------------------------------------------------------------

TEST_F(VoiceFiles, ValidateRuntimeCases) {
  const std::string incompatible = "The voice bundle is not compatible with this Host";
  const std::string unsafe = "The voice bundle contains an unsafe file name";
  const std::string integrity = "A voice bundle file failed its integrity check";
  const std::string incomplete = "The voice bundle is incomplete";
  const std::string invalid_service = "The voice bundle names an invalid service";
  // Adds the optional artifacts list to the manifest, with digests copied from its files so that
  // they agree. Later cases change entries by index, so the order matters: 0 is the asr model, 1
  // the tts config, 2 the turn model and 3 the nemo runtime.
  auto artifacts = [](json& m) {
    m["artifacts"] = json::array();
    for (auto [role, path] : {std::pair{"asr_model", "models/nemotron-en.gguf"},
                              {"tts_config", "models/pocket.yaml"},
                              {"turn_model", "models/smart-turn-v3.2-cpu.onnx"},
                              {"nemo_runtime", "nemo/bin/nemo-speech"}}) {
      // The sizes given here are overwritten for all four entries just below.
      m["artifacts"].push_back({{"role", role},
                                {"path", path},
                                {"sha256", m["files"][path]},
                                {"size", path == std::string("nemo/bin/nemo-speech") ? 20 : 0}});
    }
    // Sizes of the fixture's files.
    m["artifacts"][0]["size"] = 5;
    m["artifacts"][1]["size"] = 10;
    m["artifacts"][2]["size"] = 4;
    m["artifacts"][3]["size"] = 19;
  };
  // A null edit leaves the manifest as the fixture makes it, and contents replaces file bodies.
  // Note the near pairs: null services fall back to defaults but an empty object is refused, and a
  // path may have a dot part in its middle but not at its start.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    std::string expected;  // empty: accepted
    std::map<std::string, std::string> contents = {};
  } cases[] = {
      {"plain", nullptr, ""},
      {"schema 2", [](json& m) { m["schema"] = 2; }, incompatible},
      {"other platform", [](json& m) { m["platform"] = "darwin-x86_64"; }, incompatible},
      {"release case", [](json& m) { m["release"] = "2026.1A"; }, incompatible},
      {"no files", [](json& m) { m["files"] = json::object(); }, incompatible},
      {"no services: defaults", [](json& m) { m["services"] = nullptr; }, ""},
      {"empty services", [](json& m) { m["services"] = json::object(); }, invalid_service},
      {"bad alias",
       [](json& m) {
         // Only the asr alias breaks the rule, by its leading dash. The speech alias is valid, so
         // one bad name is enough to refuse the bundle.
         m["services"] = {{"asr", {{"model_alias", "-x"}}}, {"speech", {{"model_alias", "s"}}}};
       },
       invalid_service},
      {"absolute", [](json& m) { m["files"]["/etc/passwd"] = std::string(64, 'a'); }, unsafe},
      {"dot first", [](json& m) { m["files"]["./x"] = std::string(64, 'a'); }, unsafe},
      {"dot dot", [](json& m) { m["files"]["a/../b"] = std::string(64, 'a'); }, unsafe},
      {"short digest", [](json& m) { m["files"]["models/pocket.yaml"] = std::string(63, 'a'); }, unsafe},
      {"upper-case digest",
       [](json& m) {
         // The digest keeps its value and changes only its case. The expected error is the
         // integrity one and not the unsafe name one, so upper case passes the check of form and
         // then fails an exact, case-sensitive comparison.
         std::string d = m["files"]["models/pocket.yaml"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m["files"]["models/pocket.yaml"] = d;
       },
       integrity},
      {"dot in the middle", [](json& m) { m["files"]["models/./pocket.yaml"] = m["files"]["models/pocket.yaml"]; }, ""},
      {"empty name", [](json& m) { m["files"][""] = std::string(64, 'a'); }, unsafe},
      {"wrong digest", [](json& m) { m["files"]["models/pocket.yaml"] = std::string(64, 'a'); }, integrity},
      {"missing required", [](json& m) { m["files"].erase("models/pocket.yaml"); }, incomplete},
      {"artifacts", artifacts, ""},
      {"artifacts without fixed files",
       [&](json& m) {
         // Two of the usual file names are dropped from the manifest and the bundle still passes,
         // because with artifacts present the roles decide what is required. The body given for
         // bin/speech has 10 + 9 = 19 bytes, which matches the size in entry 3.
         artifacts(m);
         m["artifacts"][3]["path"] = "bin/speech";
         // The digest has to be copied before the old entry is erased on the next line.
         m["files"]["bin/speech"] = m["files"]["nemo/bin/nemo-speech"];
         m["files"].erase("nemo/bin/nemo-speech");
         m["files"].erase("models/smart-turn-v3.2-cpu.onnx");
         // Two roles may share one file: the tts config names the same path, and 10 is that file's
         // size.
         m["artifacts"][2] = {{"role", "turn_model"},
                              {"path", "models/pocket.yaml"},
                              {"sha256", m["files"]["models/pocket.yaml"]},
                              {"size", 10}};
       },
       "",
       {{"bin/speech", "#!/bin/sh\n# speech\n"}}},
      {"empty artifacts", [](json& m) { m["artifacts"] = json::array(); }, incomplete},
      {"two asr models",
       [&](json& m) {
         artifacts(m);
         // The copy is a valid entry in itself, so the refusal comes from having the asr_model
         // role twice.
         m["artifacts"].push_back(m["artifacts"][0]);
       },
       incomplete},
      {"65 artifacts",
       [&](json& m) {
         artifacts(m);
         // Starting from four entries, this adds 61 that agree with the files and use another
         // role. The number of entries is then the only fault left.
         while (m["artifacts"].size() < 65)
           m["artifacts"].push_back({{"role", "extra"},
                                     {"path", "models/pocket.yaml"},
                                     {"sha256", m["files"]["models/pocket.yaml"]},
                                     {"size", 10}});
       },
       incomplete},
      {"artifact size differs",
       [&](json& m) {
         artifacts(m);
         // The file has 10 bytes and its digest still matches, so the declared size is checked in
         // addition to the digest.
         m["artifacts"][1]["size"] = 11;
       },
       integrity},
      {"adhoc interpreter",
       nullptr,
       "Cell Python carries only an ad-hoc signature",
       {{"python/bin/python3", "#!/bin/sh\n# adhoc-signed\n"}}},
      {"strict verification fails",
       nullptr,
       "A voice executable failed its macOS signature check",
       {{"nemo/bin/nemo-speech", "#!/bin/sh\n# verify-fails\n"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so files from one bundle cannot satisfy or spoil the
    // next.
    const fs::path folder = home() / "rt" / std::to_string(n++);
    make_runtime(folder, "2026.1", c.edit, c.contents);
    auto valid = vr::validate_runtime(folder, "2026.1");
    if (c.expected.empty()) {
      EXPECT_TRUE(valid) << c.name << ": " << (valid ? "" : valid.error());
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), c.expected) << c.name;
    }
  }
}

TEST_F(VoiceFiles, ValidateRuntimeRefusesLinkedFilesAndNamesTheSignedExecutables) {
  const fs::path folder = home() / "rt";
  make_runtime(folder);
  // The link leads to the very same bytes, so a digest taken through it would match. The refusal
  // is for the link.
  fs::rename(folder / "models/pocket.yaml", folder / "pocket.real");
  fs::create_symlink(folder / "pocket.real", folder / "models/pocket.yaml");
  EXPECT_EQ(vr::validate_runtime(folder, "2026.1").error(), "A voice bundle file failed its integrity check");
  fs::remove(folder / "models/pocket.yaml");
  fs::rename(folder / "pocket.real", folder / "models/pocket.yaml");
  // A file that the manifest does not list does not make the bundle invalid.
  write_file(folder / "unlisted", "anything");
  ASSERT_TRUE(vr::validate_runtime(folder, "2026.1"));
  // The recorded codesign arguments stand one to a line. The interpreter's signature is displayed,
  // which is how an ad-hoc one can be told, and the speech executable is verified strictly.
  auto calls = read_text(bin() / "codesign.args");
  EXPECT_NE(calls.find("-d\n--verbose=4\n" + (folder / "python/bin/python3").string()), std::string::npos);
  EXPECT_NE(calls.find("--verify\n--strict\n" + (folder / "nemo/bin/nemo-speech").string()), std::string::npos);
}

TEST(VoiceManifest, ReaderForms) {
  // A repeated path inside files is resolved in favour of the last one, whereas a repeated member
  // of the manifest itself, such as schema below, is an error.
  const std::string files = R"({"python/bin/python3":"a","python/bin/python3":"b"})";
  auto later = vr::parse_manifest(R"({"schema":1,"release":"r","platform":"p","files":)" + files + "}");
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->files.size(), 1u);
  EXPECT_EQ(later->files[0].second, "b") << "a repeated path keeps its last digest";
  auto twice = vr::parse_manifest(R"({"schema":1,"schema":1,"release":"r","platform":"p","files":{}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("schema"), std::string::npos);
  auto missing = vr::parse_manifest(R"({"schema":1,"platform":"p","files":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("release"), std::string::npos);
  // A manifest may also be an array with its members by position: schema, release, platform and
  // files, then artifacts and services, which may be left off. Three elements are too few and
  // seven too many, and a service can be an array in the same way.
  EXPECT_TRUE(vr::parse_manifest(R"([1,"r","p",{"a":"b"}])"));
  EXPECT_TRUE(vr::parse_manifest(R"([1,"r","p",{"a":"b"},null,{"asr":["x"],"speech":{"model_alias":"y"}}])"));
  EXPECT_FALSE(vr::parse_manifest(R"([1,"r","p"])"));
  EXPECT_FALSE(vr::parse_manifest(R"([1,"r","p",{},null,null,1])"));
  EXPECT_FALSE(vr::parse_manifest(R"({"schema":1.0,"release":"r","platform":"p","files":{}})"));
  // Text after the closing brace is refused, but the trailing space and newline on the next line
  // are accepted.
  EXPECT_FALSE(vr::parse_manifest(R"({"schema":1,"release":"r","platform":"p","files":{}} x)"));
  EXPECT_TRUE(vr::parse_manifest("{\"schema\":1,\"release\":\"r\",\"platform\":\"p\",\"files\":{}} \n"));
}

TEST(VoiceManifest, ArtifactAndServiceFaults) {
  // The head ends in a comma with its object still open, so each case adds its members and the
  // loop adds the closing brace. The empty files object is accepted here because parsing judges
  // form only; validate_runtime is what refuses it.
  const std::string head = R"({"schema":1,"release":"r","platform":"p","files":{},)";
  const struct {
    std::string members;
    const char* error;  // empty: read
  } cases[] = {
      {R"("artifacts":[{"role":"a","path":"p","sha256":"s","size":18446744073709551615}])", ""},
      {R"("artifacts":[["a","p","s",4]],"services":{"asr":["x"]})", ""},
      {R"("artifacts":[{"role":"a","path":"p","sha256":"s"}])", "missing field `size`"},
      // Every member's presence is judged before any member's type.
      {R"("artifacts":[{"role":1,"path":"p","sha256":"s"}])", "missing field `size`"},
      {R"("artifacts":[["a","p","s"]])", "invalid length 3, expected struct ManifestArtifact with 4 elements"},
      {R"("artifacts":[{"role":1,"path":"p","sha256":"s","size":4}])", "invalid type: integer `1`, expected a string"},
      {R"("artifacts":[{"role":"a","path":"p","sha256":null,"size":4}])", "invalid type: null, expected a string"},
      {R"("artifacts":[{"role":"a","path":"p","sha256":"s","size":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"("artifacts":[7])", "invalid type: integer `7`, expected struct ManifestArtifact"},
      {R"("services":{"asr":{}})", "missing field `model_alias`"},
      {R"("services":{"asr":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("services":{"asr":[]})", "invalid length 0, expected struct ManifestService with 1 elements"},
      {R"("services":{"asr":"x"})", "invalid type: string \"x\", expected struct ManifestService"},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.members + "}";
    auto read = vr::parse_manifest(text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error(), c.error) << text;
    }
  }
}

TEST(VoiceManifest, AliasRule) {
  // The length limit is inclusive: 128 characters pass and 129 fail.
  EXPECT_TRUE(vr::valid_alias(std::string(128, 'a')));
  EXPECT_FALSE(vr::valid_alias(std::string(129, 'a')));
  EXPECT_FALSE(vr::valid_alias("-x"));
  EXPECT_FALSE(vr::valid_alias(""));
  // Underscore, colon, dot and dash are allowed inside an alias, though a dash may not come first.
  // A slash or a space is refused.
  EXPECT_TRUE(vr::valid_alias("Speech_Model:en.2-b"));
  EXPECT_FALSE(vr::valid_alias("a/b"));
  EXPECT_FALSE(vr::valid_alias("a b"));
}

// ---- configuration ---------------------------------------------------------------------------

TEST_F(VoiceFiles, ConfigurationKeepsTokensAcrossWritesAndGenerations) {
  auto c = config();
  ASSERT_TRUE(vr::write_configuration(c, record()));
  const std::string first = read_text(vr::config_path(c));
  EXPECT_TRUE(first.starts_with("{\"asr\":{\"model\":\"customer-asr\",\"protocol\":\"nemo\""));
  EXPECT_NE(first.find("\"speech\":{\"model\":\"pocket-tts\""), std::string::npos);
  json v = json::parse(first);
  std::set<std::string> tokens;
  for (const auto& [k, t] : v["credentials"].items()) {
    EXPECT_EQ(t.get<std::string>().size(), 43u) << k;
    // The set merges equal tokens, so a size of three below means that the credentials do not
    // share one.
    tokens.insert(t.get<std::string>());
  }
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_FALSE(v["detect"].contains("model"));
  EXPECT_EQ(v["meeting_browser_agents"], json::array());
  EXPECT_EQ(v["runtime_revision"], record().revision);

  // The configuration and the record move to generation 4 together, since binding_matches accepts
  // them only when they are equal. The file on disk is from the earlier generation, and its tokens
  // must still be reused.
  c.generation = 4;
  auto r = record();
  r.generation = 4;
  ASSERT_TRUE(vr::write_configuration(c, r));
  json again = json::parse(read_text(vr::config_path(c)));
  EXPECT_EQ(again["credentials"], v["credentials"]);
  EXPECT_EQ(again["generation"], 4);

  // Whatever the previous file holds there is carried over as it is.
  again["credentials"] = "kept as text";
  // The braces make an object, {"a":1}, where the first write had put an array. Neither its type
  // nor that of the credentials is checked when they are carried over.
  again["meeting_browser_agents"] = {{"a", 1}};
  write_file(vr::config_path(c), again.dump());
  ASSERT_TRUE(vr::write_configuration(c, r));
  json third = json::parse(read_text(vr::config_path(c)));
  EXPECT_EQ(third["credentials"], "kept as text");
  EXPECT_EQ(third["meeting_browser_agents"], again["meeting_browser_agents"]);

  // Another customer's file is left alone.
  third["customer_id"] = 8;
  write_file(vr::config_path(c), third.dump());
  EXPECT_EQ(vr::write_configuration(c, r).error(),
            "This computer already has separately managed voice services. They will be preserved.");
  // The file is read again because the error alone would not show that it was left untouched.
  EXPECT_EQ(json::parse(read_text(vr::config_path(c)))["customer_id"], 8);
}

TEST_F(VoiceFiles, ConfigurationTakesTheRuntimesModelNames) {
  auto r = record(std::string(64, 'b'));
  // The runtime is placed in the folder named by the record, which is where the configuration
  // looks for the model names.
  make_runtime(voice() / "runtimes" / r.runtime, "2026.1", [](json& m) {
    m["services"] = {{"asr", {{"model_alias", "asr-2"}}}, {"speech", {{"model_alias", "voice:1"}}}};
  });
  ASSERT_TRUE(vr::write_configuration(config(), r));
  json v = json::parse(read_text(vr::config_path(config())));
  EXPECT_EQ(v["asr"]["model"], "asr-2");
  EXPECT_EQ(v["speech"]["model"], "voice:1");
  // This name is one character short of the 64 that binding_matches requires, and no such folder
  // was made. The write still succeeds with the default model name, so asr-2 is not carried over
  // from the previous file as credentials would be.
  r.runtime = std::string(63, 'b');
  ASSERT_TRUE(vr::write_configuration(config(), r));
  EXPECT_EQ(json::parse(read_text(vr::config_path(config())))["asr"]["model"], "customer-asr");
}

TEST(VoiceBinding, MatchesOnlyTheSameCell) {
  SupervisorConfig c{.cellId = "cell_a", .customerId = 7, .generation = 3};
  vr::Installation r{.owner = "vantor-host-voice-v1",
                     .cell_id = "cell_a",
                     .customer_id = 7,
                     .generation = 3,
                     .runtime = std::string(64, 'A')};
  EXPECT_TRUE(vr::binding_matches(r, c));
  // Each edit works on a fresh copy, so a mismatch is due to that one member.
  auto changed = [&](auto edit) {
    auto copy = r;
    edit(copy);
    return vr::binding_matches(copy, c);
  };
  EXPECT_FALSE(changed([](auto& x) { x.owner = "vantor-host-voice-v2"; }));
  EXPECT_FALSE(changed([](auto& x) { x.generation = 4; }));
  // A runtime must be 64 hexadecimal digits. The record above uses capital A and matches, so
  // either case is fine, but 63 digits or the letter g is not.
  EXPECT_FALSE(changed([](auto& x) { x.runtime = std::string(63, 'a'); }));
  EXPECT_FALSE(changed([](auto& x) { x.runtime = std::string(64, 'g'); }));
}

TEST(VoiceInstallation, EveryMemberRoundTrips) {
  // No member is zero, empty or false here, so one that gets lost on the way and comes back as
  // such a value would show up in the comparison.
  const vr::Installation record{.owner = "o",
                                .cell_id = "cell_1",
                                .customer_id = -5,
                                .generation = 3,
                                .runtime = "voice",
                                .release = "2026.2",
                                .enabled = true,
                                .update_automatically = true,
                                .revision = "r1"};
  test_support::expect_every_member_round_trips(record, vr::to_text, vr::parse_installation);
  EXPECT_EQ(vr::parse_installation(vr::to_text(record)), record);
}

}  // namespace
