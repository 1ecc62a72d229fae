// The GTK backend in a real window (under Xvfb): the page's bridge, answers
// and events in order, raw bytes, the access check by the engine's address
// and frames of another origin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "tests/e2e_gui/page_server.hpp"

namespace fw {
namespace {

using kestrova::gui_test::fill;
using kestrova::gui_test::PageServer;
using kestrova::gui_test::Results;

// The script gathers its results in `r` and posts them once, then moves to the other server. The
// echoed text has a quote, a bracket, U+2028 and a closing script tag, which could end a string or
// the script early if answers were pasted into script code unescaped. `seen` is copied as soon as
// the answer arrives, so an event that came later would be missing from the copy.
constexpr const char* main_page = R"HTML(<!doctype html><html><body><h1>bridge</h1>
<iframe src="http://127.0.0.1:{{other}}/frame"></iframe>
<script>
const frameReported = new Promise((done) => addEventListener('message', (e) => {
  if (e.data === 'frame-reported') done();
}));
(async () => {
  const k = window.__KESTROVA__;
  const r = {};
  r.echo = await k.invoke('echo', { text: '");alert(1);//\u2028<\/script>' });
  r.bytes = await k.invoke('describe', new Uint8Array([0, 1, 255]));
  const seen = [];
  const unlisten = await k.listen('progress', (e) => seen.push(e.payload));
  r.done = await k.invoke('emit_then_answer');
  r.seen_at_answer = seen.slice();
  unlisten();
  try { await k.invoke('not_in_the_table'); } catch (e) { r.unknown = e; }
  window.__KESTROVA__ = null;
  r.bridge_kept = window.__KESTROVA__ === k;
  await fetch('/result/main', { method: 'POST', body: JSON.stringify(r) });
  await frameReported;  // leaving earlier would cut the frame's report off
  location.href = 'http://localhost:{{other}}/';
})();
</script></body></html>)HTML";

// Both outcomes are posted, so a call that was accepted by mistake shows up as `ok` and not as a
// missing report.
constexpr const char* other_page = R"HTML(<!doctype html><html><body>other<script>
window.__KESTROVA__.invoke('echo', {}).then(
  (v) => fetch('/result/other', { method: 'POST', body: JSON.stringify({ ok: v }) }),
  (e) => fetch('/result/other', { method: 'POST', body: JSON.stringify({ err: e }) }));
</script></body></html>)HTML";

// Allows the four commands for the window `main` at localhost on the given port. Another port is
// another origin, so the page from the second server matches none of the entries.
Context context_for(int port) {
  ResolvedAccess access;
  // frame_probe is on the list, so a probe that goes unanswered cannot be put down to a missing
  // permission.
  for (const char* name : {"echo", "describe", "emit_then_answer", "frame_probe"}) {
    AccessEntry remote;
    remote.context = ExecutionContext::remote("http://localhost:" + std::to_string(port)).value();
    remote.windows.push_back(Glob::parse("main").value());
    access.allowed_commands[name] = {remote};
  }
  access.has_app_acl = true;
  Context context;
  context.identity = {"Bridge", "1.0.0", "test.gtk.bridge"};
  WindowConfig window;
  window.title = "Bridge";
  context.windows.push_back(window);
  context.frontend_url = base::url::parse("https://app.example/").value();
  context.development_url = base::url::parse("http://localhost:" + std::to_string(port) + "/").value();
  // Makes the window load development_url, which is the first test server; no server here stands
  // behind frontend_url.
  context.development_build = true;
  context.authority = std::make_shared<AccessAuthority>(AccessAuthority::create({}, std::move(access)).value());
  return context;
}

TEST(GtkBridge, PageCallsThroughTheBridgeAndNothingElseGetsIn) {
  // The web process's sandbox cannot start as root; only here, in a test.
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  Results results;
  // Both servers report into one Results, which is declared before them so that it is destroyed
  // after them.
  PageServer main_server(results), other_server(results);
  ASSERT_GT(main_server.port(), 0);
  ASSERT_GT(other_server.port(), 0);
  const std::map<std::string, std::string> ports{{"other", std::to_string(other_server.port())},
                                                 {"probe", "frame_probe"}};
  main_server.page("/", fill(main_page, ports));
  other_server.page("/", other_page);
  other_server.page("/frame", fill(kestrova::gui_test::probing_frame, ports));

  std::atomic<int> probes{0};
  Builder builder;
  // Returning true says that the call has been taken, even when its answer comes later, as with
  // emit_then_answer. The page's unknown command does not get as far as the final false: the
  // access check refuses it first.
  builder.invoke_handler([&](Invoke& call) {
    if (call.name() == "echo") return call.resolve(*call.json()), true;
    if (call.name() == "describe") {
      Json d = Json::object();
      if (const Bytes* bytes = call.bytes()) d["bytes"] = *bytes;
      d["url"] = call.origin().url;
      return call.resolve(d), true;
    }
    if (call.name() == "emit_then_answer") {
      // The task holds its own copy of `call`, since it can still be running after the handler has
      // returned. It sends the 50 events before the answer, and the page checks that this order is
      // kept.
      call.app().runtime().spawn([call] {
        for (int i = 0; i < 50; ++i) (void)call.app().emit("progress", i);
        call.resolve("done");
      });
      return true;
    }
    if (call.name() == "frame_probe") return ++probes, call.resolve(true), true;
    return false;
  });
  char data_dir[] = "/tmp/kestrova-gtk-XXXXXX";
  ASSERT_NE(::mkdtemp(data_dir), nullptr);
  auto app = builder.build(context_for(main_server.port()),
                           std::make_unique<gtk::GtkBackend>(gtk::GtkOptions{std::string(data_dir)}));
  ASSERT_TRUE(app) << app.error();

  // run() holds this thread until exit() is called, so the waiting is done on another one. The
  // page from the second server loads last, and leaving before its report would cut it off.
  std::thread watcher([&, app = *app] {
    results.wait("main");
    results.wait("frame");
    results.wait("other");
    app.exit(0);
  });
  EXPECT_EQ(app->run(), 0);
  watcher.join();
  std::filesystem::remove_all(data_dir);

  // The watcher has done the waiting, so zero seconds just fetches what has been reported.
  const auto r = results.wait("main", std::chrono::seconds(0));
  ASSERT_TRUE(r.is_object()) << "the page never reported";
  // The page wrote <\/script> so as not to end its own script element; to JavaScript that is the
  // same string as the one here.
  EXPECT_EQ(r["echo"], Json::parse(R"({"text":"\");alert(1);//\u2028</script>"})"));
  EXPECT_EQ(r["bytes"]["bytes"], Json::parse("[0,1,255]"));
  EXPECT_EQ(r["bytes"]["url"], "http://localhost:" + std::to_string(main_server.port()) + "/");
  EXPECT_EQ(r["done"], "done");
  Json all = Json::array();
  for (int i = 0; i < 50; ++i) all.push_back(i);
  EXPECT_EQ(r["seen_at_answer"], all) << "every event reaches the page before the answer";
  EXPECT_EQ(r["unknown"], "Command not_in_the_table not allowed by ACL");
  EXPECT_EQ(r["bridge_kept"], true);

  const auto frame = results.wait("frame", std::chrono::seconds(0));
  EXPECT_EQ(frame["bridge"], "undefined");
  EXPECT_EQ(frame["top_bridge"], "blocked");
  EXPECT_EQ(probes.load(), 0) << "a frame's message without the key was answered";

  // The same page from another port: refused by the access check, which
  // takes the address from the web view, never from the page.
  EXPECT_EQ(results.wait("other", std::chrono::seconds(0)), Json::parse(R"({"err":"Command echo not allowed by ACL"})"));
}

}  // namespace
}  // namespace fw
