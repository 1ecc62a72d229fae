#pragma once
// A fake identity + Graph server and a connection that trusts it, with the
// throttling waits recorded instead of slept and a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/email/graph/settings.hpp"
#include "tests/support/graph_fake.hpp"
#include "tests/support/test_ca.hpp"

namespace kestrova::email::graph::testing {

inline const kestrova::testing::TestCa& test_ca() {
  static const auto ca = kestrova::testing::TestCa::create();
  return ca;
}

inline constexpr std::int64_t kNow = 1'751'364'000;  // 2025-07-01T10:00:00Z

class GraphTest : public ::testing::Test {
 protected:
  GraphTest() : fake(test_ca()) {
    connection.settings = Settings::for_servers(fake.identity_base(), fake.graph_base(),
                                                "0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b");
    connection.extra_roots_pem = test_ca().pem();
    connection.sleep = [this](std::chrono::seconds s) {
      std::lock_guard l(mutex);
      waits.push_back(s.count());
    };
    connection.clock = [] { return kNow; };
  }
  void TearDown() override { EXPECT_EQ(fake.violations(), std::vector<std::string>{}); }

  std::vector<std::int64_t> recorded_waits() {
    std::lock_guard l(mutex);
    return waits;
  }
  std::string graph(std::string_view path) const { return fake.graph_base() + std::string(path); }

  kestrova::testing::GraphFake fake;
  Connection connection;
  std::mutex mutex;
  std::vector<std::int64_t> waits;
};

// A small message whose Subject names it.
inline std::string raw_message(const std::string& subject) {
  return "From: Ana <ana@firma.pt>\r\nTo: rui@firma.pt\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@firma.pt>\r\nDate: Tue, 1 Jul 2025 10:00:00 +0000\r\n\r\ncorpo de " +
         subject + "\r\n";
}

}  // namespace kestrova::email::graph::testing
