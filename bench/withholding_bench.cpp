// A host service's refusal at the reply limit (4 MiB) as the application words it, with our secrets
// withheld from the words it repeats (the host key's private part and a sign-in session, both known
// to the program), against the same refusal worded with a plain excerpt of the same reply: the
// request over the service's socket, the reply read, and the message made. Each side's processor
// time (this thread's only: the fake host service answers from threads of its own) and the most
// memory it held beyond what it held before, and the ratios, which must stay at or under 2.
//
// The replies: a plain English refusal; one made of escapes of every kind the withholding reads
// (JSON, percent, HTML references, escapes of escapes as deep as it reads); one of characters beyond ASCII, which the
// comparison folds one by one; and one made of copies of both secrets, which the message shows as
// withheld, so that the withholding reads as far as it ever reads.
//
// Then the words alone, for each reply at 64 KiB and at 4 MiB: the withholding (with its lookup of
// the secrets, the settings file read each time) and a plain excerpt, in microseconds, which must
// not grow with the reply.
//
// Run: build with -DVH_BENCH=ON, then build/bench/withholding_bench [ROUNDS] (default 7; each
// figure is the least of its rounds, taken in turns).
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/foundation/host_config.h"
#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "common/env.h"
#include "common/text.h"
#include "tests/fakes/host_service.h"

// ---- memory held: the allocations of each thread counted on that thread -------------------------
// A side allocates and frees on the calling thread; the fake host service's threads keep their own
// counts, so that what it holds to send the reply counts for neither side.

namespace {
thread_local std::ptrdiff_t t_live = 0, t_peak = 0;

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  t_live += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  t_peak = std::max(t_peak, t_live);
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  t_live -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace fs = std::filesystem;

// The largest reply the application reads is 4 MiB, its status line and headers included.
constexpr std::size_t kReplyLimit = 4 * 1024 * 1024;
constexpr std::size_t kLargestBody = kReplyLimit - 1024;

// Processor time of this thread, in microseconds.
double cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Cost {
  double us = 1e300;
  double bytes = 1e300;  // the most held beyond what was held before
};

// One run of `work`, its time and memory taken as the least so far.
void measure(Cost& cost, const std::function<std::size_t()>& work, std::size_t& sink) {
  const std::ptrdiff_t before = t_live;
  t_peak = before;
  const double start = cpu_us();
  sink += work();
  cost.us = std::min(cost.us, cpu_us() - start);
  cost.bytes = std::min(cost.bytes, static_cast<double>(t_peak - before));
}

// `piece` repeated to `size` bytes, inside a JSON refusal as a host service sends one.
std::string reply_of(std::string_view piece, std::size_t size) {
  std::string body = R"({"error":"internal","detail":")";
  while (body.size() + piece.size() + 2 <= size) body += piece;
  return body + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char folder[] = "/tmp/withholding-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const fs::path home = folder;
  const env::ScopedHome scoped_home(home);

  const std::string part = "Pq3Ws7Ed1Rf5Tg9Yh2UjKl8Mn4Bv6Cx0Za";
  const std::string key = "host_7f3a9c2e41b8d6f05a1c." + part;
  const std::string session = "vses_Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78";
  if (!host_config::write_enrollment("https://coordinator.example", "host_7f3a9c2e41b8d6f05a1c", key)) return 1;
  secrets::set_session_tokens([session] { return std::vector<std::string>{session}; });

  const struct {
    const char* name;
    std::string piece;
  } shapes[] = {
      {"plain", "The environment could not be prepared because the disk image is still being copied. "},
      // Read through at every one of the withholding's readings: 128 backslashes halve seven times.
      {"escapes", std::string(128, '\\') + R"(u0041\u005cu0042%43%2544&#69;&#x46;&amp;#71;\/)"},
      {"beyond ASCII", "\u00e9\u4e2d\U0001F600\uFF21\u200b\u00df"},
      {"copies", part + session + key},
  };

  fakes::FakeHostService service;
  std::size_t sink = 0;
  std::printf("A refusal of 4 MiB from the host service, worded (least of %d rounds)\n", rounds);
  std::printf("%-13s %12s %12s %7s %12s %12s %7s\n", "reply", "withheld us", "excerpt us", "ratio", "withheld KiB",
              "excerpt KiB", "ratio");
  for (const auto& shape : shapes) {
    const std::string body = reply_of(shape.piece, kLargestBody);
    service.on("GET", "/environments", fakes::HostServiceReply::json(500, body));
    Cost withheld, plain;
    for (int round = 0; round < rounds; ++round) {
      measure(
          withheld,
          [] {
            auto answer = host_daemon::environments();
            if (answer || !answer.error().starts_with("daemon environments -> 500: ")) {
              std::fprintf(stderr, "not the refusal: %s\n", answer ? "a success" : answer.error().c_str());
              std::exit(1);
            }
            return answer.error().size();
          },
          sink);
      measure(
          plain,
          [] {
            auto reply = host_daemon::request("GET", "/environments");
            if (!reply) return std::size_t{0};
            return fmt::format("daemon environments -> {}: {}", reply->status, text::excerpt(reply->body)).size();
          },
          sink);
    }
    std::printf("%-13s %12.0f %12.0f %7.2f %12.0f %12.0f %7.2f\n", shape.name, withheld.us, plain.us,
                withheld.us / plain.us, withheld.bytes / 1024, plain.bytes / 1024, withheld.bytes / plain.bytes);
  }

  std::printf("\nThe words alone: withheld and plain excerpt, in microseconds\n");
  std::printf("%-13s %14s %14s %14s %14s\n", "reply", "64 KiB wh.", "64 KiB exc.", "4 MiB wh.", "4 MiB exc.");
  for (const auto& shape : shapes) {
    std::printf("%-13s", shape.name);
    for (const std::size_t size : {std::size_t{64 * 1024}, kLargestBody}) {
      const std::string body = reply_of(shape.piece, size);
      Cost withheld, plain;
      for (int round = 0; round < rounds; ++round) {
        measure(
            withheld, [&] { return secrets::peer_text(body).size(); }, sink);
        measure(
            plain, [&] { return text::excerpt(body).size(); }, sink);
      }
      std::printf(" %14.1f %14.1f", withheld.us, plain.us);
    }
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0 ? 1 : 0;
}
