// The helper's speed where a person waits on it: starting the program up to its first reply,
// answering pipelined requests, and a whole short life (start, one ping, end of input, exit),
// each raced against a plain C program that answers lines (bench/line_echo.c) in alternating
// rounds; then cutting request texts to user-perceived characters. The pipelined pings are raced
// in each spelling a host may write: the exact line the helper answers without reading it, and
// others that it reads as JSON (spaces, another member, the members in another order, an escaped
// letter), each against the echo of the same line: in each round both programs run side by side
// and answer batches of the pings in turn.
//
// Both sides of a race run on one and the same processor, as `taskset -c N` would pin them (the
// last processor this benchmark may use; the benchmark's own threads keep off it): where the
// scheduler places each side freely, its choice of processors moves the ratio more than the
// programs do.
//
// Run: build with -DVH_BENCH=ON, then build/bench/helper_bench [--rounds N] [--pings N]
// [Google Benchmark flags]. The races print min / median / max of each side and the ratios.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "helper/grapheme.h"

namespace {

// Window titles and accessibility texts as they come: Latin, emoji sequences, an Indic conjunct,
// CJK, a combining accent, a flag and Myanmar; whole pieces of it, at least `bytes` long.
std::string mixed_text(std::size_t bytes) {
  const std::string piece =
      "Save file as\xE2\x80\xA6 \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB "
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF "
      "\xE6\x96\x87\xE4\xBB\xB6 e\xCC\x81 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 "
      "\xE1\x80\x99\xE1\x80\xBC\xE1\x80\x94\xE1\x80\xBA ";
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

// The helper's own text limit.
constexpr std::size_t kMaxClusters = 256;

void BM_TruncateShort(benchmark::State& state) {
  const std::string text = "request-7f3a";  // a typical request id
  for (auto _ : state) benchmark::DoNotOptimize(helper::truncate_graphemes(text, kMaxClusters));
}
BENCHMARK(BM_TruncateShort);

void BM_TruncateMixed(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(helper::truncate_graphemes(text, kMaxClusters));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TruncateMixed)->Arg(1 << 10)->Arg(1 << 16);

void BM_CountMixed(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(helper::grapheme_count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CountMixed)->Arg(1 << 10)->Arg(1 << 16);

// A thread's first call pays for its own iterator; the thread itself is part of the figure.
void BM_FirstCallOnNewThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread worker([] { benchmark::DoNotOptimize(helper::truncate_graphemes("request-7f3a", kMaxClusters)); });
    worker.join();
  }
}
BENCHMARK(BM_FirstCallOnNewThread)->UseRealTime();

}  // namespace

// ---- Races against a plain C program ---------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing = "{\"cmd\":\"ping\"}\n";
// Every way of writing the ping that the race tries, the exact line first.
constexpr std::string_view kPingSpellings[] = {
    kPing,
    "{ \"cmd\": \"ping\" }\n",
    "{\"cmd\":\"ping\",\"request_id\":\"r-17\"}\n",
    "{\"request_id\":\"r-17\",\"cmd\":\"ping\"}\n",
    "{\"cmd\":\"p\\u0069ng\"}\n",
};

// Reads until `lines` line ends have come; false when the output ends first.
bool read_lines(bench::Piped& p, std::size_t lines) {
  while (lines > 0) {
    if (!p.fill()) return false;
    auto& out = p.output();
    lines -= std::min<std::size_t>(lines, static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
    out.clear();
  }
  return true;
}

// The processor both sides run on.
int race_processor = -1;

// Keeps the calling thread, and the threads it starts from now on, off the race's processor.
void keep_off_race_processor() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  CPU_CLR(race_processor, &set);
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

// `program` started on the race's processor alone: it inherits the mask of the thread that starts
// it, which has its own back at once.
std::unique_ptr<bench::Piped> start_pinned(const char* program, const std::vector<std::string>& env) {
  cpu_set_t own, one;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("cannot read the processor mask");
  CPU_ZERO(&one);
  CPU_SET(race_processor, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot pin to the race's processor");
  std::unique_ptr<bench::Piped> p;
  try {
    p = std::make_unique<bench::Piped>(std::vector<std::string>{program}, env);
  } catch (...) {
    ::sched_setaffinity(0, sizeof own, &own);
    throw;
  }
  ::sched_setaffinity(0, sizeof own, &own);
  return p;
}

// Milliseconds from starting `program` to its answer to one ping; the CPU milliseconds it used
// until then go to `cpu_ms` (on a loaded machine the fairer figure: waiting for a processor is
// not the program's cost).
double first_reply_ms(const char* program, const std::vector<std::string>& env, std::vector<double>& cpu_ms) {
  const auto start = Clock::now();
  auto piped = start_pinned(program, env);
  bench::Piped& p = *piped;
  if (!p.send(kPing) || !read_lines(p, 1)) {
    throw std::runtime_error(std::string(program) + " did not answer");
  }
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  cpu_ms.push_back(1000 * bench::cpu_seconds(p.pid()));
  return wall;
}

// One side of a pipelined race: a program, started, that has answered one ping, so that its
// start-up is not counted.
struct Answering {
  explicit Answering(const char* program, const std::vector<std::string>& env)
      : name(program), piped(start_pinned(program, env)) {
    if (!piped->send(kPing) || !read_lines(*piped, 1)) throw std::runtime_error(name + " did not answer");
  }
  // Writes `batch` (whole lines) from a thread of its own, as both pipes fill up while the
  // answers are read, and answers the CPU seconds the program used for them.
  double answer(const std::string& batch, std::size_t lines) {
    bench::await_idle(piped->pid());
    const double before = bench::cpu_seconds(piped->pid());
    std::thread writer([&] { piped->send(batch); });
    const bool answered = read_lines(*piped, lines);
    writer.join();
    if (!answered) throw std::runtime_error(name + " stopped answering");
    bench::await_idle(piped->pid());
    return bench::cpu_seconds(piped->pid()) - before;
  }
  std::string name;
  std::unique_ptr<bench::Piped> piped;
};

// CPU microseconds the helper and the echo each spend per ping written as `ping`, batch by
// batch, over `pings` each. Both programs run the whole time and answer batches of the pings in
// turn, so that each pair of batches meets the same machine: on a shared one, its load changes
// faster than a race of separate runs could follow.
void cpu_us_per_ping(const std::vector<std::string>& env, std::size_t pings, std::string_view ping,
                     std::vector<double>& helper_us, std::vector<double>& echo_us) {
  constexpr std::size_t kTurns = 50;
  Answering helper(VH_HELPER_BIN, env), echo(VH_LINE_ECHO_BIN, env);
  const std::size_t lines = std::max<std::size_t>(1, pings / kTurns);
  std::string batch;
  batch.reserve(lines * ping.size());
  for (std::size_t i = 0; i < lines; ++i) batch += ping;
  const double per_ping = 1e6 / static_cast<double>(lines);
  for (std::size_t turn = 0; turn < kTurns; ++turn) {
    // Each turn starts with the other side, so neither always follows the other.
    double helper_cpu = 0, echo_cpu = 0;
    if (turn % 2 == 0) {
      helper_cpu = helper.answer(batch, lines);
      echo_cpu = echo.answer(batch, lines);
    } else {
      echo_cpu = echo.answer(batch, lines);
      helper_cpu = helper.answer(batch, lines);
    }
    helper_us.push_back(helper_cpu * per_ping);
    echo_us.push_back(echo_cpu * per_ping);
  }
}

// CPU milliseconds of a whole short life: started, asked one ping, its input closed, ended.
double life_cpu_ms(const char* program, const std::vector<std::string>& env) {
  auto piped = start_pinned(program, env);
  if (!piped->send(kPing) || !read_lines(*piped, 1)) throw std::runtime_error(std::string(program) + " did not answer");
  return 1000 * piped->wait_cpu();
}

// The last processor this benchmark may use, away from the first ones where the system's own
// work tends to run.
int last_processor() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot read the processor mask");
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  throw std::runtime_error("no processor to run on");
}

// Both sides run on a display of the benchmark's own, as the helper runs on the owner's.
void race(int rounds, std::size_t pings) {
  race_processor = last_processor();
  keep_off_race_processor();
  const bench::Xvfb display("1280x800x24");
  const auto env = bench::environment_with_display(display.name());
  bench::print_load();
  std::printf("both sides on processor %d\n", race_processor);
  std::printf("start to the first reply, %d rounds (ms)\n", rounds);
  std::vector<double> helper_cpu, echo_cpu;
  const auto start =
      bench::alternate(rounds, {{"helper", [&] { return first_reply_ms(VH_HELPER_BIN, env, helper_cpu); }},
                                {"line echo", [&] { return first_reply_ms(VH_LINE_ECHO_BIN, env, echo_cpu); }}});
  bench::print_spread("helper", start[0], "ms");
  bench::print_spread("C line echo", start[1], "ms");
  bench::print_ratio("helper / C line echo", start[0], start[1]);
  bench::print_spread("helper CPU", helper_cpu, "ms");
  bench::print_spread("C line echo CPU", echo_cpu, "ms");
  bench::print_ratio("helper / C line echo CPU", helper_cpu, echo_cpu);
  for (const std::string_view ping : kPingSpellings) {
    std::printf("\nCPU per pipelined ping written %.*s, %d rounds of %zu pings in batches, by batch (us)\n",
                static_cast<int>(ping.size() - 1), ping.data(), rounds, pings);
    std::vector<std::vector<double>> loop(2);
    for (int round = 0; round < rounds; ++round) cpu_us_per_ping(env, pings, ping, loop[0], loop[1]);
    bench::print_spread("helper", loop[0], "us");
    bench::print_spread("C line echo", loop[1], "us");
    bench::print_ratio("helper / C line echo", loop[0], loop[1]);
  }
  std::printf("\nwhole life: start, one ping, end of input, %d rounds (CPU ms)\n", rounds);
  const auto life = bench::alternate(rounds, {{"helper", [&] { return life_cpu_ms(VH_HELPER_BIN, env); }},
                                              {"line echo", [&] { return life_cpu_ms(VH_LINE_ECHO_BIN, env); }}});
  bench::print_spread("helper", life[0], "ms");
  bench::print_spread("C line echo", life[1], "ms");
  bench::print_ratio("helper / C line echo", life[0], life[1]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// The races first (--rounds N, --pings N), then the measurements above (Google Benchmark's flags).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int rounds = 9;
  std::size_t pings = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string_view(argv[i]) == "--pings") pings = std::max(1ul, std::strtoul(argv[i + 1], nullptr, 10));
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    race(rounds, pings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
