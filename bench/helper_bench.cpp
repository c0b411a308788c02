// The helper's speed where a person waits on it: cutting request texts to user-perceived
// characters, and starting the program up to its first reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "helper/grapheme.h"

extern char** environ;

namespace {

// Window titles and accessibility texts as they come: Latin, emoji sequences, an Indic conjunct,
// CJK, a combining accent, a flag and Myanmar; whole pieces of it, at least `bytes` long.
std::string mixed_text(std::size_t bytes) {
  const std::string piece =
      "Save file as\xE2\x80\xA6 \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF "
      "\xE6\x96\x87\xE4\xBB\xB6 e\xCC\x81 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 \xE1\x80\x99\xE1\x80\xBC\xE1\x80\x94\xE1\x80\xBA ";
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

// A fresh helper answering one ping, then ending at end of input: what the host waits for at start.
void BM_StartAndPing(benchmark::State& state) {
  const std::string_view request = "{\"cmd\":\"ping\"}\n";
  const std::string_view expected = "{\"type\":\"pong\"}\n";
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(VH_HELPER_BIN), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, VH_HELPER_BIN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    bool answered = false;
    if (spawned == 0 && ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buffer[256];
      ssize_t n;
      while (reply.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0) reply.append(buffer, n);
      answered = reply == expected;
    }
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (!answered) return state.SkipWithError("the helper did not answer the ping");
  }
}
BENCHMARK(BM_StartAndPing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
