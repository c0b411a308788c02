// The full check of a voice runtime folder (every listed file hashed, the required set, both
// signatures) against `sha256sum` of the same files: throughput of each and the ratio, and this
// process's peak memory before and after, which must stay flat however large the runtime is.
//
// Run: build with -DVH_BENCH=ON, then build/bench/voice_bench [MiB] (default 2048): a generated
// runtime of that size, many small files and a few large ones, in a temporary folder.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/runtimes/runtime_pack.h"
#include "app/voice/voice_runtime.h"
#include "common/build_constants.h"
#include "common/env.h"
#include "common/crypto.h"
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
  runtime_pack::Sha256 digest;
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
  return digest.hex();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  test_support::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream codesign(bin / "codesign");
    codesign << "#!/bin/sh\n[ \"$1\" = -d ] && printf 'flags=0x10000(runtime)\\nTeamIdentifier=%s\\n' \"$VH_TEAM\" >&2\nexit 0\n";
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
  for (const char* name : {"python/bin/python3", "nemo/bin/nemo-speech", "models/pocket.yaml",
                           "models/smart-turn-v3.2-cpu.onnx"}) {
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

  const auto t0 = std::chrono::steady_clock::now();
  auto valid = voice_runtime::validate_runtime(runtime, "bench");
  const auto t1 = std::chrono::steady_clock::now();
  if (!valid) {
    std::fprintf(stderr, "validate_runtime: %s\n", valid.error().c_str());
    return 1;
  }
  for (std::size_t at = 0; at < paths.size(); at += 2000) {
    std::vector<std::string> argv_ = {"sha256sum"};
    for (std::size_t i = at; i < std::min(paths.size(), at + 2000); ++i) argv_.push_back((runtime / paths[i]).string());
    process::Options quiet;
    quiet.discard_output = true;
    auto ran = process::run(argv_, quiet);
    if (!ran || !ran->success()) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
  }
  const auto t2 = std::chrono::steady_clock::now();
  const double ours = std::chrono::duration<double>(t1 - t0).count();
  const double theirs = std::chrono::duration<double>(t2 - t1).count();
  const double mib = static_cast<double>(total_mib);
  std::printf("runtime: %zu files, %zu MiB\n", paths.size(), total_mib);
  std::printf("validate_runtime: %.2f s, %.1f MiB/s\n", ours, mib / ours);
  std::printf("sha256sum:        %.2f s, %.1f MiB/s\n", theirs, mib / theirs);
  std::printf("throughput ratio (validate_runtime / sha256sum): %.2f\n", theirs / ours);
  std::printf("peak memory: %.1f MiB before the check, %.1f MiB after\n", rss_before, peak_rss_mib());
  return 0;
}
