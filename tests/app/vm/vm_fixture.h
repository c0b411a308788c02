#pragma once
// What the VM and Linux-environment tests share: a temporary HOME and system root, an in-memory
// keychain (signed in or not), the fake host service, the fake VM tools, a clock whose sleeps pass
// at once, an allowed local network, recorded events and opened URLs, and a double of the
// runtime-pack engine (serving image packs made at test time).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/coordinator/coordinator.h"
#include "app/foundation/local_network.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/fake/recording_shell.h"
#include "app/vm/linux_image_pack.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/vm/vm_commands.h"
#include "app/vm/vm_events.h"
#include "common/fd.h"
#include "common/json.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/vm_tools.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace vm_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kSession = "vses_vm-test";
inline constexpr const char* kHostId = "host_vmtest1";
inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

// An image pack's description as the catalog delivers it.
json package(const std::string& release = "2026.05.1", const std::string& digest = kDigestA,
             std::uint64_t bytes = 4096);

struct PackFiles {
  std::optional<std::string> config = R"({"os":"linux","macAddress":"2e:cd:05:6f:a1:03"})";
  bool disk = true;
  bool nvram = true;
};
// A gzip tar archive holding vm/ with the given files, made with the system's tar.
fs::path make_image_archive(const fs::path& folder, const PackFiles& files = {});
// Runs `command` with /bin/sh in `folder` (archives with links, fifos and odd names).
void shell(const fs::path& folder, const std::string& command);

// The runtime-pack engine's double: the catalog answers `release`; a download copies `archive`
// into the download folder as a staged archive (removed when the pack goes), reporting the
// progress steps and retry notes given.
struct EngineDouble {
  std::optional<linux_image_pack::CatalogRelease> release;
  std::string catalog_error = "catalog lookup failed";
  fs::path archive;
  json package = vm_test::package();
  std::optional<std::uint64_t> sequence = 7;
  std::string download_error;  // non-empty: downloads fail with it
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::vector<std::uint64_t> retries;  // kept bytes of each retry before the progress steps
  std::uint64_t partial = 0;
  int catalog_calls = 0;
  int downloads = 0;
  std::vector<std::string> tokens;
  // Run as the catalog is read and as a download starts (a peer that takes its time, say).
  std::function<void()> on_catalog, on_download;
  mutable std::mutex mutex;

  linux_image_pack::Engine engine();
};

// The guest's SSH port: a listener on each of 127.0.0.1 to 127.0.0.9, all on one port, that
// accepts every connection and closes it.
class GuestPort {
 public:
  GuestPort();
  ~GuestPort();
  GuestPort(const GuestPort&) = delete;
  GuestPort& operator=(const GuestPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::vector<fd::Owned> sockets_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};
// A port nothing listens on.
std::uint16_t closed_port();

class VmTest : public test_support::TempHomeTest {
 protected:
  void sign_in();
  fs::path lume_at_home() const { return home() / ".local" / "bin" / "lume"; }
  fs::path template_dir() const { return home() / ".lume" / "quorl-template-ubuntu-2604-arm64"; }
  fs::path staged_dir() const { return home() / ".lume" / "quorl-template-ubuntu-2604-arm64-next"; }
  // A VM folder as an unpack leaves it: the three VM files and an install record.
  void make_vm_folder(const fs::path& folder, const json& pack = package(), bool initialized = false,
                      std::optional<std::uint64_t> sequence = 7) const;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events();
  std::vector<std::string> opened();

  platform::keychain::InMemoryStore keychain;
  platform::keychain::ScopedStore scoped_keychain{keychain};
  fakes::FakeHostService service;
  fakes::FakeVmTools vm_tools{home().parent_path() / "vm-tools"};
  clocks::FakeClock clock{true};
  clocks::ScopedClock scoped_clock{clock};
  local_network::ScopedSender network{[](int, std::span<const std::uint8_t>, const sockaddr_in&) { return 0; }};
  EngineDouble engine;
  linux_image_pack::ScopedEngine scoped_engine{engine.engine()};

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  platform::shell::RecordingShell pages_;
  platform::page_events::ScopedEmitter scoped_emitter{pages_};
  vm_events::ScopedUrlOpener scoped_opener{[this](std::string_view url) -> Status {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
  }};
};

// A profile of the environments answer.
json ubuntu_profile_json(bool qualified, bool installed, const std::string& release, const std::string& sha256,
                         std::optional<std::uint64_t> catalog_sequence = std::nullopt);
std::string environments_body(const std::vector<json>& profiles);

}  // namespace vm_test
