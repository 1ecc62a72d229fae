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
