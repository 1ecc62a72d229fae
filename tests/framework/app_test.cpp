/*
 * Runs whole applications on a headless backend: calls go in as messages from a page, and answers,
 * events and channel messages are read back from the list of deliveries. The main loop has a
 * thread of its own, so a test waits for the window before it sends and for a number of deliveries
 * before it reads. Running packs this up for tests with one window; tests that need another
 * context, or the end of the run itself, build the application by hand. In both, exit or the
 * closing of the last window has to end the loop before the thread is joined.
 */
#include "framework/app.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "tests/framework/test_app.hpp"

namespace fw {
namespace {

using namespace std::chrono_literals;
using headless::Delivered;
using headless::HeadlessBackend;
using testing_app::small_context;
using testing_app::test_builder;

// Runs a small application on its own "main" thread for one test.
class Running {
 public:
  // The names are the commands that the access table admits. Some have no handler on purpose, such
  // as unknown_here and plugin:none|x: they pass the access check and so reach the "not found"
  // answer.
  explicit Running(Builder builder, std::vector<std::string> names = {"echo", "describe", "emit_then_answer", "with_channel",
                                                                      "never_answer", "answer_twice",
                                                                      "unknown_here", "plugin:svc|ping",
                                                                      "plugin:svc|nothing", "plugin:none|x"}) {
    auto backend = std::make_unique<HeadlessBackend>();
    // The plain pointer is taken before ownership moves into the application, and it is valid as
    // long as the application exists.
    backend_ = backend.get();
    app_.emplace(builder.build(small_context(std::move(names)), std::move(backend)).value());
    // The callback and the exit code are written on the loop's thread.
    thread_ = std::thread([this] { code_ = app_->run([this](const App&, RunEvent& e) { runs_.push_back(e.kind); }); });
    // Calls sent before the window exists would have no page to come from, so the constructor
    // returns after the backend is ready.
    EXPECT_TRUE(backend_->wait_ready(5s));
  }
  ~Running() {
    // The loop must be told to end before the join, which would otherwise wait for ever. Leaving
    // out the join would end the process, as a std::thread may not be destroyed while joinable.
    app_->exit(0);
    thread_.join();
  }
  HeadlessBackend& backend() { return *backend_; }
  App& app() { return *app_; }
  int code() const { return code_; }

  // Sends a call from the main window's local page; returns what was
  // delivered for it once `count` more messages arrived.
  std::vector<Delivered> call(std::string cmd, Json args = Json::object(), std::size_t count = 1,
                              std::string key = {}, std::string window = "main",
                              std::string url = "https://app.example/") {
    // Deliveries are kept in one growing list, so the length before sending marks where this
    // call's part begins. That holds when calls are made one after another and earlier ones have
    // had their answers.
    const std::size_t before = backend_->delivered().size();
    IpcMessage m;
    m.cmd = std::move(cmd);
    m.body = std::move(args);
    m.key = std::move(key);
    // Callback numbers start at 1 and differ for each call; the test with the wrong key relies on
    // the first being 1.
    m.callback = static_cast<int>(++next_id_);
    m.window = window;
    m.webview = window;
    m.page_url = std::move(url);
    backend_->send(std::move(m));
    EXPECT_TRUE(backend_->wait_delivered(before + count, 5s));
    auto all = backend_->delivered();
    // The slice runs to the end of the list, so surplus messages that have already arrived are
    // returned as well and the size checks in the tests notice them.
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  // Filled on the loop's thread; the setup test looks at the first element, which is there once
  // the window is ready.
  std::vector<RunEvent::Kind> runs_;

 private:
  HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread thread_;
  int code_ = -1;
  int next_id_ = 0;
};

TEST(App, AnswersAdmittedCallsAndRejectsWithTheFrameworkTexts) {
  Running run(test_builder());
  struct Case {
    const char* cmd;
    const char* window;
    const char* url;
    Json expected;  // string for a rejection, else the ok value
    bool ok;
  };
  // The access check comes first: unknown_here is admitted and then not found, while
  // plugin:svc|other has no entry and gets the refusal. The pong value follows the page, true from
  // the application's address and false from the development origin. The cases share one
  // application and their order matters for the last group.
  for (const Case& c : std::initializer_list<Case>{
           {"echo", "main", "https://app.example/a?b#c", Json{{"a", 1}}, true},
           {"echo", "main", "http://localhost:3001/", Json{{"a", 1}}, true},
           {"echo", "second", "https://app.example/", "Command echo not allowed by ACL", false},
           {"echo", "main", "https://evil.example/", "Command echo not allowed by ACL", false},
           {"unknown_here", "main", "https://app.example/", "Command unknown_here not found", false},
           {"plugin:svc|ping", "main", "https://app.example/", Json{{"pong", true}}, true},
           {"plugin:svc|ping", "main", "http://localhost:3001/", Json{{"pong", false}}, true},
           {"plugin:svc|nothing", "main", "https://app.example/", "Command nothing not found", false},
           {"plugin:none|x", "main", "https://app.example/", "Command x not found", false},
           {"plugin:svc|other", "main", "https://app.example/", "Command plugin:svc|other not allowed by ACL", false},
           // One command from place to place: what admitted it at one place
           // is never carried to another.
           {"echo", "main", "http://localhost:3001/", Json{{"a", 1}}, true},
           {"echo", "main", "https://evil.example/", "Command echo not allowed by ACL", false},
           {"echo", "second", "http://localhost:3001/", "Command echo not allowed by ACL", false},
           {"echo", "main", "https://app.example/", Json{{"a", 1}}, true},
           {"plugin:svc|ping", "main", "http://localhost:3001/", Json{{"pong", false}}, true},
           {"plugin:svc|ping", "main", "https://app.example/", Json{{"pong", true}}, true},
       }) {
    auto got = run.call(c.cmd, Json{{"a", 1}}, 1, {}, c.window, c.url);
    ASSERT_EQ(got.size(), 1u) << c.cmd;
    EXPECT_EQ(got[0].webview, c.window);
    EXPECT_EQ(got[0].message.kind, c.ok ? Outgoing::Kind::answer_ok : Outgoing::Kind::answer_err) << c.cmd;
    EXPECT_EQ(got[0].message.value, c.expected) << c.cmd;
  }
}

TEST(App, EventsOfACommandReachThePageBeforeItsAnswer) {
  Running run(test_builder());
  // Fifty events and one answer make 51 deliveries. The values 0 to 49 are compared by position,
  // so a lost or swapped event fails the test as surely as an early answer.
  auto got = run.call("emit_then_answer", Json::object(), 51);
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].message.kind, Outgoing::Kind::event);
    EXPECT_EQ(got[i].message.event, "progress");
    EXPECT_EQ(got[i].message.value, i);
  }
  EXPECT_EQ(got[50].message.kind, Outgoing::Kind::answer_ok);
  EXPECT_EQ(got[50].message.value, "done");
}

TEST(App, AResolverDroppedUnansweredRejectsAndAnswersCountOnce) {
  Running run(test_builder());
  // The handler gives no answer, and the framework sends the rejection itself, so a page is not
  // left waiting.
  auto dropped = run.call("never_answer");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].message.kind, Outgoing::Kind::answer_err);
  EXPECT_EQ(dropped[0].message.value, "command never_answer ended without an answer");

  auto twice = run.call("answer_twice");
  std::this_thread::sleep_for(50ms);  // a second answer would arrive by now
  auto all = run.backend().delivered();
  EXPECT_EQ(all.back().message.value, 1);
  // One delivery for each of the two calls: the second answer of answer_twice was discarded, and
  // the value kept is the first.
  EXPECT_EQ(all.size(), 2u);
}

TEST(App, AMessageWithAnotherKeyIsDroppedUnansweredWithOneStderrLine) {
  Running run(test_builder());
  const std::string wrong = "0123456789abcdef-not-the-key";
  testing::internal::CaptureStderr();
  {
    IpcMessage m;
    m.cmd = "echo";
    m.key = wrong;
    m.callback = 99;
    m.window = m.webview = "main";
    m.page_url = "https://app.example/";
    // Sent directly to the backend, because call() would wait five seconds for an answer that does
    // not come.
    run.backend().send(std::move(m));
  }
  // A later call with the right key is answered; nothing came for the first.
  auto got = run.call("echo", Json{{"b", 2}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  // The dropped message used number 99 and did not go through call(), so this answer carries the
  // first number of the counter.
  EXPECT_EQ(got[0].message.callback, 1);
  EXPECT_EQ(run.backend().delivered().size(), 1u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("invocation key"), std::string::npos);
  // The line says what went wrong without repeating the key that was sent.
  EXPECT_EQ(err.find(wrong), std::string::npos);
}

// Serves as a type to register and look up. The default 7 differs from the registered 1, so a
// freshly made object would not pass for the managed one.
struct Shared {
  int value = 7;
};

TEST(App, ChannelMessagesTravelBeforeTheAnswerToTheCallingWebview) {
  Running run(test_builder());
  // The number 17 in the arguments names the page's channel, and messages on it come back with
  // callback 17. Two of them and the answer make three.
  auto got = run.call("with_channel", Json{{"onProgress", 17}}, 3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].message.kind, Outgoing::Kind::channel);
    EXPECT_EQ(got[i].message.callback, 17);
    EXPECT_EQ(got[i].message.value, (Json{{"done", i + 1}}));
  }
  EXPECT_EQ(got[2].message.kind, Outgoing::Kind::answer_ok);
}

TEST(App, EventsGoToEveryWebviewOrToTheOneNamed) {
  // Running has just the main window, so this test adds a second window to the context and drives
  // the loop itself.
  Context context = small_context({});
  WindowConfig second;
  second.label = "second";
  context.windows.push_back(second);
  auto backend = std::make_unique<HeadlessBackend>();
  auto* head = backend.get();
  auto app = test_builder().build(std::move(context), std::move(backend)).value();
  std::thread loop([&] { app.run(); });
  ASSERT_TRUE(head->wait_ready(5s));
  ASSERT_TRUE(app.emit("deep-link://new-url", Json::array({"kestrova://x"})));
  ASSERT_TRUE(app.emit_to("second", "only", 1));
  // The event for everyone arrives twice, once for each webview, and the named one once.
  ASSERT_TRUE(head->wait_delivered(3, 5s));
  app.exit(0);
  loop.join();
  auto got = head->delivered();
  ASSERT_EQ(got.size(), 3u);
  // The order between different webviews is not part of the test, so targets are compared as a
  // multiset, which still notices a duplicate.
  std::multiset<std::string> targets;
  for (const auto& d : got) targets.insert(d.webview + ":" + d.message.event);
  EXPECT_EQ(targets, (std::multiset<std::string>{"main:deep-link://new-url", "second:deep-link://new-url",
                                                   "second:only"}));
}

TEST(Builder, RefusesAStateTypeRegisteredTwice) {
  Builder b = test_builder();
  b.manage(Shared{1});
  // The type alone is the key: another value of the same type is refused, and the error comes from
  // build, not from manage.
  b.manage(Shared{2});
  auto built = b.build(small_context({}), std::make_unique<HeadlessBackend>());
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("registered twice"), std::string::npos);
}

TEST(App, StateIsFoundByTypeAndTheSetupHookRunsAfterTheWindowExists) {
  Builder b = test_builder();
  b.manage(Shared{1});
  // Atomic because the hook may run on the loop's thread while the test reads the flag from its
  // own.
  std::atomic<bool> setup_saw_window{false};
  b.setup([&](App& app) -> std::expected<void, std::string> {
    setup_saw_window = app.get_window("main").has_value();
    return {};
  });
  Running run(std::move(b));
  EXPECT_EQ(run.app().state<Shared>().value, 1);
  EXPECT_TRUE(setup_saw_window);
  EXPECT_EQ(run.runs_.front(), RunEvent::Kind::ready);
}

TEST(App, ACloseRequestCanBeRefusedAndOtherwiseEndsTheApplication) {
  // The test's thread changes this while the window handler reads it on the loop's thread.
  std::atomic<bool> refuse{true};
  Builder b = test_builder();
  b.on_window_event([&](const Window& window, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::close_requested && refuse) {
      // The refusal is set on the event itself, which the framework looks at after the handler
      // returns; hiding the window instead keeps the application running out of sight.
      event.prevent_close();
      (void)window.hide();
    }
  });
  auto backend = std::make_unique<HeadlessBackend>();
  auto* head = backend.get();
  auto app = b.build(small_context({"echo"}), std::move(backend)).value();
  std::vector<RunEvent::Kind> runs;
  int code = -1;
  std::thread loop([&] { code = app.run([&](const App&, RunEvent& e) { runs.push_back(e.kind); }); });
  ASSERT_TRUE(head->wait_ready(5s));
  EXPECT_TRUE(head->window("main")->visible);

  head->request_close("main");
  head->reopen();
  // The promise is fulfilled by a task queued behind the close request and the reopen, so both
  // have been handled when the wait ends. It also makes reading runs possible while the loop still
  // goes on.
  std::promise<void> seen;
  app.run_on_main_thread([&] { seen.set_value(); });
  seen.get_future().wait();
  // The refused close left the window in place but hidden, and reopen by itself does not show it
  // again.
  ASSERT_TRUE(head->window("main"));
  EXPECT_FALSE(head->window("main")->visible);
  EXPECT_EQ(runs.back(), RunEvent::Kind::reopen);

  refuse = false;
  head->request_close("main");
  // Closing the last window ends the loop without a call to exit. After the join the exit code and
  // the events can be read without a race.
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(head->window("main"));
  ASSERT_GE(runs.size(), 2u);
  // The request to exit is announced before the exit itself, and nothing follows the latter.
  EXPECT_EQ(runs[runs.size() - 2], RunEvent::Kind::exit_requested);
  EXPECT_EQ(runs.back(), RunEvent::Kind::exit);
}

TEST(App, AFailingSetupHookEndsTheRunWithItsText) {
  Builder b = test_builder();
  b.setup([](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no luck")); });
  auto app = b.build(small_context({}), std::make_unique<HeadlessBackend>()).value();
  testing::internal::CaptureStderr();
  // The loop can run on the test's own thread here, because the failing hook makes run return by
  // itself.
  const int code = app.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no luck\n");
  EXPECT_NE(code, 0);
}

TEST(Builder, RefusesAServiceRegisteredTwiceAndAContextWithoutAuthority) {
  Builder b;
  Plugin fs;
  fs.name = "fs";
  // Both registrations are accepted at first; the duplicate name is found in build, which names
  // the service in its error.
  b.plugin(fs).plugin(fs);
  auto built = b.build(small_context({}), std::make_unique<HeadlessBackend>());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "service fs registered twice");

  Context bare = small_context({});
  // A context without an access table is refused in build, so no application can start with its
  // commands unchecked.
  bare.authority.reset();
  EXPECT_FALSE(Builder().build(std::move(bare), std::make_unique<HeadlessBackend>()));
}

}  // namespace
}  // namespace fw
