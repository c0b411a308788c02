/*
 * Checks how a host service reply becomes a GlassportStatus, and how the permission commands ask
 * for one. The first test feeds parsed replies straight to status_from_reply and compares the
 * written JSON. The second runs the five commands against a fake service, first with a good reply,
 * then with a refusal and then with a body that does not parse. It ends with an unknown permission
 * name and a stopped service, so the stop has to stay last.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host_service/glassport_status.h"
#include "tests/fakes/host_service.h"
#include "tests/support/temp_dir.h"

namespace {

using fakes::FakeHostService;
using fakes::HostServiceReply;
using nlohmann::json;

TEST(GlassportStatus, DetailAndFlagsFromTheReply) {
  // These sentences are used when the reply has no text of its own. The rows below show the
  // choice: screen true gives the ready or the view-only sentence, depending on accessibility;
  // without screen, available true gives "still needs macOS approval", and otherwise the publisher
  // counts as not available.
  const std::string ready = "Screen sharing and control are ready.";
  const std::string view_only = "Screen viewing is ready. Mouse and keyboard control still needs macOS approval.";
  const std::string needs = "Screen sharing still needs macOS approval.";
  const std::string absent = "The host desktop publisher is not available.";
  const std::string linux_down = "The Linux Host desktop session is unavailable.";
  struct Case {
    std::string reply, written;
  };
  // Flags count only as a JSON true and identity only as a string: "screen":"yes" is written as
  // granted false, and identity 7 as null. The Linux sentence belongs to linux-x11 and
  // linux-wayland; plain "linux" gets the ordinary sentences. A reply that is not an object, such
  // as [true], reads like one with no members.
  const std::vector<Case> cases = {
      {R"({"available":true,"screen":true,"accessibility":true,"identity":"ai.vantor.glassport"})",
       R"({"helperPresent":true,"granted":true,"inputGranted":true,"identity":"ai.vantor.glassport","detail":")" +
           ready + "\"}"},
      {R"({"available":true,"screen":true})",
       R"({"helperPresent":true,"granted":true,"inputGranted":false,"identity":null,"detail":")" + view_only + "\"}"},
      {R"({"available":true,"screen":"yes","accessibility":true,"identity":7})",
       R"({"helperPresent":true,"granted":false,"inputGranted":true,"identity":null,"detail":")" + needs + "\"}"},
      {R"({"available":false,"detail":"Helper missing."})",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":"Helper missing."})"},
      {R"({"error":"No session."})",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":"No session."})"},
      {R"({"detail":"D","error":"E"})",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":"D"})"},
      // A detail member of another type still wins over error; then the fixed sentence stands.
      {R"({"detail":null,"error":"E"})",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + absent + "\"}"},
      // A Linux desktop session reports its own text, and the flags as sent.
      {R"({"available":true,"screen":true,"accessibility":true,"identity":"linux-x11"})",
       R"({"helperPresent":true,"granted":true,"inputGranted":true,"identity":"linux-x11","detail":")" + linux_down +
           "\"}"},
      {R"({"identity":"linux-wayland","error":"Log in on the desktop."})",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":"linux-wayland","detail":"Log in on the desktop."})"},
      {R"({"identity":"linux","screen":true})",
       R"({"helperPresent":false,"granted":true,"inputGranted":false,"identity":"linux","detail":")" + view_only +
           "\"}"},
      {"[true]",
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + absent + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The comparison is on the dumped text, so the order of the members is fixed too:
    // helperPresent, granted, inputGranted, identity, detail. A plain nlohmann::json object would
    // sort them by name and fail here.
    EXPECT_EQ(glassport::status_from_reply(json::parse(c.reply)).to_json().dump(), c.written);
  }
}

class GlassportCommandsTest : public test_support::TempHomeTest {};

TEST_F(GlassportCommandsTest, EachCommandSendsItsOwnRequest) {
  struct Case {
    std::function<Result<glassport::GlassportStatus>()> command;
    std::string method, path;
  };
  // The GET row comes last because each round ends by replacing its path's reply with a broken
  // one. Until then the readable status reply stays in place for the POST rows.
  const std::vector<Case> cases = {
      {glassport::glassport_request_watch_permission, "POST", "/desktop/permissions/request-watch"},
      {glassport::glassport_request_all_permissions, "POST", "/desktop/permissions/request"},
      {glassport::glassport_request_input_permission, "POST", "/desktop/permissions/request-accessibility"},
      {glassport::glassport_request_permission, "POST", "/desktop/permissions/request-screen"},
      {glassport::glassport_status, "GET", "/desktop/permissions"},
  };
  FakeHostService service;
  // The status read answers differently, so a command that read it instead of its own reply shows.
  service.on("GET", "/desktop/permissions", HostServiceReply::json(200, R"({"available":true})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.method == "POST")
      service.on(c.method, c.path,
                 HostServiceReply::json(200, R"({"available":true,"screen":true,"accessibility":true})"));
    // Counted just before the call, so the check for one more request catches a command that sends
    // a second one, for example a status read after its POST.
    const std::size_t before = service.request_count();
    auto status = c.command();
    ASSERT_TRUE(status) << status.error();
    // The POST replies carry "screen":true and the status reply does not, so granted tells which
    // reply the command used.
    EXPECT_EQ(status->granted, c.method == "POST");
    ASSERT_EQ(service.request_count(), before + 1);
    const auto sent = *service.last_request();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    // The raw request is searched because the header must be there even without a body, for the
    // GET as well as the POSTs.
    EXPECT_NE(sent.raw.find("Content-Length: 0\r\n"), std::string::npos);

    service.on(c.method, c.path, HostServiceReply::json(403, R"({"error":"denied"})"));
    auto refused = c.command();
    ASSERT_FALSE(refused);
    // A refusal keeps the path, the status code and the whole body in its message.
    EXPECT_EQ(refused.error(), "daemon " + c.path + " -> 403: {\"error\":\"denied\"}");
    service.on(c.method, c.path, HostServiceReply::json(200, "{not json"));
    auto unreadable = c.command();
    ASSERT_FALSE(unreadable);
    // A 200 whose body does not parse is reported without the "daemon ... ->" prefix that marks a
    // refusal by status code.
    EXPECT_EQ(unreadable.error().find("daemon"), std::string::npos) << unreadable.error();
  }

  // A name outside the three permissions gets its own message, although the service is still
  // running here.
  auto other = glassport::status_from_daemon("microphone");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "desktop permission must be screen, accessibility or watch");

  service.stop();
  auto down = glassport::glassport_status();
  ASSERT_FALSE(down);
  // "No such file or directory" is the system's text for ENOENT: once the service has stopped, its
  // socket path no longer exists.
  EXPECT_EQ(down.error(), "host daemon not reachable (No such file or directory) \u2014 is it running?");
}

}  // namespace
