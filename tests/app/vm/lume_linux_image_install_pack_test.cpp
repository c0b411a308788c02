// The install through the real runtime-pack engine: a Linux image pack made and minisign-signed
// at test time, published by the fake coordinator, downloaded, verified and installed.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/files.h"
#include "tests/app/vm/vm_fixture.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;
using fakes::HostServiceReply;

constexpr const char* kManifest = "/app-updates/quorl-host-lume-linux-image/manifest";
constexpr const char* kDownload = "/app-updates/quorl-host-lume-linux-image/download/darwin-aarch64";

class SignedPackTest : public VmTest {
 protected:
  SignedPackTest() {
    sign_in();
    vm_tools.install_lume(lume_at_home());
    vm_tools.ip_when_running("quorl-template-ubuntu-2604-arm64", "127.0.0.1");
    service.on("GET", "/environments", HostServiceReply::json(200, environments_body({})));
    service.on("POST", "/environments/ubuntu-26.04-arm64/register", HostServiceReply::json(200, R"({"ok":true})"));
  }
  // Publishes the image archive as release "2026.05.2", signed by `key_of` (the built-in key
  // unless another signer is given).
  json publish(const fakes::PackSigner& key_of) {
    const std::string bytes = *files::read_file(make_image_archive(home().parent_path() / "pack"));
    const std::string sha = crypto::sha256_hex(bytes);
    json description = package("2026.05.2", sha, bytes.size());
    const json entry = {{"signature", key_of.sign(bytes, "release 2026.05.2")},
                        {"url", server.base_url() + kDownload + "?edition=signed"},
                        {"archive_sha256", sha},
                        {"archive_bytes", bytes.size()},
                        {"package", description}};
    server.on(
        "GET", kManifest,
        fakes::Reply{
            .body =
                json{{"version", "2026.05.2"}, {"sequence", 11}, {"platforms", {{"darwin-aarch64", entry}}}}.dump()});
    server.serve_bytes(kDownload, bytes);
    return description;
  }

  fakes::FakeCoordinator server;
  fakes::UsingFakeCoordinator using_server{server};
  fakes::PackSigner signer;
  fakes::UsingPackKey using_key{signer};
  // The engine's sweep compares file times with the clock: it runs at the real time here.
  clocks::FakeClock real_time{true, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_real_time{real_time};
  linux_image_pack::ScopedEngine real_engine{linux_image_pack::Engine{}};
  GuestPort guest;
  ScopedSshPort port{guest.port()};
};

TEST_F(SignedPackTest, AVerifiedPackIsInstalledAndRegistered) {
  const json description = publish(signer);
  auto installed = lume_linux_image::setup_install_linux_environment();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (json{{"ok", true}}));
  EXPECT_EQ(json::parse(service.last_request()->body)["release"], "2026.05.2");
  EXPECT_TRUE(fs::exists(template_dir() / "disk.img"));
  EXPECT_EQ(install_status().phase, "done");
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().second["phase"], "preparing");
  EXPECT_EQ(sent.back().second["totalBytes"], description["archive_bytes"]);
}

TEST_F(SignedPackTest, APackSignedByAnotherKeyIsNeverUnpacked) {
  fakes::PackSigner stranger;
  publish(stranger);
  const auto refused = lume_linux_image::setup_install_linux_environment();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(template_dir()));
  EXPECT_EQ(install_status().phase, "error");
  EXPECT_EQ(install_status().detail, refused.error());
  EXPECT_EQ(service.requests().size(), 1u);  // the environments answer only: nothing registered
}

}  // namespace
}  // namespace vm_test
