#pragma once
// What the coordinator tests share: a temporary HOME, an in-memory keychain whose item openings
// are counted, an empty session cache and the fake coordinator as the base address.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/host_config.h"
#include "app/platform/fake/fake_keychain.h"
#include "common/build_constants.h"
#include "common/json.h"
#include "tests/fakes/coordinator.h"
#include "tests/support/temp_dir.h"

namespace coordinator_test {

namespace kc = platform::keychain;

inline constexpr const char* kSession = "vses_test-session";
inline constexpr const char* kHostId = "host_abc123";
inline constexpr const char* kHostKey = "host_abc123.secret";

// Counts how often the keychain is opened, so that tests can tell whether a lookup read it.
class CountingStore final : public kc::Store {
 public:
  explicit CountingStore(kc::Store& inner) : inner_(inner) {}
  Result<std::unique_ptr<kc::Entry>> open(std::string_view service, std::string_view account) override {
    ++opened;
    return inner_.open(service, account);
  }
  std::atomic<int> opened{0};

 private:
  kc::Store& inner_;
};

class CoordinatorTest : public test_support::TempHomeTest {
 protected:
  std::string base() const { return fake.base_url(); }

  // Stores a session for the fake's base straight in the keychain, as an earlier run would have.
  void store_session(const std::string& session = kSession) {
    memory.put(kc::kService, coordinator::session_account(base()),
               json_text::to_compact(nlohmann::json{{"bearer_token", session}}));
  }
  // Signs in the way sign-in does: through the store, so the cache knows too.
  void sign_in(const std::string& session = kSession) { ASSERT_TRUE(coordinator::save_session(base(), session)); }
  void enroll(const std::string& host_id = kHostId, const std::string& host_key = kHostKey) {
    ASSERT_TRUE(host_config::write_enrollment(base(), host_id, host_key));
  }

  // The one request the fake recorded, for assertions on it.
  fakes::RecordedRequest only_request() {
    const auto all = fake.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fakes::RecordedRequest{} : all.front();
  }

  static fakes::Reply json_reply(int status, const std::string& body) {
    return fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
  }

  kc::InMemoryStore memory;
  CountingStore counting{memory};
  kc::ScopedStore scoped_store{counting};
  fakes::FakeCoordinator fake;
  fakes::UsingFakeCoordinator using_fake{fake};
  // Host keys are the host id, a dot and more: the prefix of both is the host-id prefix.
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
};

}  // namespace coordinator_test
