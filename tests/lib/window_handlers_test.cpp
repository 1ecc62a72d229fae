/*
 * Checks what closing, reopening and a second start do to the main window, with the real handlers
 * in an application on a headless backend. Each test builds a Running, which starts the event loop
 * on a thread of its own; the test then sends requests through the driver and reads back the
 * window model, the delivered events or the exit code. Test and application share one desktop-sync
 * state, so a test can start a session or hold the lock and see how the close handler answers.
 * Requests are handled on the loop's thread, so results are read only after settling.
 */
#include "src/lib/window_handlers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "src/desktop_sync/state.hpp"
#include "tests/desktop_sync/fake_host.hpp"

namespace kestrova {
namespace {

using desktop_sync::DesktopSync;
using namespace std::chrono_literals;

// The application with its real desktop-sync state and the window handlers,
// on the headless backend; the loop runs on its own thread.
class Running {
 public:
  Running() : sync_(DesktopSync::create(environment())) {
    fw::ResolvedAccess access;
    fw::Context context;
    context.identity = {"Kestrova", "0.7.10", "test.window.handlers"};
    fw::WindowConfig window;
    window.label = "main";
    window.focus = false;  // so that a reopen that does nothing shows
    context.windows.push_back(window);
    context.frontend_url = base::url::parse("https://app.example/").value();
    context.development_url = base::url::parse("http://localhost:3001/").value();
    context.authority =
        std::make_shared<fw::AccessAuthority>(fw::AccessAuthority::create({}, std::move(access)).value());
    fw::Builder builder;
    builder.manage(sync_);  // a copy: the same mutex
    builder.on_window_event(&handle_window_event);
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    // Taken before the backend is moved into the application. The pointer owns nothing and is good
    // only while app_ lives.
    driver_ = backend.get();
    app_.emplace(builder.build(std::move(context), std::move(backend)).value());
    // The async policy gives the loop a real thread; a deferred task would never report ready to
    // the timed waits below. The handlers are already registered by now.
    exit_ = std::async(std::launch::async, [this] { return app_->run(&handle_run_event); });
    EXPECT_TRUE(driver_->wait_ready(5s));
  }
  ~Running() {
    // An application kept alive by a session would never return from run, so it is told to exit
    // first. The wait then keeps app_ from being destroyed under the loop's thread.
    if (!ended()) app_->exit(0);
    exit_.wait();
  }

  DesktopSync& sync() { return sync_; }
  const fw::App& app() { return *app_; }
  // Waits until the main thread has run everything posted so far.
  void settle() { (void)app_->get_window("none"); }
  // Asks the window to close; `settled` waits for the answer, which an
  // application that ends never gives.
  void close(bool settled = true) {
    driver_->request_close("main");
    if (settled) settle();
  }
  void reopen() {
    driver_->reopen();
    settle();
  }
  // A zero timeout only polls, so this never blocks.
  bool ended() { return exit_.wait_for(0s) == std::future_status::ready; }
  // Gives nullopt when the loop is still running after the timeout, so a hang fails a comparison
  // instead of blocking the test.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    if (exit_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    // The future is shared, so get leaves it usable: the destructor still polls and waits on it
    // afterwards.
    return exit_.get();
  }
  std::optional<fw::headless::WindowModel> window() { return driver_->window("main"); }
  // Keeps only the event messages, in delivery order, each as an object with the event name as its
  // single key, so that the result compares directly with the parsed JSON in the test tables.
  std::vector<fw::Json> events() {
    std::vector<fw::Json> out;
    for (const auto& d : driver_->delivered()) {
      if (d.message.kind == fw::Outgoing::Kind::event) out.push_back(fw::Json{{d.message.event, d.message.value}});
    }
    return out;
  }
  void start_session() { start_session(sync_); }
  // A session the (fake) host accepted, as an enrolment leaves it.
  static void start_session(DesktopSync& s) {
    // The guard is a temporary and is released at the end of this statement. If it stayed held, a
    // later close would meet a busy lock instead of an active session.
    ASSERT_TRUE((*s.mutex().lock())->start(desktop_sync::Session{"c", base::Uuid(), base::Uuid(), "https://api.test"}));
  }
  static desktop_sync::Environment environment() {
    // The fake host is one shared instance, so what an earlier test left in it is cleared before
    // the state is created.
    desktop_sync::test::FakeHost::instance().reset();
    desktop_sync::Environment env;
    env.origins = "https://api.test";
    env.host = &desktop_sync::test::FakeHost::functions();
    return env;
  }

 private:
  // Members are destroyed in reverse order: the future first, then the application, and this state
  // last.
  DesktopSync sync_;
  fw::headless::HeadlessBackend* driver_ = nullptr;
  std::optional<fw::App> app_;
  std::shared_future<int> exit_;
};

TEST(WindowClose, WithoutSessionAndWithTheLockFreeTheApplicationEnds) {
  Running app;
  app.close(false);
  EXPECT_EQ(app.exit_code(5s), std::optional<int>(0));
}

// Each case sets up one reason to stay alive and returns a function that undoes it. The clean-up
// runs after the checks, so the condition lasts through the close, and before Running ends.
TEST(WindowClose, WhileDesktopSyncWorksTheWindowOnlyHides) {
  const struct {
    const char* what;
    std::function<std::function<void()>(DesktopSync&)> arrange;  // returns the clean-up
  } cases[] = {
      {"an active session",
       [](DesktopSync& s) {
         Running::start_session(s);
         return [] {};
       }},
      {"the lock held by another thread (a polling pass)",
       [](DesktopSync& s) {
         // Two signals fix the order: `held` tells the test that the thread owns the lock before
         // the close is sent, `release` lets the thread go afterwards. They are shared pointers
         // because the lambda returns before the thread ends, and std::function needs captures it
         // can copy.
         auto release = std::make_shared<std::promise<void>>();
         auto held = std::make_shared<std::promise<void>>();
         auto holder = std::make_shared<std::thread>([&s, release, held] {
           auto guard = s.mutex().lock();
           held->set_value();
           release->get_future().wait();
         });
         held->get_future().wait();
         return std::function<void()>([release, holder] {
           release->set_value();
           holder->join();
         });
       }},
      {"a poisoned lock",
       [](DesktopSync& s) {
         // The temporary guard marks the lock and lets go of it at once, so the close meets a lock
         // that is free but poisoned.
         s.mutex().lock()->poison();
         return [] {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running app;
    auto clean_up = c.arrange(app.sync());
    app.close();
    EXPECT_FALSE(app.ended());
    ASSERT_TRUE(app.window());
    EXPECT_FALSE(app.window()->visible);
    clean_up();
  }
}

TEST(WindowReopen, ShowsAndFocusesAHiddenWindowAndLeavesAVisibleOneAlone) {
  Running app;
  app.reopen();  // visible, unfocused: nothing happens
  EXPECT_TRUE(app.window()->visible);
  EXPECT_FALSE(app.window()->focused);
  // Without a session the close would end the application instead of hiding its window.
  app.start_session();
  app.close();
  EXPECT_FALSE(app.window()->visible);
  app.reopen();
  EXPECT_TRUE(app.window()->visible);
  EXPECT_TRUE(app.window()->focused);
}

// The flag counts wherever it stands in the arguments and suppresses both the window and the
// links, but only when spelled exactly. In the fourth case "other" is dropped and both links
// arrive in one event, in order.
TEST(SecondInstance, ShowsTheWindowAndForwardsTheLinks) {
  const fw::Json none = fw::Json::array();
  const struct {
    std::vector<std::string> args;
    bool shown;
    fw::Json events;
  } cases[] = {
      {{"/usr/bin/kestrova", "--background"}, false, none},
      {{"/usr/bin/kestrova", "kestrova://a", "--background"}, false, none},
      {{"/usr/bin/kestrova", "--background", "kestrova://a"}, false, none},
      {{"/usr/bin/kestrova", "kestrova://case/12", "other", "kestrova://x"},
       true,
       fw::Json::parse(R"([{"deep-link://new-url":["kestrova://case/12","kestrova://x"]}])")},
      {{"/usr/bin/kestrova", "KESTROVA://x", "kestrova:/x"}, true, none},
      {{"/usr/bin/kestrova", "kestrova://"}, true, fw::Json::parse(R"([{"deep-link://new-url":["kestrova://"]}])")},
      {{"/usr/bin/kestrova", "--Background"}, true, none},
      {{"/usr/bin/kestrova", "--background=1"}, true, none},
      {{"/usr/bin/kestrova"}, true, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fw::Json(c.args).dump());
    Running app;
    app.start_session();
    app.close();  // hidden by desktop sync
    // Starting from a hidden window, a visible one afterwards can only be the handler's doing.
    ASSERT_FALSE(app.window()->visible);
    // As the single-instance listener does: from a thread of its own.
    std::thread([&] { handle_second_instance(app.app(), c.args, "/somewhere"); }).join();
    // The join shows only that the handler returned; work it posted to the main thread may still
    // be waiting.
    app.settle();
    EXPECT_EQ(app.window()->visible, c.shown);
    EXPECT_EQ(app.window()->focused, c.shown);
    EXPECT_EQ(fw::Json(app.events()), c.events);
  }
}

TEST(DeepLinkArgs, KeepsWhatBeginsWithThePrefixInOrder) {
  EXPECT_EQ(deep_link_args({"kestrova://program", "x", "kestrova://b", "kestrova:/c", "Kestrova://d", "kestrova://",
                            "kestrova:/", " kestrova://e"}),
            (std::vector<std::string>{"kestrova://program", "kestrova://b", "kestrova://"}));
  EXPECT_TRUE(deep_link_args({}).empty());
}

}  // namespace
}  // namespace kestrova
