#pragma once
// A voice test whose coordinator answers the access checks and publishes a signed voice pack, with
// stand-ins for df and sysctl that report a roomy computer.
#include "app/foundation/host_config.h"
#include "tests/app/runtimes/pack_fixture.h"
#include "tests/app/voice/voice_fixture.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/tool_scenario.h"
#include "tests/support/fake_clock.h"

namespace voice_test {

// The coordinator's answers that pass the access check.
inline constexpr const char* kOwnerAccount = R"({"role":"owner","customer_id":7})";
inline constexpr const char* kEligible =
    R"({"can_elect":false,"reason":"r","active_on_this_host":true,"active_generation":3,"election_on_this_host":false})";

class VoiceInstallTest : public VoiceTest {
 protected:
  VoiceInstallTest() {
    coordinator.on("GET", "/me", fakes::Reply{200, {}, kOwnerAccount});
    coordinator.on("GET", "/me/cell-hosting/eligibility", fakes::Reply{200, {}, kEligible});
    EXPECT_TRUE(host_config::write_enrollment(coordinator.base_url(), "host_abc", "host_abc.key"));
    tools.answer("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 99999999 1% /\n");
    tools.answer("sysctl", "17179869184\n");
  }

  voice_runtime::Session session() { return {coordinator.base_url(), "vses_token"}; }

  // The archive of a runtime bundle whose manifest lists its files.
  std::string bundle(const std::string& release, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> files = {{"python/bin/python3", "#!/bin/sh\n# interpreter " + release + "\n"},
                                                {"nemo/bin/nemo-speech", "#!/bin/sh\n# speech\n"},
                                                {"models/nemotron-en.gguf", "model"},
                                                {"models/pocket.yaml", "pocket: 1\n"},
                                                {"models/smart-turn-v3.2-cpu.onnx", "turn"}};
    for (auto& [k, v] : extra) files[k] = v;
    json manifest = {{"schema", 1}, {"release", release}, {"platform", "darwin-aarch64"}, {"files", json::object()}};
    fakes::TarBuilder tar;
    for (const auto& [path, bytes] : files) {
      tar.file(path, bytes, 0755);
      manifest["files"][path] = crypto::sha256_hex(bytes);
    }
    tar.file(std::string(voice_runtime::kManifestFile), manifest.dump());
    return tar.bytes();
  }

  // Publishes a pack of release `release` and answers its digest.
  std::string publish(const std::string& release, std::string bytes = {}) {
    if (bytes.empty()) bytes = bundle(release);
    const std::string sha = runtimes_test::sha256_of(bytes);
    json package = {{"release", release}, {"archive_sha256", sha}, {"archive_bytes", bytes.size()}};
    const json entry = {
        {"signature", signer.sign(bytes, "release " + release)},
        {"url", coordinator.base_url() + runtimes_test::download_path("quorl-host-runtime-voice") + "?edition=signed"},
        {"archive_sha256", sha},
        {"archive_bytes", bytes.size()},
        {"package", package}};
    catalog = json{{"version", release}, {"platforms", {{"darwin-aarch64", entry}}}}.dump();
    coordinator.on("GET", runtimes_test::manifest_path("quorl-host-runtime-voice"), fakes::Reply{.body = catalog});
    coordinator.serve_bytes(runtimes_test::download_path("quorl-host-runtime-voice"), bytes);
    return sha;
  }

  // The supervisor as install sees it: after a restart the service of the current record reports
  // `state` (nothing when empty).
  void supervisor_reports(std::function<std::string(const voice_runtime::Installation&)> state_for) {
    std::lock_guard lock(mutex_);
    on_restart_ = [this, state_for] {
      auto r = voice_runtime::read_installation();
      if (!r) return;
      const std::string state = state_for(*r);
      if (!state.empty()) voice_runtime::status_write(config(), r->revision, state, std::nullopt);
    };
  }

  // The catalog's answer for the release published last.
  std::string catalog;
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
  fakes::PackSigner signer;
  fakes::UsingPackKey using_key{signer};
  clocks::FakeClock clock{true, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_clock{clock};
  fakes::ToolScenario tools{home().parent_path() / "tools"};
};

}  // namespace voice_test
