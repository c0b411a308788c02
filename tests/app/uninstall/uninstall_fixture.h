#pragma once
// The uninstall's test world: HOME is a real folder of user 501 under the test's system root, the
// fake coordinator is the base address, and a fake host service and company preferences stand by.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/platform/fake/fake_managed_prefs.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_preview.h"
#include "common/env.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/fakes/host_service.h"
#include "tests/fakes/tool_scenario.h"

namespace factory_uninstall_test {

namespace fs = std::filesystem;
using nlohmann::json;

// HOME is /Users/ada under the test's system root, owned by user 501; /usr/bin/id answers 501.
class UninstallHome : public coordinator_test::CoordinatorTest {
 protected:
  UninstallHome() {
    if (::geteuid() != 0) return;
    fs::create_directories(user_home());
    EXPECT_EQ(::chown(user_home().c_str(), 501, 20), 0);
    tools.answer("id", "+501\n");
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a home folder of user 501 needs root to make";
  }
  fs::path user_home() const { return root() / "Users/ada"; }
  std::string home_error() {
    auto home = factory_uninstall::validated_home();
    return home ? "ok " + std::to_string(home->uid) : home.error();
  }
  fakes::ToolScenario tools{home() / "tools"};
  std::optional<env::ScopedHome> scoped_home{user_home()};
};

class UninstallPreview : public UninstallHome {
 protected:
  json shown() {
    auto answer = factory_uninstall::factory_uninstall_preview();
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(answer->dump()) : json();
  }
  void list_vms(const json& vms) {
    service->on("GET", "/vms", fakes::HostServiceReply::json(200, json{{"vms", vms}}.dump()));
  }
  json vm(const std::string& name, std::optional<std::string> agent = std::nullopt, std::string state = "stopped") {
    json v = {{"name", name}, {"vm_state", state}, {"managed", true}};
    if (agent) v["agent_name"] = *agent;
    return v;
  }
  std::optional<fakes::FakeHostService> service{std::in_place};
  std::shared_ptr<platform::managed_prefs::MemorySource> prefs =
      std::make_shared<platform::managed_prefs::MemorySource>();
  platform::managed_prefs::ScopedSource prefs_source{prefs};
};

}  // namespace factory_uninstall_test
