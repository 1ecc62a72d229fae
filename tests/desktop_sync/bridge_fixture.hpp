/*
 * Drives one DesktopSync through begin, finish and reconcile, while the fake server answers its
 * requests and the fake host records its calls. The host is a single instance for the whole
 * process, so SetUp clears it before each test; the server, sessions, clock and bridge state
 * belong to one test. The order matters in an enrolment: the code must be known to the session
 * fake before finish, and finish needs the challenge that begin returned.
 */
#pragma once
// The bridge's state over a fake API server (with its session model), a
// host behind the function table, a runtime and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "src/desktop_sync/enrolment.hpp"
#include "src/desktop_sync/state.hpp"
#include "tests/desktop_sync/fake_host.hpp"
#include "tests/support/api_fake.hpp"
#include "tests/support/session_fake.hpp"

namespace kestrova::desktop_sync::test {

inline const char* kTenant = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* kOtherUser = "00000000-0000-0000-0000-0000000000b2";

// Dereferences the parse result unchecked, so pass only well-formed UUID text.
inline base::Uuid uuid(const char* text) { return *base::Uuid::parse(text); }

class Clock {
 public:
  SteadyTime now() const {
    std::lock_guard l(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  // Time moves only through advance, so a test can set an age exact to the nanosecond.
  SteadyTime now_{std::chrono::hours(1000)};
};

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() : sessions(server) {}
  void SetUp() override { FakeHost::instance().reset(); }

  // Allowed: the fake server's origin and one more that nothing serves.
  Environment environment(const macos::HostFunctions* host_functions = &FakeHost::functions()) {
    Environment env;
    // The stray spaces and the trailing slash make each test that uses this list depend on its
    // entries being trimmed.
    env.origins = " " + server.origin() + "/ ,https://other.test";
    env.api.extra_roots_pem = server.ca_pem();
    env.host = host_functions;
    // The lambda holds a pointer to the fixture, so the clock must not be read after the fixture
    // is gone.
    env.now = [this] { return clock.now(); };
    return env;
  }
  FakeHost& host() { return FakeHost::instance(); }
  DesktopSync& sync() {
    // Created on first use, so a test can assign sync_ with its own environment beforehand, or
    // reset it to begin again with empty state.
    if (!sync_) sync_ = DesktopSync::create(environment());
    return *sync_;
  }
  std::string grant(const std::string& credential, const std::string& origin, const char* user = kUser) const {
    return api::write_session({credential, uuid(kTenant), uuid(user), origin});
  }
  // Begins and finishes an enrolment for the test account with `code`.
  Answer enrol(const std::string& code = "code-1") {
    // The account must not be active yet: begin would then answer a null challenge, and there
    // would be no string to read below.
    sessions.code(code, {kTenant, kUser});
    auto begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
    if (!begun) return begun;
    return finish(sync(), runtime, root, code, (*begun)["challenge"].get<std::string>());
  }
  std::optional<Active> active() { return (*sync().mutex().lock())->active; }
  bool has_pending() { return (*sync().mutex().lock())->pending.has_value(); }
  // Holds the state's lock for the whole of reconcile.
  api::Result<void> pass() {
    auto guard = sync().mutex().lock();
    return (*guard)->reconcile();
  }

  kestrova::testing::ApiFake server;
  kestrova::testing::SessionServer sessions;
  Clock clock;
  fw::Runtime runtime;
  DataRoot root = std::filesystem::path("/tmp");
  std::optional<DesktopSync> sync_;
};

}  // namespace kestrova::desktop_sync::test
