// A signed runtime pack downloaded and verified by the engine (catalog request, stream into the
// locked partial, SHA-256 and minisign check in the same pass, flush, staging rename), against
// `curl -o` of the same archive URL alone, and against the same work done by the usual tools one
// after another: `curl -o`, `openssl dgst -sha256` (the fastest digest a user has at hand: the
// same library's SHA-256 as curl's TLS, several times as fast as coreutils' sha256sum here),
// `minisign -V` and `sync` of the file. All from the fake
// coordinator over loopback HTTPS with the file served from disk, in alternating rounds.
//
// Every side is counted from its programs' starts to their ends, alike: the engine runs in a
// process of its own (this program again, with --engine), whose whole life is its side's time and
// CPU, as the tools' four lives are the chain's. The server is a thread of this process, and no
// side's CPU time counts it. With --processors N, every side runs on the last N processors this
// program may use and the server on the others, so that the sides compete for the same
// processors alike and the server competes with neither.
//
// Run: build with -DVH_BENCH=ON, then build/bench/runtime_pack_bench [ROUNDS] [--processors N]
// [MiB ...] (defaults 3, every processor, and 64 and 1024). For each size it prints the load, each
// side's seconds as min / median / max, the ratios of the engine's time to each other side's, the
// CPU time of the engine, of curl -o and of the whole chain with the engine's ratios to both, the
// CPU milliseconds per MiB of each, and the engine's peak memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtimes/runtime_pack.h"
#include "bench/bench_support.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/http.h"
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

std::string sha256_of_file(const fs::path& path) { return *crypto::sha256_file_hex(path); }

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
  fs::path signature_file(std::size_t mib) const { return dir.path() / ("pack-" + std::to_string(mib) + ".minisig"); }

  void publish(std::size_t mib) {
    if (published.contains(mib)) return;
    const fs::path file = dir.path() / ("pack-" + std::to_string(mib) + ".tar.gz");
    make_file(file, mib);
    const std::string digest = sha256_of_file(file);
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    const std::string signature = signer.sign_file(file, "bench");
    std::ofstream(signature_file(mib)) << signature;
    const nlohmann::json entry = {
        {"signature", signature},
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system time, in seconds, of this process (`who` RUSAGE_SELF, every thread, those that
// ended included) or of its children that have ended (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  double total = 0;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  return total;
}

// The engine's side, in a process of its own pointed at the server: the download's seconds, its
// CPU seconds (the download's threads all ended by then) and the process's peak memory.
struct EngineFigures {
  double seconds = 0, cpu = 0, peak_mib = 0;
};

// The child: --engine BASE_URL CA_FILE KEY_LINE HOME PACKAGE FOLDER. Prints "<seconds> <cpu>
// <peak MiB>" of the download alone, or an error on standard error and exits 1.
int engine_child(char** argv) {
  const http::ScopedTrustedCa trust(argv[1]);
  const build_constants::Override values({.coordinator_base = argv[0], .runtime_pack_public_key = argv[2]});
  const env::ScopedHome home{fs::path(argv[3])};
  const auto start = Clock::now();
  const double cpu = cpu_seconds(RUSAGE_SELF);
  auto pack = runtime_pack::download(argv[0], "bench-token", argv[4], std::string(kRelease), argv[5]);
  const double took = seconds_since(start);
  const double used = cpu_seconds(RUSAGE_SELF) - cpu;
  if (!pack) {
    std::fprintf(stderr, "runtime_pack_bench: %s\n", pack.error().c_str());
    return 1;
  }
  std::printf("%.6f %.6f %.3f\n", took, used, peak_rss_mib(RUSAGE_SELF));
  return 0;  // the staged archive goes with the pack, after the clocks stopped
}

// The engine's process, start to end: its seconds and CPU seconds, and the peak memory it reports.
EngineFigures run_engine(const World& w, std::size_t mib, const fs::path& folder) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto ran = process::run({self, "--engine", w.server.base_url(), w.server.ca_file().string(), w.signer.key_line(),
                           (w.dir.path() / "home").string(), w.package(mib), folder.string()},
                          {});
  const double took = seconds_since(start);
  if (!ran || !ran->success()) {
    throw std::runtime_error("the engine failed: " + (ran ? ran->err : ran.error()));
  }
  EngineFigures alone;
  if (std::sscanf(ran->out.c_str(), "%lf %lf %lf", &alone.seconds, &alone.cpu, &alone.peak_mib) != 3) {
    throw std::runtime_error("the engine said: " + ran->out);
  }
  return {took, cpu_seconds(RUSAGE_CHILDREN) - cpu, alone.peak_mib};
}

// Runs one tool of the chain; throws when it fails.
void tool(const std::vector<std::string>& argv) {
  auto ran = process::run(argv, {.discard_output = true});
  if (!ran || !ran->success()) throw std::runtime_error(argv[0] + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "--engine") return engine_child(argv + 2);
  int rounds = 3, processors = 0;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--processors" && i + 1 < argc) {
      processors = std::max(1, std::atoi(argv[++i]));
    } else if (i == 1) {
      rounds = std::max(1, std::atoi(argv[i]));
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {64, 1024};
  try {
    std::optional<cpu_set_t> race;
    if (processors > 0) {
      race = bench::last_processors(processors);
      bench::keep_off(*race);  // the server's threads start from this one
    }
    World w;  // its folder, with a pack of every size, goes when the benchmark ends
    const fs::path folder = w.dir.path() / "downloads";
    const fs::path out = w.dir.path() / "curl-out";
    // Every side runs on the race's processors, when it has some.
    const auto pinned = [&] { return race ? std::make_optional<bench::Pinned>(*race) : std::nullopt; };
    for (const std::size_t mib : sizes) {
      w.publish(mib);
      const auto curl = [&] {
        tool({"curl", "-s", "-S", "-f", "--cacert", w.server.ca_file().string(), "-o", out.string(),
              w.archive_url(mib)});
      };
      std::vector<double> engine_cpu, curl_cpu, chain_cpu, engine_peak;
      // The CPU seconds of the children that end while `work` runs.
      const auto children_cpu = [](const auto& work) {
        const double before = cpu_seconds(RUSAGE_CHILDREN);
        work();
        return cpu_seconds(RUSAGE_CHILDREN) - before;
      };
      const std::vector<bench::Side> sides = {{"engine",
                                               [&] {
                                                 const auto on = pinned();
                                                 const EngineFigures f = run_engine(w, mib, folder);
                                                 engine_cpu.push_back(f.cpu);
                                                 engine_peak.push_back(f.peak_mib);
                                                 return f.seconds;
                                               }},
                                              {"curl -o",
                                               [&] {
                                                 const auto on = pinned();
                                                 const auto start = Clock::now();
                                                 curl_cpu.push_back(children_cpu(curl));
                                                 const double took = seconds_since(start);
                                                 fs::remove(out);
                                                 return took;
                                               }},
                                              {"curl, openssl dgst, minisign, sync", [&] {
                                                 const auto on = pinned();
                                                 const auto start = Clock::now();
                                                 chain_cpu.push_back(children_cpu([&] {
                                                   curl();
                                                   tool({"openssl", "dgst", "-sha256", out.string()});
                                                   tool({"minisign", "-V", "-q", "-P", w.signer.key_line(), "-m",
                                                         out.string(), "-x", w.signature_file(mib).string()});
                                                   tool({"sync", out.string()});
                                                 }));
                                                 const double took = seconds_since(start);
                                                 fs::remove(out);
                                                 return took;
                                               }}};
      bench::print_load();
      const auto figures = bench::alternate(rounds, sides);
      std::printf("%zu MiB, %d rounds, %s; seconds, each side from its programs' starts to their ends\n", mib, rounds,
                  race ? ("on processors " + bench::processor_list(*race)).c_str() : "on every processor");
      for (std::size_t i = 0; i < sides.size(); ++i) bench::print_spread(sides[i].name, figures[i], "s");
      bench::print_ratio("engine / curl -o", figures[0], figures[1]);
      bench::print_ratio("engine / curl and the checks", figures[0], figures[2]);
      std::printf("CPU seconds, the server's share in none\n");
      bench::print_spread("engine", engine_cpu, "s");
      bench::print_spread("curl -o", curl_cpu, "s");
      bench::print_spread("curl, openssl dgst, minisign, sync", chain_cpu, "s");
      bench::print_ratio("CPU engine / curl -o", engine_cpu, curl_cpu);
      bench::print_ratio("CPU engine / curl and the checks", engine_cpu, chain_cpu);
      std::printf("CPU milliseconds per MiB\n");
      const auto per_mib = [&](std::vector<double> cpu) {
        for (double& c : cpu) c = 1000 * c / static_cast<double>(mib);
        return cpu;
      };
      bench::print_spread("engine", per_mib(engine_cpu), "ms");
      bench::print_spread("curl, openssl dgst, minisign, sync", per_mib(chain_cpu), "ms");
      bench::print_spread("peak memory of the engine", engine_peak, "MiB");
      bench::print_load();
      std::printf("\n");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime_pack_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
