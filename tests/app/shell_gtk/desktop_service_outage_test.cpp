// A registered computer whose host service is out, in the real window: the dashboard stays through
// the outage, the card that repairs the service comes once the service is not installed, or has
// been down for 30 s by the clock, nothing starts until the owner presses it, and the card goes
// once the service answers again. The computer is registered and nobody is signed in, as on a
// company computer.
#include <chrono>
#include <optional>
#include <string>

#include "tests/app/shell_gtk/desktop_program.h"

namespace {

using namespace desktop_program;

constexpr const char* kDown = "The Host service isn\u2019t running";
constexpr const char* kMissing = "The Host service isn\u2019t installed";

bool setup_in_view(const Words& page) {
  return page.has("Give your Agents a home") || page.has("What should this Mac do?") ||
         page.has("Set up Vantor Host") || page.has("Setup complete");
}

class ServiceOutageTest : public DesktopProgramTest {
 protected:
  // Waits until the page shows `wanted` (or `limit` passes), failing the test if the setup takes
  // the window meanwhile; answers when it showed, from the start of the wait.
  std::optional<std::chrono::steady_clock::duration> wait_for(const ShownProgram& app, const std::string& wanted,
                                                              std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      const Words page(app.pid());
      EXPECT_FALSE(setup_in_view(page)) << "the first-run setup took the window";
      if (page.has(wanted)) return std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }
  // Whether anything tried to install the host service in the test's home.
  bool install_started() const {
    return std::filesystem::exists(home() / ".quorl" / "daemon-releases") ||
           std::filesystem::exists(home() / ".quorl" / "daemon-current");
  }
};

TEST_F(ServiceOutageTest, AServiceDownThirtySecondsOfTheClockIsOfferedItsStartAndTheCardGoesWhenItAnswers) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fakes::FakeHostService service;
  set_up_completely(home(), service);
  service.on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  service.on("GET", "/healthz", fakes::HostServiceReply::json(503, R"({"ok":false})"));

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for(app, "host service not running", 60s)) << "the dashboard never said the service is down";
  // Before 30 s have passed since the page first read the status (some time after the window
  // showed), no card; the dashboard stays.
  const auto early = 25s - (std::chrono::steady_clock::now() - shown);
  if (early > 0s) {
    const auto card = wait_for(app, kDown, std::chrono::duration_cast<std::chrono::seconds>(early));
    EXPECT_FALSE(card) << "the card came before 30 s of the outage";
  }
  ASSERT_TRUE(wait_for(app, kDown, 60s)) << "the card never came";
  EXPECT_TRUE(app.shows("Start the Host service"));
  app.save("service-outage-down");
  // Nothing starts by itself, however long it waits.
  std::this_thread::sleep_for(10s);
  EXPECT_FALSE(install_started());
  EXPECT_FALSE(setup_in_view(Words(app.pid())));

  // The service answers again: the card goes at the next read, within the longest wait between
  // them, and the dashboard is whole.
  service.on("GET", "/healthz", fakes::HostServiceReply::json(200, R"({"ok":true})"));
  const auto gone = [&] {
    for (const auto end = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < end;) {
      const Words page(app.pid());
      EXPECT_FALSE(setup_in_view(page)) << "the first-run setup took the window";
      if (!page.has(kDown) && page.has("Mac Host service running")) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }();
  EXPECT_TRUE(gone) << "the card stayed after the service answered";
  app.save("service-outage-back");
  EXPECT_FALSE(install_started());
}

TEST_F(ServiceOutageTest, AServiceNotInstalledIsOfferedItsInstallAtOnceAndNothingStarts) {
  VH_SKIP_UNLESS_PRIVATE_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::optional<fakes::FakeHostService> service;
  service.emplace();
  set_up_completely(home(), *service);
  service->stop();  // no socket and no service definition: not installed

  ShownProgram app(environment(), home());
  ASSERT_TRUE(app.show());
  ASSERT_TRUE(wait_for(app, kMissing, 60s)) << "no card offers to install the service";
  EXPECT_TRUE(app.shows("Install the Host service"));
  app.save("service-outage-missing");
  std::this_thread::sleep_for(15s);
  EXPECT_FALSE(install_started());
  EXPECT_FALSE(setup_in_view(Words(app.pid())));

  // The service is installed and answers: the card goes.
  service.emplace();
  set_up_completely(home(), *service);
  service->on("GET", "/controls", fakes::HostServiceReply::json(200, R"({"hostProfile":"personal","slotCapacity":1})"));
  bool gone = false;
  for (const auto end = std::chrono::steady_clock::now() + 45s; !gone && std::chrono::steady_clock::now() < end;) {
    const Words page(app.pid());
    gone = !page.has(kMissing) && page.has("Mac Host service running");
    if (!gone) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(gone) << "the card stayed after the service answered";
  EXPECT_FALSE(setup_in_view(Words(app.pid())));
}

}  // namespace
