/*
 * Builds what the VM tests run against: catalog and environment JSON, image archives and VM
 * folders on disk, a double of the download engine and listeners for the guest's SSH port. An
 * archive from make_image_archive can be set as EngineDouble's archive, and a download then copies
 * it into the caller's folder. The lambdas from engine() read the double's fields when they are
 * called, so a test can change an answer after the engine is installed. Counters and tokens are
 * written under the double's mutex, while hooks and callbacks run outside it.
 */
#include "tests/app/vm/vm_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/install_cleanup.h"
#include "tests/support/temp_dir.h"

namespace vm_test {

json package(const std::string& release, const std::string& digest, std::uint64_t bytes) {
  return json{{"guest_profile", "ubuntu-26.04-arm64"},
              {"template_name", "quorl-template-ubuntu-2604-arm64"},
              {"release", release},
              {"archive_bytes", bytes},
              {"archive_sha256", digest},
              {"source_revision", "src-1"},
              {"wellmere_revision", "wm-1"}};
}

// The quotes let the folder contain spaces, but not a single quote. ASSERT_EQ returns only from
// this function, so a caller carries on after a failed command unless it checks for the failure
// itself.
void shell(const fs::path& folder, const std::string& command) {
  const std::string full = "cd '" + folder.string() + "' && " + command;
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

// An unset member of `files` leaves that file out, which gives an incomplete image. Running tar
// inside pack-source makes the entries start with vm/, and the archive lies beside that folder so
// that tar does not pack its own output.
fs::path make_image_archive(const fs::path& folder, const PackFiles& files) {
  const fs::path source = folder / "pack-source";
  fs::create_directories(source / "vm");
  if (files.config) test_support::write_text(source / "vm" / "config.json", *files.config);
  if (files.disk) test_support::write_text(source / "vm" / "disk.img", "disk bytes");
  if (files.nvram) test_support::write_text(source / "vm" / "nvram.bin", "nvram bytes");
  const fs::path archive = folder / "image.tar.gz";
  shell(source, "tar -czf '" + archive.string() + "' vm");
  return archive;
}

// The lambdas capture `this`, so the double must stay in place and outlive every copy of the
// engine.
linux_image_pack::Engine EngineDouble::engine() {
  linux_image_pack::Engine e;
  e.latest_catalog = [this](const std::string&, const std::string& token,
                            const std::string&) -> Result<linux_image_pack::CatalogRelease> {
    // The hook runs before the lock is taken, so one that blocks does not stall other users of the
    // mutex.
    if (on_catalog) on_catalog();
    std::lock_guard lock(mutex);
    ++catalog_calls;
    tokens.push_back(token);
    if (!release) return fail(catalog_error);
    return *release;
  };
  e.download_latest_with_events =
      [this](const std::string&, const std::string& token, const std::string&, const fs::path& folder,
             linux_image_pack::ProgressCallback progress_cb,
             linux_image_pack::RetryNoteCallback retry_cb) -> Result<linux_image_pack::DownloadedPack> {
    if (on_download) on_download();
    // The steps are copied under the lock and replayed after it is released, so a callback may
    // take the mutex itself.
    std::vector<std::uint64_t> retry_steps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_steps;
    {
      std::lock_guard lock(mutex);
      ++downloads;
      tokens.push_back(token);
      retry_steps = retries;
      progress_steps = progress;
    }
    // The first retry is attempt 2: retries {100, 200} report (2, 5, 100) and then (3, 5, 200).
    std::uint32_t attempt = 2;
    for (auto kept : retry_steps) retry_cb(attempt++, 5, kept);
    for (auto [received, total] : progress_steps) progress_cb(received, total);
    // The failure comes after the notes and progress, as in a transfer that breaks off midway, and
    // leaves no staged file.
    if (!download_error.empty()) return fail(download_error);
    fs::create_directories(folder);
    // The count keeps names apart: the first download ends in -1.tar.gz, the second in -2.tar.gz.
    const fs::path staged = folder / (".quorl-host-lume-linux-image-download-" + std::to_string(downloads) + ".tar.gz");
    fs::copy_file(archive, staged, fs::copy_options::overwrite_existing);
    return linux_image_pack::DownloadedPack(sequence, staged, package);
  };
  e.partial_bytes = [this](const fs::path&, std::string_view, std::string_view) { return partial; };
  return e;
}

// The first bind asks for port 0 and the kernel picks one; getsockname reads it back, and the
// other eight addresses bind that same port.
GuestPort::GuestPort() {
  for (int last = 1; last <= 9; ++last) {
    fd::Owned socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(0x7F000000u + static_cast<std::uint32_t>(last));
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << last;
    EXPECT_EQ(::listen(socket.get(), 64), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    sockets_.push_back(std::move(socket));
  }
  // Started once sockets_ is complete; the list does not change afterwards, so the thread reads it
  // without a lock.
  acceptor_ = std::thread([this] {
    std::vector<pollfd> polled;
    for (const auto& socket : sockets_) polled.push_back(pollfd{socket.get(), POLLIN, 0});
    while (!stop_) {
      // The 20 ms timeout bounds how long the destructor waits for stop_ to be noticed.
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (const auto& p : polled)
        if (p.revents & POLLIN) fd::Owned accepted(::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
}

GuestPort::~GuestPort() {
  stop_ = true;
  acceptor_.join();
}

// The port number is copied out before `gone` is destroyed and closes its listeners.
std::uint16_t closed_port() {
  GuestPort gone;
  return gone.port();
}

void VmTest::sign_in() {
  keychain.put(platform::keychain::kService, coordinator::session_account(coordinator::base()),
               json_text::to_compact(json{{"bearer_token", kSession}}));
  coordinator::reset_for_tests();  // a lookup made before must not remember "signed out"
}

void VmTest::make_vm_folder(const fs::path& folder, const json& pack, bool initialized,
                            std::optional<std::uint64_t> sequence) const {
  fs::create_directories(folder);
  test_support::write_text(folder / "config.json", R"({"os":"linux","macAddress":"2e:cd:05:6f:a1:03"})");
  test_support::write_text(folder / "disk.img", "disk");
  test_support::write_text(folder / "nvram.bin", "nvram");
  lume_linux_image::InstallRecord record{1, pack, initialized, sequence};
  ASSERT_TRUE(lume_linux_image::write_install_record(folder, record));
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> VmTest::events() {
  // The VM operations' own events: the setup log's lines are their runners'.
  auto sent = pages_.events();
  // Filters the returned copy only; the recorder keeps the setup log's events.
  std::erase_if(sent, [](const auto& event) { return event.first == platform::page_events::kSetupLog; });
  return sent;
}

std::vector<std::string> VmTest::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Without a sequence the catalog_sequence key is absent, not null.
json ubuntu_profile_json(bool qualified, bool installed, const std::string& release, const std::string& sha256,
                         std::optional<std::uint64_t> catalog_sequence) {
  json profile{{"guest_profile", "ubuntu-26.04-arm64"},
               {"template_name", "quorl-template-ubuntu-2604-arm64"},
               {"qualified", qualified},
               {"installed", installed},
               {"in_use", false},
               {"removable", true},
               {"release", release},
               {"sha256", sha256}};
  if (catalog_sequence) profile["catalog_sequence"] = *catalog_sequence;
  return profile;
}

std::string environments_body(const std::vector<json>& profiles) {
  return json_text::to_compact(json{{"profiles", profiles}});
}

}  // namespace vm_test
