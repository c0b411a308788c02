// The full check of a voice runtime folder (every listed file hashed, the required set, both
// signatures) against `openssl dgst -sha256` and `sha256sum` of the same files, in alternating
// rounds: throughput of each as min / median / max, the ratios, and this process's peak memory
// before and after, which must stay flat however large the runtime is. The ratio to openssl
// leads: like the check, it hashes with the processor's SHA instructions, which coreutils'
// sha256sum does not use, so the sha256sum ratio flatters the check and follows for reference.
//
// Run: build with -DVH_BENCH=ON, then build/bench/voice_bench [MiB] [ROUNDS] (defaults 2048 and
// 3): a generated runtime of that size, many small files and a few large ones, in a temporary
// folder.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "bench/bench_support.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/json.h"
#include "common/process.h"
#include "common/tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes `bytes` bytes that do not repeat and answers their SHA-256.
std::string make_file(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull ^ seed;
  crypto::Sha256Stream digest;
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(block.size(), bytes - done);
    for (std::size_t j = 0; j + 8 <= n; j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + j, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    digest.update(std::string_view(block.data(), n));
    done += n;
  }
  return digest.finish_hex();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  test_support::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream codesign(bin / "codesign");
    codesign << "#!/bin/sh\n[ \"$1\" = -d ] && printf 'flags=0x10000(runtime)\\nTeamIdentifier=%s\\n' \"$VH_TEAM\" "
                ">&2\nexit 0\n";
  }
  fs::permissions(bin / "codesign", fs::perms::owner_all);
  tools::ScopedOverride codesign("codesign", bin / "codesign");
  env::ScopedVar team("VH_TEAM", build_constants::team_id());

  // A quarter in 20,000 small files, the rest in three large ones.
  nlohmann::json files = nlohmann::json::object();
  std::vector<std::string> paths;
  const std::size_t total = total_mib << 20;
  const std::size_t small_count = 20000;
  const std::size_t small = total / 4 / small_count;
  for (std::size_t i = 0; i < small_count; ++i) {
    const std::string name = "models/small/" + std::to_string(i % 100) + "/f" + std::to_string(i);
    files[name] = make_file(runtime / name, small, i);
    paths.push_back(name);
  }
  for (const char* name :
       {"python/bin/python3", "nemo/bin/nemo-speech", "models/pocket.yaml", "models/smart-turn-v3.2-cpu.onnx"}) {
    files[name] = make_file(runtime / name, 4096, paths.size());
    paths.push_back(name);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = i == 0 ? "models/nemotron-en.gguf" : "models/large-" + std::to_string(i);
    files[name] = make_file(runtime / name, (total - total / 4) / 3, 1000 + i);
    paths.push_back(name);
  }
  std::ofstream(runtime / "voice-manifest.json")
      << nlohmann::json{{"schema", 1}, {"release", "bench"}, {"platform", "darwin-aarch64"}, {"files", files}}.dump();
  const double rss_before = peak_rss_mib();

  using Clock = std::chrono::steady_clock;
  const double mib = static_cast<double>(total_mib);
  const auto throughput = [mib](Clock::time_point start) {
    return mib / std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The same files through a command line tool, 2000 to a call.
  const auto hash_all = [&](const std::vector<std::string>& tool) {
    const auto start = Clock::now();
    for (std::size_t at = 0; at < paths.size(); at += 2000) {
      std::vector<std::string> argv_ = tool;
      for (std::size_t i = at; i < std::min(paths.size(), at + 2000); ++i)
        argv_.push_back((runtime / paths[i]).string());
      auto ran = process::run(argv_, {.discard_output = true});
      if (!ran || !ran->success()) throw std::runtime_error(tool[0] + " failed");
    }
    return throughput(start);
  };
  const std::vector<bench::Side> sides = {{"validate_runtime",
                                           [&] {
                                             const auto start = Clock::now();
                                             if (auto valid = voice_runtime::validate_runtime(runtime, "bench");
                                                 !valid) {
                                               throw std::runtime_error("validate_runtime: " + valid.error());
                                             }
                                             return throughput(start);
                                           }},
                                          {"openssl dgst -sha256",
                                           [&] {
                                             return hash_all({"openssl", "dgst", "-sha256"});
                                           }},
                                          {"sha256sum", [&] { return hash_all({"sha256sum"}); }}};
  try {
    const auto figures = bench::alternate(rounds, sides);
    std::printf("runtime: %zu files, %zu MiB, %d rounds; MiB/s\n", paths.size(), total_mib, rounds);
    for (std::size_t i = 0; i < sides.size(); ++i) bench::print_spread(sides[i].name, figures[i], "MiB/s");
    bench::print_ratio("throughput validate / openssl", figures[0], figures[1]);
    bench::print_ratio("throughput validate / sha256sum", figures[0], figures[2]);
    bench::print_load();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_bench: %s\n", e.what());
    return 1;
  }
  std::printf("peak memory: %.1f MiB before the check, %.1f MiB after\n", rss_before, peak_rss_mib());
  return 0;
}
