// The strict JSON reader (depth limit and duplicate keys checked while the value is built)
// against the library's plain parse of the same text, on arrays of host records as a long
// `/me/hosts` answer brings them, at several lengths: the time of each, and the ratio, which must
// not grow with the length.
//
// Run: build with -DVH_BENCH=ON, then build/bench/json_bench [objects] (default 200000; the
// lengths measured are objects/100, objects/10 and objects).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace {

std::string hosts(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"id":"host_{0:08x}","name":"mac-{0}","status":"online","capabilities":{{"vms":true,"voice":false,)"
        R"("slots":{1}}},"agents":[],"last_seen":"2026-11-0{2}T10:00:00Z","score":{3}.5}})",
        i, i % 7, i % 9 + 1, i % 100);
  }
  return text + "]";
}

// Processor time of this thread, so that other work on the machine does not count.
double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The fastest of seven runs of each, taken in turns, in milliseconds of processor time.
template <class A, class B>
std::pair<double, double> fastest_ms(A&& a, B&& b) {
  double best_a = 1e300, best_b = 1e300;
  for (int i = 0; i < 7; ++i) {
    double start = cpu_ms();
    a();
    best_a = std::min(best_a, cpu_ms() - start);
    start = cpu_ms();
    b();
    best_b = std::min(best_b, cpu_ms() - start);
  }
  return {best_a, best_b};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t most = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::printf("%10s %12s %12s %12s %8s\n", "objects", "MiB", "strict ms", "plain ms", "ratio");
  for (const std::size_t count : {most / 100, most / 10, most}) {
    const std::string text = hosts(count);
    std::size_t sink = 0;
    const auto [strict, plain] = fastest_ms(
        [&] {
          auto parsed = json_text::parse(text);
          if (!parsed) {
            std::fprintf(stderr, "strict reader refused the text: %s\n", parsed.error().c_str());
            std::exit(1);
          }
          sink += parsed->size();
        },
        [&] { sink += nlohmann::json::parse(text).size(); });
    std::printf("%10zu %12.1f %12.1f %12.1f %8.2f\n", count, static_cast<double>(text.size()) / (1 << 20), strict,
                plain, strict / plain);
    if (sink == 0) return 1;
  }
  return 0;
}
