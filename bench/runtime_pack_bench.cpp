// A signed runtime pack downloaded and verified by the engine (catalog request, stream into the
// locked partial, SHA-256 and minisign check in the same pass, staging rename), against
// `curl -o` of the same archive URL, both from the fake coordinator over loopback HTTPS with the
// file served from disk.
//
// Run: build with -DVH_BENCH=ON, then build/bench/runtime_pack_bench. Compare
//   BM_EngineDownload/<MiB>   bytes_per_second, and peak_rss_mib (this process's high-water mark
//                             after the size ran: the server shares the process, so it is an
//                             upper bound; it must not grow with the size)
//   BM_CurlDownload/<MiB>     bytes_per_second of curl -o (no checks at all)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "app/runtimes/runtime_pack.h"
#include "common/env.h"
#include "common/process.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/pack_signer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackage = "quorl-host-runtime-exo";
constexpr std::string_view kRelease = "v1.0.71-vantor.3";

double peak_rss_mib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Writes `mib` MiB of bytes that do not repeat, in 1 MiB blocks.
void make_file(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + j, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string sha256_of_file(const fs::path& path) { return *runtime_pack::sha256_file(path); }

// One published pack per size, with the coordinator, the key and a private HOME.
struct World {
  test_support::TempDir dir;
  env::ScopedHome home{dir.path() / "home"};
  fakes::FakeCoordinator server;
  fakes::UsingFakeCoordinator using_server{server};
  fakes::PackSigner signer;
  fakes::UsingPackKey using_key{signer};

  std::string archive_url(std::size_t mib) const {
    return server.base_url() + "/app-updates/" + std::string(kPackage) + "-" + std::to_string(mib) +
           "/download/darwin-aarch64?size=" + std::to_string(mib);
  }
  std::string package(std::size_t mib) const { return std::string(kPackage) + "-" + std::to_string(mib); }

  void publish(std::size_t mib) {
    if (published.contains(mib)) return;
    const fs::path file = dir.path() / ("pack-" + std::to_string(mib) + ".tar.gz");
    make_file(file, mib);
    const std::string digest = sha256_of_file(file);
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    const nlohmann::json entry = {
        {"signature", signer.sign_file(file, "bench")},
        {"url", archive_url(mib)},
        {"archive_sha256", digest},
        {"archive_bytes", bytes},
        {"package", {{"release", kRelease}, {"archive_sha256", digest}, {"archive_bytes", bytes}}}};
    const std::string catalog =
        nlohmann::json{{"version", kRelease}, {"platforms", {{"darwin-aarch64", entry}}}}.dump();
    server.on("GET", "/app-updates/" + package(mib) + "/manifest", fakes::Reply{.body = catalog});
    server.serve_file("/app-updates/" + package(mib) + "/download/darwin-aarch64", file);
    published.insert(mib);
  }

  std::set<std::size_t> published;
};

World& world() {
  static auto* w = new World;
  return *w;
}

void BM_EngineDownload(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  World& w = world();
  w.publish(mib);
  const fs::path folder = w.dir.path() / "downloads";
  for (auto _ : state) {
    auto pack = runtime_pack::download(w.server.base_url(), "bench-token", w.package(mib), std::string(kRelease),
                                       folder);
    if (!pack) {
      state.SkipWithError(pack.error().c_str());
      return;
    }
  }  // the staged archive goes with the pack
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["peak_rss_mib"] = peak_rss_mib(RUSAGE_SELF);
}

void BM_CurlDownload(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  World& w = world();
  w.publish(mib);
  const fs::path out = w.dir.path() / "curl-out";
  for (auto _ : state) {
    auto run = process::run({"/usr/bin/curl", "-s", "-S", "-f", "--cacert", w.server.ca_file().string(), "-o", out.string(),
                             w.archive_url(mib)});
    if (!run || !run->success()) {
      state.SkipWithError("curl failed");
      return;
    }
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["peak_rss_mib_children"] = peak_rss_mib(RUSAGE_CHILDREN);
}

BENCHMARK(BM_EngineDownload)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
