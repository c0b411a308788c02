/*
 * Runs whole downloads against a fake coordinator: the catalog request, the archive request with a
 * Range when bytes are kept, the checksum and signature checks, and the staged file. The fixture's
 * run() records progress reports and retry notes while the fake clock records pauses, so attempts
 * and waits can be counted without real waiting. Kept bytes lie at a path made from the package
 * and the archive's digest; tests place something there before a run and check what is left after
 * it. Where timing matters, a clock that stands still replaces the fixture's and is moved by hand
 * while the download runs on another thread.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/runtimes/runtime_pack.h"
#include "common/thread.h"
#include "tests/app/runtimes/pack_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::RecordedRequest;
using fakes::Reply;
using runtimes_test::bytes_of;
using runtimes_test::download_path;
using runtimes_test::manifest_path;
using runtimes_test::Pack;

constexpr const char* kPkg = "quorl-host-runtime-exo";
constexpr const char* kRelease = "v1.0.71-vantor.3";

// Reports, notes and the clock's sleeps add up over a test. A test that loops over cases has to
// clear the first two or compare with a count taken before.
class Download : public runtimes_test::PackTest {
 protected:
  // home() belongs to the base class, which is constructed before this member, so the path can be
  // formed here.
  fs::path folder = home() / ".quorl/llama/engines/exo";
  // Pairs of bytes received so far and total bytes; kept bytes count as received, so a resumed
  // download does not start at 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // One note per announced retry: the number of the coming attempt, the most attempts there are,
  // and the bytes kept for it. {2, 5, 10} says that attempt 2 of 5 starts with 10 bytes.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> notes;

  // Records each report before passing it on, so a test's own callback adds to the record rather
  // than replacing it. The lambdas hold references to locals, which is sound because the download
  // ends before run() returns.
  Result<runtime_pack::DownloadedPack> run(const runtime_pack::ProgressCallback& progress = {}) {
    runtime_pack::ProgressCallback record = [&](std::uint64_t received, std::uint64_t total) {
      reports.emplace_back(received, total);
      if (progress) progress(received, total);
    };
    return runtime_pack::download_with_retries(
        base(), "tok", kPkg, std::string(kRelease), folder, signer.key_line(), record,
        [&](std::uint32_t attempt, std::uint32_t max, std::uint64_t kept) { notes.emplace_back(attempt, max, kept); });
  }
  fs::path partial(const Pack& p) const { return runtime_pack::partial_path(folder, kPkg, p.sha256); }
  // Plays the leftovers of an earlier download. The bytes need not belong to the pack: the file
  // name carries the pack's digest, not that of the content.
  void keep_partial(const Pack& p, std::string_view bytes) {
    fs::create_directories(folder);
    test_support::write_text(partial(p), bytes);
  }
  std::vector<RecordedRequest> archive_requests() const { return server.requests("GET", download_path(kPkg)); }
  std::vector<RecordedRequest> catalog_requests() const { return server.requests("GET", manifest_path(kPkg)); }
  // Names in the download folder other than what the sweep or a test may leave.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // directory_iterator throws on a folder that does not exist, and a download may fail before it
    // creates one.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Staged archives carry "-download-" in their name and partials "-partial-", so a kept partial
  // does not count here.
  bool staged_left() const {
    for (const auto& n : names()) {
      if (n.find("-download-") != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::chrono::nanoseconds> waits() { return clock.sleeps(); }
};

TEST_F(Download, FetchesVerifiesAndStagesThePinnedRelease) {
  // The extra team_id shows that the package description comes back whole, with fields the
  // download has no use for in this test.
  const Pack p = publish(kPkg, kRelease, bytes_of(3'000'000), {{"team_id", "T"}});
  fs::path staged;
  {
    // The inner scope ends the value's life, so the check after it can see that the staged file
    // was removed with it.
    auto pack = run();
    ASSERT_TRUE(pack) << pack.error();
    staged = pack->path();
    EXPECT_EQ(pack->sequence, 3u);
    EXPECT_EQ(pack->package, p.package);
    EXPECT_EQ(staged.parent_path(), folder);
    EXPECT_TRUE(
        staged.filename().string().starts_with(".quorl-host-runtime-exo-download-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(staged.filename().string().ends_with(".tar.gz"));
    EXPECT_EQ(test_support::read_text(staged), p.bytes);
    EXPECT_FALSE(fs::exists(partial(p)));
  }
  EXPECT_FALSE(fs::exists(staged)) << "the staged archive goes with its value";

  const auto catalog = catalog_requests();
  ASSERT_EQ(catalog.size(), 1u);
  // A pinned release is named in the catalog query; a request for the newest one has an empty
  // query.
  EXPECT_EQ(catalog[0].query, std::string("version=") + kRelease);
  EXPECT_EQ(catalog[0].headers.get("Authorization"), "Bearer tok");
  const auto archive = archive_requests();
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].query, "edition=signed");
  // The session token goes to the catalog alone; the archive request is made without it.
  EXPECT_FALSE(archive[0].headers.contains("Authorization"));
  EXPECT_FALSE(archive[0].headers.contains("Range"));
  ASSERT_FALSE(reports.empty());
  // The first report comes before any byte has arrived, and the last one has received equal to
  // total.
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>{0, p.bytes.size()}));
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{p.bytes.size(), p.bytes.size()}));
  // The percentages 0 to 100 make 101 reports, and the bound leaves room for one more.
  EXPECT_LE(reports.size(), 102u) << "one report per percent";
  EXPECT_TRUE(waits().empty());
}

// Sizes of several MiB, so that both the kept bytes and the rest go through the engine's buffers
// more than once.
TEST_F(Download, ResumesKeptBytesWithTheExactRange) {
  const Pack p = publish(kPkg, kRelease, bytes_of(12'000'000));
  // 5,234,567 is no multiple of the 262,144-byte block, so the resume has to start from the exact
  // file size and not from a block boundary.
  keep_partial(p, p.bytes.substr(0, 5'234'567));
  auto pack = run();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(pack->path()), p.bytes);
  const auto archive = archive_requests();
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].headers.get("Range"), "bytes=5234567-");
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>{5'234'567, p.bytes.size()}));
}

TEST_F(Download, AWholeKeptPartialNeedsNoArchiveRequestAndALongerOneStartsOver) {
  const Pack p = publish(kPkg, kRelease, bytes_of(100'000));
  // The kept file already has the declared size, so nothing is left to ask for. The catalog is
  // still needed, since it gives the digest and signature to check against.
  keep_partial(p, p.bytes);
  auto whole = run();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(catalog_requests().size(), 1u);
  EXPECT_TRUE(archive_requests().empty());

  // The first run used up its partial, so a new one is laid down: 100,005 bytes against 100,000
  // declared. It cannot be a beginning of the archive and is dropped before the request.
  keep_partial(p, p.bytes + "extra");
  auto longer = run();
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(test_support::read_text(longer->path()), p.bytes);
  // Requests were not cleared between the two runs, so this single one belongs to the second.
  ASSERT_EQ(archive_requests().size(), 1u);
  EXPECT_FALSE(archive_requests()[0].headers.contains("Range"));
}

TEST_F(Download, AServerThatIgnoresTheRangeRestartsFromZeroInTheSameAttempt) {
  const Pack p = publish(kPkg, kRelease, bytes_of(9'000'000));
  server.on("GET", download_path(kPkg), Reply{.body = p.bytes});  // always 200, whole body
  keep_partial(p, p.bytes.substr(0, 6'000'000));
  auto pack = run();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(pack->path()), p.bytes);
  // The full 200 answer to the Range request is used as it comes: no second request and no pause.
  EXPECT_EQ(archive_requests().size(), 1u);
  EXPECT_TRUE(waits().empty());
  ASSERT_GE(reports.size(), 2u);
  // The first report counts the 6,000,000 kept bytes, and the next goes back to 0 because those
  // bytes were thrown away.
  EXPECT_EQ(reports[0].first, 6'000'000u);
  EXPECT_EQ(reports[1].first, 0u) << "the restart is reported";
}

// Refusals of a resume remove the partial; the retry then starts from zero.
TEST_F(Download, RefusedResumesDropThePartialAndRetryFromZero) {
  const std::string bytes = bytes_of(200'000);
  // With 1000 bytes kept of 200,000, the one header accepted would be "bytes 1000-199999/200000".
  // The 206 rows differ from it in total, spacing, start or an extra character, or leave the
  // header out.
  const struct {
    const char* what;
    Reply first;
  } cases[] = {
      {"other total", Reply{.status = 206, .headers = {{"Content-Range", "bytes 1000-199999/200001"}}, .body = "x"}},
      {"extra space", Reply{.status = 206, .headers = {{"Content-Range", "bytes  1000-199999/200000"}}, .body = "x"}},
      {"other start", Reply{.status = 206, .headers = {{"Content-Range", "bytes 0-199999/200000"}}, .body = "x"}},
      {"missing", Reply{.status = 206, .body = "x"}},
      {"not plain text",
       Reply{.status = 206, .headers = {{"Content-Range", "bytes 1000-199999/200000\x7f"}}, .body = "x"}},
      {"refused", Reply{.status = 416}},
      // Judged by status and headers alone: a body that never comes changes nothing.
      {"refused, its body never sent", Reply{.status = 416, .headers = {{"Content-Length", "100"}}, .stall = 20s}},
      {"other start, its body never sent",
       Reply{.status = 206,
             .headers = {{"Content-Range", "bytes 0-199999/200000"}, {"Content-Length", "200000"}},
             .stall = 20s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    reports.clear();
    notes.clear();
    const Pack p = publish(kPkg, kRelease, bytes);
    // The counter is shared through a pointer because the handler may be copied, and it is made
    // anew for each case so that the first archive request again gets the refusal.
    auto served = std::make_shared<std::atomic<int>>(0);
    server.on("GET", download_path(kPkg), fakes::Handler([&, served, first = c.first](const RecordedRequest& r) {
                return (*served)++ == 0 ? first : fakes::range_reply(r, bytes);
              }));
    keep_partial(p, bytes.substr(0, 1000));
    // The clock's sleeps are not cleared between cases, so the single pause is counted from here.
    const auto sleeps_before = waits().size();
    auto pack = run();
    ASSERT_TRUE(pack) << pack.error();
    const auto archive = archive_requests();
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive[0].headers.get("Range"), "bytes=1000-");
    EXPECT_FALSE(archive[1].headers.contains("Range")) << "the partial was removed";
    EXPECT_EQ(waits().size(), sleeps_before + 1);
    // The note tells of 0 kept bytes, so the partial is gone before the retry is announced.
    EXPECT_EQ(notes, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>{{2, 5, 0}}));
  }
}

TEST_F(Download, APartialAnswerToAWholeRequestIsFinal) {
  const Pack p = publish(kPkg, kRelease, bytes_of(5000));
  // The same 206 goes to both requests. The first asked for bytes from 10 on and finds the total
  // 5001 instead of 5000, so the partial goes; the second asked for the whole archive, where a 206
  // ends the download.
  server.on("GET", download_path(kPkg), Reply{.status = 206, .headers = {{"Content-Range", "bytes 10-4999/5001"}}});
  keep_partial(p, p.bytes.substr(0, 10));
  auto failed = run();
  ASSERT_FALSE(failed);
  // Every attempt after the first starts without kept bytes and gets a 206 it did not ask for.
  EXPECT_EQ(failed.error(), std::string("runtime-pack download returned 206 Partial Content"));
  EXPECT_EQ(archive_requests().size(), 2u);
}

TEST_F(Download, CatalogRefusalsAreFinalButArchiveRefusalsAreRetried) {
  publish(kPkg, kRelease, bytes_of(1000));
  server.on("GET", manifest_path(kPkg), Reply{.status = 403});
  auto catalog = run();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), "runtime-pack catalog returned 403 Forbidden");
  EXPECT_EQ(catalog_requests().size(), 1u);
  // A 403 from the catalog ends the download at the first attempt, while the same status from the
  // archive below is tried five times.
  EXPECT_TRUE(waits().empty());

  server.on("GET", manifest_path(kPkg), Reply{.status = 401});
  EXPECT_EQ(run().error(), "the coordinator session expired; sign in again");

  server.clear_requests();
  // Publishing again puts the good catalog answer back in place of the 401.
  const Pack p = publish(kPkg, kRelease, bytes_of(1000));
  server.on("GET", download_path(kPkg), Reply{.status = 403});
  keep_partial(p, p.bytes.substr(0, 10));
  auto archive = run();
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), std::string("runtime-pack download returned 403 Forbidden") +
                                 std::string(runtime_pack::kInterruptedSuffix));
  EXPECT_EQ(archive_requests().size(), 5u);
  // Five attempts have four pauses between them, and no pause follows the last.
  EXPECT_EQ(waits(), (std::vector<std::chrono::nanoseconds>{2s, 5s, 10s, 20s}));
  // The ten kept bytes outlive each refusal, so every retry is announced with the same count.
  EXPECT_EQ(notes, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>{
                       {2, 5, 10}, {3, 5, 10}, {4, 5, 10}, {5, 5, 10}}));
  EXPECT_TRUE(fs::exists(partial(p))) << "a refused answer keeps the partial";
  EXPECT_FALSE(staged_left());

  // A 404 for the archive is final, unlike the 403 above: the message has no interrupted suffix.
  server.on("GET", download_path(kPkg), Reply{.status = 404});
  EXPECT_EQ(run().error(), "runtime-pack download returned 404 Not Found");
}

// An HTTPS catalog or archive sent on to a plain HTTP address is refused the same way on every
// attempt: said in our words once, without retries or a word of kept bytes.
TEST_F(Download, ARedirectToPlainHttpIsFinalAndSaidSo) {
  // A second server without TLS serves as the target of the redirect, so a request that did follow
  // it would be recorded there.
  fakes::FakeCoordinator plain(fakes::FakeCoordinator::Options{.tls = false});
  plain.on("GET", "/elsewhere", Reply{.body = "in the clear"});
  const Reply to_plain{.status = 302, .headers = {{"Location", plain.base_url() + "/elsewhere"}}};
  const std::string refused = "the server redirected to an unencrypted (http) address, which is refused";

  publish(kPkg, kRelease, bytes_of(1000));
  server.on("GET", manifest_path(kPkg), to_plain);
  auto catalog = run();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error(), "reach runtime-pack catalog: " + refused);
  EXPECT_EQ(catalog_requests().size(), 1u);

  // Publishing again restores the catalog, so the redirect is now met by the archive request.
  const Pack p = publish(kPkg, kRelease, bytes_of(1000));
  server.on("GET", download_path(kPkg), to_plain);
  auto archive = run();
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), "download runtime pack: " + refused);
  EXPECT_EQ(archive_requests().size(), 1u);
  EXPECT_TRUE(waits().empty());
  EXPECT_TRUE(notes.empty());
  // The plain server saw no request, so the address was refused before anything was sent to it.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Download, ClassesOfCatalogFailures) {
  // The request count tells the classes apart: 5 means the failure was retried to the end and
  // carries the interrupted suffix, 1 means it was final. An answer that is too large is retried,
  // one that does not parse is not.
  const struct {
    Reply reply;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {Reply{.status = 503},
       "runtime-pack catalog returned 503 Service Unavailable" + std::string(runtime_pack::kInterruptedSuffix), 5},
      {Reply{.status = 429},
       "runtime-pack catalog returned 429 Too Many Requests" + std::string(runtime_pack::kInterruptedSuffix), 5},
      {Reply{.status = 404}, "runtime-pack catalog returned 404 Not Found", 1},
      {Reply{.body = "{}"}, "parse runtime-pack catalog: missing field `version`", 1},
      {Reply{.body = std::string(http::kDefaultBodyLimit + 1, ' ')},
       "read runtime-pack catalog: the response body is larger than 4194304 bytes" +
           std::string(runtime_pack::kInterruptedSuffix),
       5},
      {Reply{.drop = true}, "", 5},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.on("GET", manifest_path(kPkg), c.reply);
    auto failed = run();
    ASSERT_FALSE(failed);
    // For the dropped connection the table has no text, because the middle of that message comes
    // from the transport; its beginning and end are checked instead.
    if (!c.error.empty()) {
      EXPECT_EQ(failed.error(), c.error);
    } else {
      EXPECT_TRUE(failed.error().starts_with("reach runtime-pack catalog: ")) << failed.error();
      EXPECT_TRUE(failed.error().ends_with(runtime_pack::kInterruptedSuffix)) << failed.error();
    }
    EXPECT_EQ(catalog_requests().size(), c.requests) << c.error;
  }
}

// The catalog is a small document: one that trickles in (2 bytes a second) or never comes holds the
// download for its wait budget, attempts and pauses included, and no longer.
TEST_F(Download, ACatalogThatTricklesOrNeverComesEndsWithTheWaitBudget) {
  publish(kPkg, kRelease, bytes_of(1000));
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"trickles", Reply{.body = std::string(1000, ' '), .trickle = 500ms}},
      {"never answers", Reply{.delay = std::chrono::hours(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.on("GET", manifest_path(kPkg), c.reply);
    // Time on this clock moves only by advance(), so pauses and deadlines cannot pass by
    // themselves. It hides the fixture's clock until the end of the loop body.
    clocks::FakeClock stopped(/*auto_advance=*/false, std::chrono::system_clock::now());
    const clocks::ScopedClock scoped(stopped);
    auto pack = std::async(std::launch::async, [&] { return run(); });
    // The clock may move only once the request is under way; moved earlier, the time would pass
    // before the attempt it is meant to end.
    ASSERT_TRUE(server.wait_for_requests(1));
    stopped.advance(runtime_pack::kWaitBudget);
    // The 60 s are real time and only bound a failing test; the budget itself passes on the fake
    // clock.
    ASSERT_EQ(pack.wait_for(60s), std::future_status::ready);
    const auto failed = pack.get();
    ASSERT_FALSE(failed);
    // Only the end is compared, since the error may arise while waiting for the answer or while
    // reading the body.
    EXPECT_TRUE(failed.error().ends_with(
        fmt::format("runtime-pack catalog: timed out after {} s", runtime_pack::kWaitBudget.count()) +
        std::string(runtime_pack::kInterruptedSuffix)))
        << failed.error();
    EXPECT_EQ(catalog_requests().size(), 1u) << "no attempt without time";
    EXPECT_TRUE(notes.empty());
  }
}

// Bytes that trickle keep the idle rule from ever ending an archive transfer: its own bound ends
// the attempt, and the download goes on to the next attempt with what arrived.
TEST_F(Download, AnArchiveAttemptEndsAtItsBoundEvenWhileBytesTrickleIn) {
  const Pack p = publish(kPkg, kRelease, bytes_of(100'000));
  server.on("GET", download_path(kPkg), fakes::Handler([&](const RecordedRequest& r) {
              // range_reply answers the request's Range, and the Reply passed along adds the slow
              // delivery.
              return fakes::range_reply(r, p.bytes, Reply{.trickle = 100ms});
            }));
  clocks::FakeClock stopped(/*auto_advance=*/false, std::chrono::system_clock::now());
  const clocks::ScopedClock scoped(stopped);
  // Set when the retry is announced and read by the give-up callback and this thread, hence
  // atomic.
  std::atomic<bool> retrying{false};
  auto pack = std::async(std::launch::async, [&] {
    // Given up once the second attempt is announced: what counts is that the first one ended.
    return runtime_pack::download_with_retries(
        base(), "tok", kPkg, std::string(kRelease), folder, signer.key_line(), {},
        [&](std::uint32_t, std::uint32_t, std::uint64_t) { retrying = true; }, [&] { return retrying.load(); });
  });
  ASSERT_TRUE(server.wait_for_requests(2));  // the catalog, then the archive
  stopped.advance(runtime_pack::kArchiveAttemptLimit);
  ASSERT_EQ(pack.wait_for(60s), std::future_status::ready);
  const auto given_up = pack.get();
  ASSERT_FALSE(given_up);
  // Giving up becomes possible only after the second attempt is announced, so this error shows
  // that the first attempt ended at its bound and was followed by another.
  EXPECT_EQ(given_up.error(), runtime_pack::kAbandoned);
  EXPECT_TRUE(retrying);
  EXPECT_TRUE(fs::exists(partial(p))) << "what arrived is kept";
}

TEST_F(Download, AnInterruptedTransferKeepsWhatArrivedAndTheNextAttemptResumes) {
  const Pack p = publish(kPkg, kRelease, bytes_of(400'000));
  auto served = std::make_shared<std::atomic<int>>(0);
  server.on("GET", download_path(kPkg), fakes::Handler([&, served](const RecordedRequest& r) {
              // The first answer breaks off after 150,000 of the 400,000 bytes; later ones are
              // served in full from the start the Range asks for.
              return fakes::range_reply(r, p.bytes, (*served)++ == 0 ? Reply{.cut_after = 150'000} : Reply{});
            }));
  auto pack = run();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(pack->path()), p.bytes);
  const auto archive = archive_requests();
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[1].headers.get("Range"), "bytes=150000-");
  EXPECT_EQ(waits(), (std::vector<std::chrono::nanoseconds>{2s}));
  // The retry note counts the 150,000 bytes that arrived, the same number the next Range starts
  // from.
  EXPECT_EQ(notes, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>{{2, 5, 150'000}}));
}

// A download killed in the middle of the archive leaves a partial that holds the archive's first
// bytes, those it had written (whole blocks; what it held to write goes with it), and the next
// download resumes from there and verifies the whole.
TEST_F(Download, AKilledDownloadLeavesABeginningThatTheNextOneResumes) {
  constexpr std::size_t kBlocks = 4 << 18;  // four of the 256 KiB blocks the engine writes at once
  // Long enough that the first answer, cut at 1,148,576 bytes, still lies well before the end of
  // the 3,245,728-byte archive.
  const Pack p = publish(kPkg, kRelease, bytes_of(3 * kBlocks + 100'000));
  auto served = std::make_shared<std::atomic<int>>(0);
  server.on("GET", download_path(kPkg), fakes::Handler([&, served](const RecordedRequest& r) {
              return fakes::range_reply(
                  r, p.bytes, (*served)++ == 0 ? Reply{.cut_after = kBlocks + 100'000, .stall = 60s} : Reply{});
            }));
  // fork copies only the calling thread, so the server's threads and the counter they use stay in
  // the parent. The child downloads from the parent's server, and its request is recorded there.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)run();
    // _Exit runs no destructors, so the child's copy of the fixture is not torn down over the
    // folders the parent still uses.
    std::_Exit(0);
  }
  ASSERT_GT(child, 0);
  // Looks every 10 ms for up to 30 s until four blocks are on disk; killing the child earlier
  // would leave less than the test counts on.
  for (int i = 0; i < 3000 && !(fs::exists(partial(p)) && fs::file_size(partial(p)) >= kBlocks); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(partial(p)));
  const auto kept = fs::file_size(partial(p));
  // 1,148,576 bytes were sent, but the last 100,000 do not fill a 262,144-byte block and were
  // still in the child's memory, so exactly four blocks remain.
  EXPECT_EQ(kept, kBlocks);
  EXPECT_EQ(test_support::read_text(partial(p)), p.bytes.substr(0, kept));

  auto pack = run();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(pack->path()), p.bytes);
  const auto archive = archive_requests();
  // One request from the killed child and one from the resumed download.
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[1].headers.get("Range"), fmt::format("bytes={}-", kept));
}

// The owner gives up while the archive stalls: the download leaves the stalled connection at once
// rather than waiting for the peer or the idle limit, and keeps what arrived.
TEST_F(Download, GivingUpEndsAStalledTransferAndKeepsWhatArrived) {
  // 1 MiB is exactly four 256 KiB blocks, half of the archive.
  constexpr std::size_t kArrived = 1 << 20;
  const Pack p = publish(kPkg, kRelease, bytes_of(2 * kArrived));
  server.on("GET", download_path(kPkg), fakes::Handler([&](const RecordedRequest& r) {
              return fakes::range_reply(r, p.bytes, Reply{.cut_after = kArrived, .stall = 60s});
            }));
  std::atomic<std::uint64_t> received{0};
  // Called directly because run() passes no give-up callback. This one turns true once the first
  // half has been reported, when the server has begun to stall.
  auto pack = runtime_pack::download_with_retries(
      base(), "tok", kPkg, std::string(kRelease), folder, signer.key_line(),
      [&](std::uint64_t got, std::uint64_t) { received = got; }, {}, [&] { return received >= kArrived; });
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error(), runtime_pack::kAbandoned);
  EXPECT_EQ(server.stalls_ended_by_client(), 1u) << "the download hung up on the stalled peer itself";
  EXPECT_EQ(archive_requests().size(), 1u);
  // All the bytes that arrived are on disk, ready for a later download to resume from.
  EXPECT_EQ(fs::file_size(partial(p)), kArrived);
  EXPECT_TRUE(waits().empty());
}

TEST_F(Download, GivingUpEndsAStalledCatalog) {
  publish(kPkg, kRelease, bytes_of(1000));
  // Set by the server's handler, so the download is given up only after its catalog request has
  // arrived.
  std::atomic<bool> answering{false};
  server.on("GET", manifest_path(kPkg), fakes::Handler([&](const RecordedRequest&) {
              answering = true;
              // Ten of the 100 bytes are sent before the stall, so the client is already reading a
              // body when it is told to stop.
              return Reply{.body = std::string(100, ' '), .cut_after = 10, .stall = 60s};
            }));
  auto pack = runtime_pack::download_with_retries(base(), "tok", kPkg, std::string(kRelease), folder, signer.key_line(),
                                                  {}, {}, [&] { return answering.load(); });
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error(), runtime_pack::kAbandoned);
  EXPECT_EQ(server.stalls_ended_by_client(), 1u) << "the catalog read hung up on the stalled peer itself";
  EXPECT_EQ(catalog_requests().size(), 1u);
}

TEST_F(Download, ABadResumedFileRestartsOnceAtOnce) {
  const Pack p = publish(kPkg, kRelease, bytes_of(300'000));
  // The file's name matches the pack but its bytes do not, so the resumed archive has the right
  // size and the wrong digest. That shows only after the transfer, when the kept bytes are blamed
  // and dropped.
  keep_partial(p, std::string(1000, 'x'));  // kept bytes of another build
  {
    // The inner scope removes this staged archive, which staged_left() further down would
    // otherwise find.
    auto mended = run();
    ASSERT_TRUE(mended) << mended.error();
    EXPECT_TRUE(waits().empty()) << "the restart does not wait";
    ASSERT_EQ(archive_requests().size(), 2u);
    EXPECT_FALSE(archive_requests()[1].headers.contains("Range"));
  }

  // Served bytes that never match: the restart happens once, then the failure stands.
  server.clear_requests();
  std::string wrong = p.bytes;
  // One flipped bit keeps the size right, so only the checksum can tell.
  wrong[12345] ^= 1;
  server.serve_bytes(download_path(kPkg), wrong);
  keep_partial(p, std::string(1000, 'x'));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "runtime-pack download checksum mismatch");
  // The restart goes back to the catalog as well, so two catalog requests mean one restart.
  EXPECT_EQ(catalog_requests().size(), 2u);
  EXPECT_TRUE(waits().empty());
  EXPECT_FALSE(fs::exists(partial(p)));
  EXPECT_FALSE(staged_left());

  // Without kept bytes there is no restart at all.
  server.clear_requests();
  // The failed run removed its partial, so this one starts clean; with no kept bytes to blame, the
  // mismatch is final at once.
  EXPECT_EQ(run().error(), "runtime-pack download checksum mismatch");
  EXPECT_EQ(catalog_requests().size(), 1u);
}

TEST_F(Download, IntegrityAndVerificationFailures) {
  const std::string bytes = bytes_of(50'000);
  fakes::PackSigner other;
  const struct {
    const char* what;
    // Left empty in the last row, where the published signature is right and the served bytes are
    // at fault.
    std::string signature;  // replaces the published one
    std::string served;     // what the archive path serves
    std::string error;
  } cases[] = {
      {"signed by another key", other.sign(bytes), bytes,
       "initialize runtime-pack verification: the signature was made with another key"},
      {"legacy signature", signer.sign(bytes, "old", /*legacy=*/true), bytes,
       "initialize runtime-pack verification: legacy signatures cannot be checked while the data arrives"},
      {"signature of other bytes", signer.sign(bytes + "x"), bytes,
       "runtime-pack signature verification failed: the signature does not match the data"},
      {"more bytes than declared", "", bytes + "more", "runtime-pack download exceeded its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built with pack_of instead of publish so that the signature can be replaced before the
    // catalog answer is made from it.
    Pack p = pack_of(kRelease, bytes);
    if (!c.signature.empty()) p.signature = c.signature;
    server.on("GET", manifest_path(kPkg), Reply{.body = catalog_of(kPkg, kRelease, p)});
    server.on("GET", download_path(kPkg), Reply{.body = c.served});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(staged_left());
  }
  // None of the four failures causes a pause, since another attempt would meet the same signature
  // or the same excess bytes.
  EXPECT_TRUE(waits().empty());
}

TEST_F(Download, WhatLiesAtThePartialPathIsNeverWrittenThrough) {
  const Pack p = publish(kPkg, kRelease, bytes_of(10'000));
  fs::create_directories(folder);
  test_support::write_text(home() / "precious", "keep me");
  // The partial's place holds a link to another file. Opening it for writing would change that
  // file, so the link itself has to be replaced.
  fs::create_symlink(home() / "precious", partial(p));
  auto pack = run();
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(home() / "precious"), "keep me");

  // A directory with something in it cannot be removed like a file or a link, so the download
  // stops with an error and leaves it there.
  fs::create_directories(partial(p) / "inside");
  auto blocked = run();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "replace unsafe partial download: Is a directory");
}

TEST_F(Download, WaitsWhileAnotherDownloadHoldsThePartial) {
  clocks::FakeClock manual(/*auto_advance=*/false, std::chrono::system_clock::now());
  clocks::ScopedClock use_manual(manual);
  const Pack p = publish(kPkg, kRelease, bytes_of(100'000));
  keep_partial(p, p.bytes.substr(0, 40'000));
  // A flock lock belongs to the open file, not to the process, so this handle keeps out the
  // download even though both run in the same process.
  fd::Owned holder(::open(partial(p).c_str(), O_RDWR));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  // A placeholder until the worker assigns it; it is read only after join(), so no lock is needed.
  Result<runtime_pack::DownloadedPack> result = fail("not run");
  auto worker = threads::spawn("download", [&] { result = run(); });
  // Waits for both the recorded sleep and a thread that is asleep right now. With the count alone,
  // advance() could come when nobody is waiting on the clock.
  auto wait_for_round = [&](std::size_t round) {
    while (manual.sleeps().size() < round || manual.sleepers() == 0) std::this_thread::sleep_for(1ms);
  };
  for (std::size_t round = 1; round <= 3; ++round) {
    wait_for_round(round);
    EXPECT_TRUE(archive_requests().empty());
    // The third round does not advance, so the lock can be released while the download sleeps and
    // be found free at its next look.
    if (round < 3) manual.advance(1s);  // another look, still held
  }
  // The other download ends and leaves what it had.
  holder.reset();
  manual.advance(1s);
  worker.join();
  ASSERT_TRUE(result) << result.error();
  // The download looks again at a steady one-second interval, without the growing pauses between
  // attempts.
  for (auto wait : manual.sleeps()) EXPECT_EQ(wait, 1s);
  ASSERT_EQ(archive_requests().size(), 1u);
  EXPECT_EQ(archive_requests()[0].headers.get("Range"), "bytes=40000-") << "it continues from what was left";
}

TEST_F(Download, SweepsDuringADownloadLeaveItsPartialAlone) {
  const Pack p = publish(kPkg, kRelease, bytes_of(2'000'000));
  fs::create_directories(folder);
  // Another release's partial goes at the start; an unrelated package's stays.
  const auto older = folder / ".quorl-host-runtime-exo-partial-00000000000000000000000000000000.tar.gz";
  const auto cell = folder / ".quorl-host-runtime-cell-partial-00000000000000000000000000000000.tar.gz";
  test_support::write_text(older, "old");
  test_support::write_text(cell, "cell");
  bool swept = false;
  auto pack = run([&](std::uint64_t received, std::uint64_t) {
    // Runs its checks once, at the first report with bytes received, when the partial is in use
    // and the sweep at the start is over.
    if (swept || received == 0) return;
    swept = true;
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(cell));
    EXPECT_TRUE(fs::exists(partial(p)));
    // The first sweep names no package and the second names this one; neither may take the file
    // while the download holds its lock.
    runtime_pack::discard_partials_where(folder, std::nullopt, std::nullopt, 0s);
    runtime_pack::discard_partials_where(folder, std::string_view(kPkg), std::nullopt, std::nullopt);
    EXPECT_TRUE(fs::exists(partial(p))) << "a locked partial is never taken";
  });
  // Makes sure that the checks inside the callback ran at all; without a report after 0 they would
  // be skipped unnoticed.
  ASSERT_TRUE(swept);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(test_support::read_text(pack->path()), p.bytes);
}

TEST_F(Download, NewestReleaseAndFolderFailures) {
  // The catalog offers v9 throughout: the request for the newest release takes it, and the one
  // pinned to v8 fails on it.
  publish(kPkg, "v9", bytes_of(1000));
  auto latest = runtime_pack::download_latest_with_progress(base(), "tok", kPkg, folder, {});
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->package["release"], "v9");
  EXPECT_TRUE(catalog_requests()[0].query.empty());

  auto pinned = runtime_pack::download(base(), "tok", kPkg, std::string("v8"), folder);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error(), "runtime-pack catalog advertises v9 but this Host requires v8");

  test_support::write_text(home() / "file", "x");
  // The parent of the wanted folder is a regular file, so creating the folder fails whatever the
  // rights are.
  auto no_folder = runtime_pack::download(base(), "tok", kPkg, std::nullopt, home() / "file/sub");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("create runtime-pack download directory: ")) << no_folder.error();

  // A key line that cannot be read ends the download with its own prefix, apart from the errors of
  // a signature that does not match.
  auto bad_key = runtime_pack::download_with_retries(base(), "tok", kPkg, std::nullopt, folder, "not a key", {}, {});
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().starts_with("load runtime-pack public key: ")) << bad_key.error();
}

}  // namespace
