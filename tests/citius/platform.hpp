#pragma once
// What the tests of the courts' platform share: one test CA for the process
// and a client pointed at a substitute platform.
#include <chrono>

#include "src/citius/client.hpp"
#include "tests/support/citius_fake.hpp"

namespace citius_test {

inline const kestrova::testing::TestCa& test_ca() {
  static const kestrova::testing::TestCa ca = kestrova::testing::TestCa::create();
  return ca;
}

inline kestrova::citius::ClientSettings settings_for(const kestrova::testing::CitiusFake& fake,
                                                     std::chrono::seconds inactivity = std::chrono::seconds(10)) {
  kestrova::citius::ClientSettings settings;
  settings.base_url = fake.base_url();
  settings.extra_roots_pem = test_ca().pem();
  settings.connect_timeout = std::chrono::seconds(5);
  settings.inactivity_timeout = inactivity;
  return settings;
}

inline kestrova::citius::CitiusClient client_for(const kestrova::testing::CitiusFake& fake,
                                                 std::chrono::seconds inactivity = std::chrono::seconds(10)) {
  auto client = kestrova::citius::CitiusClient::create(settings_for(fake, inactivity));
  if (!client) std::abort();  // the settings above are always accepted
  return std::move(*client);
}

}  // namespace citius_test

#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/citius/events.hpp"

namespace citius_test {

// Records what the runs emit, as "event-name payload-json" lines; can be told
// to refuse every emission, as a shut-down application would.
class EventLog {
public:
  kestrova::citius::EventSink sink() {
    return [this](std::string_view event, nlohmann::ordered_json payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      if (refuse_) return std::unexpected(std::string("the application has shut down"));
      lines_.push_back(std::string(event) + " " + base::json::write_compact(payload));
      return {};
    };
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The payloads only.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::string> lines_;
};

}  // namespace citius_test

#include <gtest/gtest.h>

#include "src/citius/secrets.hpp"
#include "tests/support/citius_fake_cases.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace citius_test {

// A substitute platform with the lawyer's cases, and the state of a run
// whose keychain holds the right credentials.
class PlatformWithCases : public ::testing::Test {
protected:
  PlatformWithCases()
      : fake(test_ca()),
        cases(fake),
        store(std::make_shared<kestrova::testing::MemorySecretStore>()),
        state(client_for(fake), store) {
    auto s = fake.settings();
    EXPECT_TRUE(kestrova::citius::secrets::save(*store, {s.username, s.password}));
  }

  kestrova::testing::CitiusFake fake;
  kestrova::testing::CitiusCases cases;
  std::shared_ptr<kestrova::testing::MemorySecretStore> store;
  kestrova::citius::CitiusState state;
  EventLog events;
};

}  // namespace citius_test
