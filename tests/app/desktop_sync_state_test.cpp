// DesktopSync::runs_in_background never waits and reads a busy or poisoned
// lock as "at work".
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "src/desktop_sync/state.hpp"
#include "tests/desktop_sync/fake_host.hpp"

using kestrova::desktop_sync::DesktopSync;
using kestrova::desktop_sync::Environment;
using kestrova::desktop_sync::Session;
using kestrova::desktop_sync::test::FakeHost;

TEST(DesktopSyncState, RunsInBackground) {
  FakeHost::instance().reset();
  Environment env;
  env.origins = "https://a.test";
  env.host = &FakeHost::functions();
  auto sync = DesktopSync::create(env);
  EXPECT_FALSE(sync.runs_in_background());  // free lock, no session

  {
    std::promise<void> held, release;
    std::thread holder([&] {
      auto guard = sync.mutex().lock();
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_TRUE(sync.runs_in_background());  // another thread holds it: answered at once
    release.set_value();
    holder.join();
  }
  EXPECT_FALSE(sync.runs_in_background());

  auto copy = sync;  // a second handle to the same state
  ASSERT_TRUE((*copy.mutex().lock())->start(Session{"c", base::Uuid(), base::Uuid(), "https://a.test"}));
  EXPECT_TRUE(sync.runs_in_background());
  (*sync.mutex().lock())->active.reset();
  EXPECT_FALSE(sync.runs_in_background());

  try {
    auto guard = sync.mutex().lock();
    throw std::runtime_error("a pass failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(sync.runs_in_background());  // poisoned stays "at work"
  EXPECT_FALSE(sync.mutex().lock());
}
