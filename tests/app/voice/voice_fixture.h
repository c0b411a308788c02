/*
 * Lets a test steer the Cell through plain members: config_, load_error_ and status_ decide what
 * code asking the supervisor port is told, on_restart_ runs when it restarts the Cell, and
 * restarts_ and refreshes_ count what it asked for. The constructor puts the codesign override and
 * the port in place before a test body starts, and both last as long as the fixture. record() and
 * make_runtime() supply the matching installation, bound to the same cell, customer and generation
 * as config_. Code under test may run on another thread, so the Cell's methods and the config
 * accessors take mutex_.
 */
#pragma once
// A temporary HOME with a hosted Customer Cell whose supervisor is played in memory (its
// configuration, status, restarts and refreshes), a Cell runtime that supports voice, a codesign
// stand-in, and voice runtime folders built with a manifest that lists their files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "app/cell/supervisor_port.h"
#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/tools.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/support/temp_dir.h"

namespace voice_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SupervisorConfig = supervisor_port::SupervisorConfig;

inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the bytes are flushed before the mode changes.
    // Truncating an existing file keeps its old mode and a new file is subject to the umask, so
    // the mode has to be set explicitly.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads its answers from the examined file: "adhoc-signed" gives an ad-hoc signature, "verify-fails"
// fails the strict verification; anything else is signed by the maker with the hardened runtime.
inline void install_codesign(const fs::path& bin) {
  fs::create_directories(bin);
  // The script logs its arguments to codesign.args beside itself, one per line with a blank line
  // after each call. Its empty loop leaves f at the last argument, the examined file. With -d it
  // describes the signature on stderr; any other call counts as verification and answers by exit
  // status.
  write_file(
      bin / "codesign",
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >>\"$(dirname \"$0\")/codesign.args\"\n"
      "printf '\\n' >>\"$(dirname \"$0\")/codesign.args\"\n"
      "for f in \"$@\"; do :; done\n"
      "if [ \"$1\" = -d ]; then\n"
      "  if grep -q adhoc-signed \"$f\"; then printf 'Executable=%s\\nSignature=adhoc\\n' \"$f\" >&2; exit 0; fi\n"
      "  printf 'Executable=%s\\nCodeDirectory v=20500 size=9 flags=0x10000(runtime) hashes=1\\nTeamIdentifier=" +
          build_constants::team_id() +
          "\\n' \"$f\" >&2; exit 0\n"
          "fi\n"
          "grep -q verify-fails \"$f\" && exit 1\n"
          "exit 0\n",
      0755);
}

// What the supervisor reports of the Cell.
struct CellStatus {
  bool ready = false;
  std::string cell_id;
  std::uint64_t generation = 0;
};

class VoiceTest : public test_support::TempHomeTest {
 protected:
  VoiceTest() : codesign_(([this] { install_codesign(bin()); }(), "codesign"), bin() / "codesign") {
    config_.cellId = "cell_alpha";
    config_.customerId = 7;
    config_.generation = 3;
    config_.dataHome = cells() / "instances" / "cell_alpha" / "data";
    config_.bindHost = "127.0.0.1";
    config_.bindPort = 8787;
    config_.acceptNewSessions = true;
    config_.migrationMode = "off";
    fs::create_directories(config_.dataHome);
    // The access check looks for this file in the Cell runtime; without it the answer is to update
    // the Data Home.
    write_file(cell_runtime() / "app" / "coordinator" / "voice_setup.py", "# voice\n");
  }

  // The Cell's supervisor as voice reads it, played from this fixture's members.
  class Cell final : public cell_test::FakeSupervisor {
   public:
    explicit Cell(VoiceTest& test) : test_(test) {}
    Result<supervisor_port::SupervisorConfig> load_config() override {
      std::lock_guard lock(test_.mutex_);
      if (test_.load_error_) return fail(*test_.load_error_);
      return test_.config_;
    }
    std::optional<cell_supervisor::CellSupervisorStatus> current_status() override {
      std::lock_guard lock(test_.mutex_);
      if (!test_.status_) return std::nullopt;
      return cell_supervisor::CellSupervisorStatus{
          .cellId = test_.status_->cell_id, .generation = test_.status_->generation, .ready = test_.status_->ready};
    }
    // The hook is copied under the lock but run after it is released. A hook may call config(),
    // which takes the same non-recursive mutex_, and would deadlock otherwise.
    Status restart() override {
      std::function<void()> hook;
      {
        std::lock_guard lock(test_.mutex_);
        ++test_.restarts_;
        hook = test_.on_restart_;
      }
      if (hook) hook();
      return {};
    }
    Status refresh_if_outdated() override {
      std::lock_guard lock(test_.mutex_);
      ++test_.refreshes_;
      return {};
    }

   private:
    VoiceTest& test_;
  };

  fs::path bin() const { return home().parent_path() / "bin"; }
  fs::path cells() const { return home() / ".quorl" / "cells"; }
  fs::path voice() const { return cells() / "voice"; }
  // Where the Cell keeps its installed runtime.
  fs::path cell_runtime() const { return cells() / "runtimes" / "current"; }

  SupervisorConfig config() {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void set_config(const SupervisorConfig& c) {
    std::lock_guard lock(mutex_);
    config_ = c;
  }

  // The fixed revision lets a test tell a rewritten record from an edited one by comparing it with
  // record().revision.
  voice_runtime::Installation record(std::string runtime = std::string(64, 'a')) {
    return {.owner = std::string(voice_runtime::kOwner),
            .cell_id = "cell_alpha",
            .customer_id = 7,
            .generation = 3,
            .runtime = std::move(runtime),
            .release = "2026.1",
            .enabled = true,
            .update_automatically = true,
            .revision = "11111111-1111-4111-8111-111111111111"};
  }

  // A runtime folder whose manifest lists every file with its digest. `edit` changes the manifest
  // before it is written.
  void make_runtime(const fs::path& folder, std::string release = "2026.1", std::function<void(json&)> edit = nullptr,
                    std::map<std::string, std::string> contents = {}) {
    std::map<std::string, std::string> bundle = {{"python/bin/python3", "#!/bin/sh\n# interpreter\n"},
                                                 {"nemo/bin/nemo-speech", "#!/bin/sh\n# speech\n"},
                                                 {"models/nemotron-en.gguf", "model"},
                                                 {"models/pocket.yaml", "pocket: 1\n"},
                                                 {"models/smart-turn-v3.2-cpu.onnx", "turn"}};
    // An entry with a path already in the bundle replaces its bytes; a new path adds a file.
    for (auto& [k, v] : contents) bundle[k] = v;
    json manifest = {{"schema", 1}, {"release", release}, {"platform", "darwin-aarch64"}, {"files", json::object()}};
    for (const auto& [path, bytes] : bundle) {
      write_file(folder / path, bytes, 0755);
      manifest["files"][path] = crypto::sha256_hex(bytes);
    }
    // Running after the digests are filled in, the edit can make the manifest disagree with the
    // files on disk.
    if (edit) edit(manifest);
    write_file(folder / voice_runtime::kManifestFile, json_text::to_compact(manifest), 0644);
  }

  std::mutex mutex_;
  SupervisorConfig config_;
  std::optional<std::string> load_error_;
  // Empty means the supervisor has no status to give, which differs from a status with ready
  // false.
  std::optional<CellStatus> status_;
  int restarts_ = 0;
  int refreshes_ = 0;
  std::function<void()> on_restart_;

 private:
  tools::ScopedOverride codesign_;
  // Declared last, so it is destroyed before the members that its Cell reaches through the fixture
  // reference.
  supervisor_port::Scoped scoped_cell_{std::make_shared<Cell>(*this)};
};

}  // namespace voice_test
