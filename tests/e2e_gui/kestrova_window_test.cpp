// The real program under Xvfb: its window on the development page, the
// access check as the page sees it, frames of another origin, the
// screenshot, closing, and second starts handing over their deep links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/e2e_gui/page_server.hpp"
#include "tests/e2e_gui/process.hpp"
#include "tests/e2e_gui/x_display.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::gui_test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The development server's port is fixed by the configuration.
constexpr int dev_port = 3001;
constexpr unsigned page_colour = 0x1E3A5F;

constexpr const char* window_page = R"HTML(<!doctype html><html><head>
<style>body { background: #1e3a5f; color: #fff; margin: 0; font: 24px sans-serif; }</style></head>
<body><h1>Kestrova window test</h1>
<iframe src="http://127.0.0.1:{{other}}/frame" width="300" height="80"></iframe>
<script>
(async () => {
  const k = window.__KESTROVA__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const r = {};
  r.enabled = await settle(k.invoke('desktop_sync_enabled', { origin: 'http://localhost:3001' }));
  r.current = await settle(k.invoke('plugin:deep-link|get_current'));
  r.size = await settle(k.invoke('plugin:window|inner_size'));
  await fetch('/result/main', { method: 'POST', body: JSON.stringify(r) });
  await fetch('/go');  // the test looks at the window first
  location.href = 'http://localhost:{{other}}/';
})();
</script></body></html>)HTML";

constexpr const char* other_port_page = R"HTML(<!doctype html><html><body>other<script>
window.__KESTROVA__.invoke('desktop_sync_enabled', { origin: 'http://localhost:3001' }).then(
  (v) => fetch('/result/other', { method: 'POST', body: JSON.stringify({ ok: v }) }),
  (e) => fetch('/result/other', { method: 'POST', body: JSON.stringify({ err: e }) }));
</script></body></html>)HTML";

constexpr const char* listening_page = R"HTML(<!doctype html><html><body>links<script>
(async () => {
  let n = 0;
  await window.__KESTROVA__.listen('deep-link://new-url', (e) => fetch('/result/event_' + (++n),
      { method: 'POST', body: JSON.stringify(e.payload) }));
  fetch('/result/ready', { method: 'POST', body: '{}' });
})();
</script></body></html>)HTML";

// Calls a hostile page makes, each settled and reported; then messages
// posted around the bridge (no key: dropped), and one more call.
constexpr const char* hostile_page = R"HTML(<!doctype html><html><body>hostile<script>
(async () => {
  const k = window.__KESTROVA__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const nest = (n) => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; };
  const call = (args) => settle(k.invoke('plugin:app|version', args));
  const r = {};
  r.nested127 = await call(nest(127));
  r.nested128 = await call(nest(128));
  r.nested5000 = await call(nest(5000));
  // Too deep for the engine's own JSON writer: the bridge rejects it.
  r.nested100000 = await call(nest(100000));
  r.inner128 = await call({ label: nest(127) });
  r.large = await call({ a: 'x'.repeat(64 * 1024 * 1024) });
  r.surrogate = await call({ a: '\ud800' });
  r.nul = await call({ a: 'x\u0000y' });
  const handler = window.webkit.messageHandlers.kestrova;
  handler.postMessage('{"id":' + '['.repeat(100000) + ']'.repeat(100000) + ',"cmd":"x"}');
  handler.postMessage('{"cmd":"x","callback":1,"key":"k","payload":"a\u0000b"}');
  handler.postMessage('{"cmd":"x","callback":2,"key":"k","payload":' + '['.repeat(100000) + '}');
  r.after = await call({});
  await fetch('/result/hostile', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML";

class KestrovaWindow : public kestrova::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* sub : {"data", "cache", "config", "run"}) std::filesystem::create_directory(root_ / sub);
    ::chmod((root_ / "run").c_str(), 0700);
  }

  std::map<std::string, std::optional<std::string>> env(bool display = true) const {
    std::map<std::string, std::optional<std::string>> e{
        {"XDG_DATA_HOME", (root_ / "data").string()},   {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"NO_AT_BRIDGE", "1"},
        // Xvfb has no GPU: plain software painting, so the screen holds what
        // the page shows.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    };
    // WebKit's sandbox cannot start as root; switched off for this harness
    // only, never by the program.
    if (::geteuid() == 0) e["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    if (!display) e["DISPLAY"] = std::nullopt;
    return e;
  }
  std::unique_ptr<Process> start(std::vector<std::string> args, const std::string& name, bool display = true) {
    return std::make_unique<Process>(KESTROVA_BINARY, args, env(display), (root_ / name).string());
  }

};

TEST_F(KestrovaWindow, OpensOnTheDevelopmentPageWhoseCallsAreCheckedByOrigin) {
  Results results;
  PageServer dev(results, dev_port), other(results);
  ASSERT_EQ(dev.port(), dev_port) << "port 3001 is taken";
  const std::map<std::string, std::string> values{{"other", std::to_string(other.port())},
                                                  {"probe", "desktop_sync_enabled"}};
  dev.page("/", fill(window_page, values));
  dev.gate("/go", results, "go");
  other.page("/", other_port_page);
  other.page("/frame", fill(probing_frame, values));

  auto app = start({"--dev", "kestrova://first/1"}, "first");
  Json main = results.wait("main");
  ASSERT_TRUE(main.is_object()) << "the page never reported\n" << app->stderr_text();
  // Admitted: the dispatcher answers; the development origin is not one
  // desktop sync is offered for.
  EXPECT_EQ(main["enabled"], Json::parse(R"({"ok":false})"));
  EXPECT_EQ(main["current"], Json::parse(R"({"ok":["kestrova://first/1"]})"));
  EXPECT_EQ(main["size"], Json::parse(R"({"ok":{"width":1440,"height":900}})"));

  XDisplay x;
  ASSERT_TRUE(x.ok());
  auto window = x.find("Kestrova");
  ASSERT_TRUE(window);
  EXPECT_EQ(x.size(*window).width, 1440);
  EXPECT_EQ(x.size(*window).height, 900);
  // The page's script runs before its first paint: look until it shows.
  const std::string shot = std::string(KESTROVA_SHOT_DIR) + "/kestrova-window.png";
  std::optional<long> painted;
  for (int tries = 0; tries < 100; ++tries) {
    painted = x.screenshot(shot, page_colour);
    ASSERT_TRUE(painted) << "no screenshot at " << shot;
    if (*painted > 100000) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(*painted, 100000) << "the page's colour is not on the screen\n" << app->stderr_text();

  // The frame of another origin found no bridge and could not reach the
  // top page's; its message without the key was dropped unanswered.
  Json frame = results.wait("frame");
  ASSERT_TRUE(frame.is_object()) << "the frame never reported";
  EXPECT_EQ(frame["bridge"], "undefined");
  EXPECT_EQ(frame["top_bridge"], "blocked");
  EXPECT_NE(app->stderr_text().find("IPC message dropped: it does not carry this page's invocation key"),
            std::string::npos);

  // The same bridge on a page of another port: refused by the access check.
  results.put("go", Json::object());
  const Json refused = results.wait("other");
  EXPECT_EQ(refused, Json::parse(R"({"err":"Command desktop_sync_enabled not allowed by ACL"})"));


  // With no desktop-sync session, closing the window ends the program.
  x.request_close(*window);
  EXPECT_EQ(app->wait(20s), std::optional<int>(0)) << app->stderr_text();
}

TEST_F(KestrovaWindow, SecondStartsHandTheirLinksToTheRunningInstanceAndEnd) {
  Results results;
  PageServer dev(results, dev_port);
  ASSERT_EQ(dev.port(), dev_port) << "port 3001 is taken";
  dev.page("/", listening_page);
  auto first = start({"--dev"}, "first");
  ASSERT_TRUE(results.wait("ready").is_object()) << first->stderr_text();

  // Later starts never open a window, so they need no display.
  struct Start {
    std::vector<std::string> args;
  } starts[] = {
      {{"kestrova://case/12", "other", "kestrova://x"}},
      {{"kestrova://a", "--background"}},  // the switch wins: nothing happens
      {{"KESTROVA://x", "kestrova:/x"}},   // not links: no event
      {{"kestrova://"}},
  };
  int i = 0;
  for (const auto& s : starts) {
    auto second = start(s.args, "second" + std::to_string(++i), false);
    EXPECT_EQ(second->wait(30s), std::optional<int>(0)) << second->stderr_text();
  }
  EXPECT_EQ(results.wait("event_1"), Json::parse(R"(["kestrova://case/12","kestrova://x"])"));
  EXPECT_EQ(results.wait("event_2"), Json::parse(R"(["kestrova://"])"));

  // A link the system opens goes through the desktop entry the build ships:
  // it is one more second start, and arrives once, by the same event.
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(KESTROVA_DESKTOP_ENTRY);
  ASSERT_NE(entry, nullptr) << KESTROVA_DESKTOP_ENTRY;
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(entry));
  ASSERT_NE(types, nullptr);
  EXPECT_STREQ(types[0], "x-scheme-handler/kestrova");
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& [name, value] : env(false)) {
    if (value) {
      g_app_launch_context_setenv(launch, name.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(launch, name.c_str());
    }
  }
  GList uris{const_cast<char*>("kestrova://opened/by-the-system"), nullptr, nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      entry, &uris, launch, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
  g_object_unref(launch);
  g_object_unref(entry);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(results.wait("event_3"), Json::parse(R"(["kestrova://opened/by-the-system"])"));
  EXPECT_TRUE(results.wait("event_4", 1s).is_null());

  // The menu's Quit (Ctrl+Q) ends the program.
  XDisplay x;
  auto window = x.find("Kestrova");
  ASSERT_TRUE(window);
  x.press_ctrl(*window, XK_q);
  EXPECT_EQ(first->wait(20s), std::optional<int>(0)) << first->stderr_text();
}

// The same answers as the headless driver gives for the same calls.
TEST_F(KestrovaWindow, HostileCallsAreAnsweredAndTheWindowGoesOn) {
  Results results;
  PageServer dev(results, dev_port);
  ASSERT_EQ(dev.port(), dev_port) << "port 3001 is taken";
  dev.page("/", hostile_page);
  auto app = start({"--dev"}, "first");
  const Json r = results.wait("hostile", 120s);
  ASSERT_TRUE(r.is_object()) << "the page never reported\n" << app->stderr_text();
  const Json too_deep = "invalid call: nested too deeply (128 levels or more)";
  for (const char* answered : {"nested127", "nul", "after"}) {
    EXPECT_TRUE(r[answered]["ok"].is_string()) << answered << ": " << r[answered].dump();
  }
  EXPECT_EQ(r["nested128"]["err"], too_deep);
  EXPECT_EQ(r["nested5000"]["err"], too_deep);
  EXPECT_TRUE(r["nested100000"]["err"].is_string()) << r["nested100000"].dump();
  EXPECT_EQ(r["inner128"]["err"], too_deep);
  EXPECT_EQ(r["large"]["err"], "invalid call: its JSON is larger than 64 MiB");
  EXPECT_EQ(r["surrogate"]["err"], "invalid call: not JSON");
  EXPECT_NE(app->stderr_text().find("IPC message dropped: it does not carry this page's invocation key"),
            std::string::npos) << app->stderr_text();

  XDisplay x;
  ASSERT_TRUE(x.ok());
  auto window = x.find("Kestrova");
  ASSERT_TRUE(window);
  x.request_close(*window);
  EXPECT_EQ(app->wait(20s), std::optional<int>(0)) << app->stderr_text();
}

TEST_F(KestrovaWindow, AFirstStartWithoutADisplayFailsToSetUpTheWindow) {
  auto app = start({"--dev"}, "first", false);
  EXPECT_EQ(app->wait(60s), std::optional<int>(1));
  EXPECT_NE(app->stderr_text().find("Failed to setup app: cannot open the display\n"), std::string::npos)
      << app->stderr_text();
}

}  // namespace
}  // namespace kestrova::gui_test
