// The strict JSON reader (depth limit and duplicate keys checked while the value is built)
// against the library's plain parse of the same text, at several lengths: the time of each, and
// the ratio, which must not grow with the length. Arrays of host records, as a long `/me/hosts`
// answer brings them, read by the sorted and by the ordered reader; and one object of many
// members, as a peer's status document may be, read by the ordered reader, also with keys a peer
// chose to collide under a fixed hash. For that object the
// reference is the library's plain sorted parse: its own ordered parse walks every member per key.
//
// Run: build with -DVH_BENCH=ON, then build/bench/json_bench [objects] (default 200000; the
// lengths measured are objects/100, objects/10 and objects, in records and in members).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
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

std::string many_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"member_{:08x}\":{}", i == 0 ? "" : ",", i * 7919, i);
  return text + "}";
}

// Keys chosen, as a hostile peer could choose them, so that the library's fixed string hash gives
// them all the same low 16 bits, where the index places up to 32,768 keys.
std::string colliding_keys(std::size_t count) {
  std::string text = "{";
  std::size_t found = 0;
  for (std::uint64_t i = 0; found < count; ++i) {
    const std::string key = fmt::format("c{:x}", i);
    if ((std::hash<std::string_view>()(key) & 0xffff) != 0) continue;
    text += fmt::format("{}\"{}\":{}", found == 0 ? "" : ",", key, found);
    ++found;
  }
  return text + "}";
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

template <class Strict, class Plain>
void measure(const char* shape, std::size_t count, const std::string& text, Strict&& strict, Plain&& plain) {
  std::size_t sink = 0;
  const auto [strict_ms, plain_ms] = fastest_ms(
      [&] {
        auto parsed = strict(text);
        if (!parsed) {
          std::fprintf(stderr, "strict reader refused the text: %s\n", parsed.error().c_str());
          std::exit(1);
        }
        sink += parsed->size();
      },
      [&] { sink += plain(text).size(); });
  std::printf("%-10s %10zu %12.1f %12.1f %12.1f %8.2f\n", shape, count, static_cast<double>(text.size()) / (1 << 20),
              strict_ms, plain_ms, strict_ms / plain_ms);
  if (sink == 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t most = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::printf("%-10s %10s %12s %12s %12s %8s\n", "shape", "count", "MiB", "strict ms", "plain ms", "ratio");
  const auto plain = [](const std::string& text) { return nlohmann::json::parse(text); };
  for (const std::size_t count : {most / 100, most / 10, most})
    measure(
        "records", count, hosts(count), [](const std::string& text) { return json_text::parse(text); }, plain);
  // Small objects leave the library's ordered parse linear: there it is the reference.
  for (const std::size_t count : {most / 100, most / 10, most})
    measure(
        "ordered", count, hosts(count), [](const std::string& text) { return json_text::parse_ordered(text); },
        [](const std::string& text) { return nlohmann::ordered_json::parse(text); });
  for (const std::size_t count : {most / 100, most / 10, most})
    measure(
        "members", count, many_keys(count), [](const std::string& text) { return json_text::parse_ordered(text); },
        plain);
  // Finding such keys takes a while (65,536 hashes each): at most 20,000 of them.
  const std::size_t hostile = std::min<std::size_t>(most / 10, 20000);
  for (const std::size_t count : {hostile / 10, hostile})
    measure(
        "colliding", count, colliding_keys(count),
        [](const std::string& text) { return json_text::parse_ordered(text); }, plain);
  return 0;
}
