// Starting a child from a large process: the ways common/process starts one, against a plain
// posix_spawn of the same program with the same descriptors, in the same process, alternating
// sides round by round. The process first fills a heap of its own (the desktop application with
// its web view holds a few hundred MiB), since the cost of copying a process grows with it.
//
//   run:   process::run({"/bin/true"})   against posix_spawn with input from the null device and
//          output and error on pipes read to their end, then waitpid
//   run by name: process::run({"true"}), found through PATH as host_status finds its tools,
//          against posix_spawnp of the same name with the same descriptors
//   start: process::start({"/bin/true"}) and its wait   against posix_spawn with input from the
//          null device, then waitpid
//
// Run: build with -DVH_BENCH=ON, then build/bench/spawn_bench [--heap MiB] [--rounds N] [--spawns N].
// It prints microseconds per child for each side as min / median / max over the rounds, and the
// ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/process.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";
// The same program by name; our PATH decides where it is found, for both sides alike.
constexpr const char* kName = "true";

// Microseconds per call of `once`, over `count` calls.
template <class F>
double micros_each(int count, F&& once) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) once();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

void fail(const char* what) {
  std::fprintf(stderr, "spawn_bench: %s\n", what);
  std::exit(1);
}

// A plain posix_spawn of the program (or posix_spawnp of its name, `by_name`); `pipes` puts its
// output and error on pipes read to the end.
void plain_spawn(bool pipes, bool by_name = false) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipes && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  const char* program = by_name ? kName : kProgram;
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int failed = by_name ? ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ)
                             : ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  if (failed != 0) fail("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(out[1]);
    ::close(err[1]);
    char buffer[256];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    while (::read(err[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    ::close(err[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t heap_mib = 512;
  int rounds = 7, spawns = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--heap")
      heap_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--spawns")
      spawns = std::max(1, std::atoi(argv[i + 1]));
  }
  // Every page written, so that each is mapped and a copy of the process has to copy its table.
  std::vector<char> heap(heap_mib << 20);
  for (std::size_t at = 0; at < heap.size(); at += 4096) heap[at] = static_cast<char>(at);

  const std::vector<bench::Side> sides = {
      {"process::run",
       [&] {
         return micros_each(spawns, [] {
           if (auto ran = process::run({kProgram}); !ran || !ran->success()) fail("process::run");
         });
       }},
      {"posix_spawn with pipes", [&] { return micros_each(spawns, [] { plain_spawn(true); }); }},
      {"process::run by name",
       [&] {
         return micros_each(spawns, [] {
           if (auto ran = process::run({kName}); !ran || !ran->success()) fail("process::run by name");
         });
       }},
      {"posix_spawnp with pipes", [&] { return micros_each(spawns, [] { plain_spawn(true, true); }); }},
      {"process::start",
       [&] {
         return micros_each(spawns, [] {
           auto child = process::start({kProgram}, {});
           if (!child || !child->wait()) fail("process::start");
         });
       }},
      {"posix_spawn", [&] { return micros_each(spawns, [] { plain_spawn(false); }); }}};
  const auto figures = bench::alternate(rounds, sides);
  std::printf("%zu MiB heap, %d rounds of %d children per side; microseconds per child\n", heap_mib, rounds, spawns);
  for (std::size_t i = 0; i < sides.size(); ++i) bench::print_spread(sides[i].name, figures[i], "us");
  bench::print_ratio("process::run / posix_spawn", figures[0], figures[1]);
  bench::print_ratio("process::run by name / posix_spawnp", figures[2], figures[3]);
  bench::print_ratio("process::start / posix_spawn", figures[4], figures[5]);
  bench::print_load();
  return 0;
}
