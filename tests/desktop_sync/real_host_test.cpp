// The bridge end to end: the real host library behind the C interface, the
// fake API server with its session model, and polling.
#include <gtest/gtest.h>

#include <thread>

#include "KestrovaFileProviderHost/host.hpp"
#include "KestrovaFileProviderHost/include/kestrova_sync.h"
#include "src/desktop_sync/enrolment.hpp"
#include "src/desktop_sync/polling.hpp"
#include "tests/host/host_fixture.hpp"
#include "tests/support/session_fake.hpp"

namespace kestrova::desktop_sync {
namespace {

using namespace std::chrono_literals;

class RealHost : public host::test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    sessions = std::make_unique<kestrova::testing::SessionServer>(*api);
  }
  void TearDown() override {
    host::testing::drain();
    HostFixture::TearDown();
  }
  // A fresh bridge, as a new process has it; the host's grant and container
  // outlive it.
  DesktopSync bridge() {
    Environment env;
    env.origins = api->origin();
    env.api.extra_roots_pem = api->ca_pem();
    return DesktopSync::create(env);
  }
  std::optional<std::string> kept() {
    char* text = kestrova_sync_load();
    if (!text) return std::nullopt;
    std::string copy(text);
    kestrova_sync_free(text);
    return copy;
  }
  static std::optional<Active> active(const DesktopSync& s) { return (*s.mutex().lock())->active; }
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<kestrova::testing::SessionServer> sessions;
  fw::Runtime runtime;
  DataRoot data_root = std::filesystem::path("/tmp");
};

TEST_F(RealHost, EnrolPollRestartAndRevoke) {
  const base::Uuid tenant = *base::Uuid::parse(host::test::kTenant);
  const base::Uuid user = *base::Uuid::parse(host::test::kUser);
  sessions->code("code-1", {host::test::kTenant, host::test::kUser});

  // Enrol: the host keeps the grant and registers the domain.
  {
    auto sync = bridge();
    auto begun = begin(sync, runtime, data_root, api->origin(), tenant, user);
    ASSERT_TRUE(begun) << begun.error();
    auto done = finish(sync, runtime, data_root, "code-1", (*begun)["challenge"]);
    ASSERT_TRUE(done) << done.error();
    auto grant = kept();
    ASSERT_TRUE(grant);
    auto stored = api::read_session(*grant);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->credential, "cred-1");
    EXPECT_EQ(stored->origin, api->origin());
    EXPECT_EQ(domains->registered.size(), 1u);

    // A polling pass checks the session and refreshes the host.
    api->clear_requests();
    poll_once(sync);
    auto seen = api->requests("/desktop/v1/session");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer cred-1");
    EXPECT_EQ(domains->count("signal NSFileProviderWorkingSetContainerItemIdentifier"), 1u);
    EXPECT_TRUE(sync.runs_in_background());
  }

  // A new process: its first pass, at start, adopts the kept grant.
  auto sync = bridge();
  EXPECT_FALSE(active(sync));
  start_polling(sync, runtime, data_root);
  ASSERT_TRUE(eventually([&] { return active(sync).has_value(); }));
  EXPECT_EQ(active(sync)->session.credential, "cred-1");
  EXPECT_TRUE(kept());

  // The server forgets the session: the next pass ends it everywhere.
  sessions->revoke_all();
  poll_once(sync);
  EXPECT_FALSE(active(sync));
  EXPECT_FALSE(kept());
  EXPECT_TRUE(domains->registered.empty());
  EXPECT_FALSE(sync.runs_in_background());
}

TEST_F(RealHost, AKeptGrantOutsideTheAllowListEndsWithoutARequest) {
  kestrova::testing::ApiFake foreign;
  const std::string grant = std::string(R"({"credential":"f","tenantId":")") + host::test::kTenant +
                            R"(","userId":")" + host::test::kUser + R"(","origin":")" + foreign.origin() + "\"}";
  ASSERT_EQ(kestrova_sync_start(grant.c_str()), 0);
  ASSERT_TRUE(kept());

  auto sync = bridge();
  poll_once(sync);
  EXPECT_FALSE(kept());
  EXPECT_TRUE(domains->registered.empty());
  EXPECT_FALSE(active(sync));

  // Asking to enrol at an origin outside the list ends it the same way.
  ASSERT_EQ(kestrova_sync_start(grant.c_str()), 0);
  auto answer = begin(sync, runtime, data_root, foreign.origin(), *base::Uuid::parse(host::test::kTenant),
                      *base::Uuid::parse(host::test::kUser));
  EXPECT_EQ(answer->dump(), R"({"enabled":false,"challenge":null})");
  EXPECT_FALSE(kept());
  EXPECT_EQ(foreign.requests().size(), 0u);
  EXPECT_EQ(api->requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova::desktop_sync
