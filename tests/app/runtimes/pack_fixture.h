#pragma once
// A test home with the fake coordinator publishing minisign-signed packs, the test key built in and
// a fake clock (sleeps return at once and are recorded).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/runtimes/runtime_pack.h"
#include "common/crypto.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace runtimes_test {

struct Pack {
  std::string bytes;
  std::string sha256;
  std::string signature;
  nlohmann::json package;
};

inline std::string manifest_path(const std::string& package) { return "/app-updates/" + package + "/manifest"; }
inline std::string download_path(const std::string& package) {
  return "/app-updates/" + package + "/download/darwin-aarch64";
}

inline std::string sha256_of(std::string_view bytes) { return crypto::sha256_hex(bytes); }

class PackTest : public test_support::TempHomeTest {
 protected:
  fakes::FakeCoordinator server;
  fakes::UsingFakeCoordinator using_server{server};
  fakes::PackSigner signer;
  fakes::UsingPackKey using_key{signer};
  // Starts at the real time: the sweep at each download's start compares file times with it.
  clocks::FakeClock clock{true, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_clock{clock};

  std::string base() const { return server.base_url(); }

  // The catalog entry and package description of `bytes` as release `release`.
  Pack pack_of(const std::string& release, std::string bytes, nlohmann::json package = nlohmann::json::object()) {
    Pack p;
    p.sha256 = sha256_of(bytes);
    p.signature = signer.sign(bytes, "release " + release);
    package["release"] = release;
    package["archive_sha256"] = p.sha256;
    package["archive_bytes"] = bytes.size();
    p.package = std::move(package);
    p.bytes = std::move(bytes);
    return p;
  }

  std::string catalog_of(const std::string& package, const std::string& release, const Pack& p) {
    const nlohmann::json entry = {{"signature", p.signature},
                                  {"url", base() + download_path(package) + "?edition=signed"},
                                  {"archive_sha256", p.sha256},
                                  {"archive_bytes", p.bytes.size()},
                                  {"package", p.package}};
    return nlohmann::json{{"version", release}, {"sequence", 3}, {"platforms", {{"darwin-aarch64", entry}}}}.dump();
  }

  // Publishes the pack: its catalog answer and its archive, served with Range.
  Pack publish(const std::string& package, const std::string& release, std::string bytes,
               nlohmann::json description = nlohmann::json::object()) {
    Pack p = pack_of(release, std::move(bytes), std::move(description));
    server.on("GET", manifest_path(package), fakes::Reply{.body = catalog_of(package, release, p)});
    server.serve_bytes(download_path(package), p.bytes);
    return p;
  }
};

// Deterministic bytes that do not repeat within a block.
inline std::string bytes_of(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace runtimes_test
