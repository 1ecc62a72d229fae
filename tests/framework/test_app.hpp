#pragma once
// A small application for the framework's tests: a handful of commands with
// the local-content and development-origin entries, and handlers that show
// the framework's answer rules.
#include <gtest/gtest.h>

#include "framework/app.hpp"

namespace fw::testing_app {

inline Context small_context(std::vector<std::string> names) {
  ResolvedAccess r;
  for (auto& name : names) {
    AccessEntry local;
    local.windows.push_back(Glob::parse("main").value());
    AccessEntry remote;
    remote.context = ExecutionContext::remote("http://localhost:3001").value();
    remote.windows.push_back(Glob::parse("main").value());
    r.allowed_commands[name] = {local, remote};
  }
  r.has_app_acl = true;
  Context context;
  context.identity = {"Test", "1.0.0", "test.fw.app"};
  WindowConfig window;
  window.title = "Test";
  context.windows.push_back(window);
  context.frontend_url = base::url::parse("https://app.example/").value();
  context.development_url = base::url::parse("http://localhost:3001/").value();
  context.authority = std::make_shared<AccessAuthority>(AccessAuthority::create({}, std::move(r)).value());
  return context;
}

// Own commands: echo (answers its JSON body), describe (answers what the
// framework says about the call), emit_then_answer (a task sending 50
// "progress" events, then "done"), with_channel (two channel messages), never_answer, answer_twice. Service "svc"
// has "ping".
inline Builder test_builder() {
  Builder b;
  b.invoke_handler([](Invoke& call) {
    const auto& name = call.name();
    if (name == "echo") {
      call.resolve(*call.json());
      return true;
    }
    if (name == "describe") {
      Json d = Json::object();
      if (const Bytes* b = call.bytes()) {
        d["bytes"] = *b;
      } else {
        d["json"] = *call.json();
      }
      d["window"] = call.window_label();
      d["webview"] = call.webview_label();
      d["local"] = call.origin().local;
      d["url"] = call.origin().url;
      call.resolve(d);
      return true;
    }
    if (name == "emit_then_answer") {
      // As a task, like the long-running commands: its events must reach
      // the page before its answer.
      call.app().runtime().spawn([call] {
        for (int i = 0; i < 50; ++i) (void)call.app().emit("progress", i);
        call.resolve("done");
      });
      return true;
    }
    if (name == "with_channel") {
      call.app().runtime().spawn([call] {
        const Channel progress = call.channel((*call.json())["onProgress"]);
        progress.send(Json{{"done", 1}});
        progress.send(Json{{"done", 2}});
        call.resolve(nullptr);
      });
      return true;
    }
    if (name == "never_answer") {
      call.app().runtime().spawn([call] {});  // drops its copy unanswered
      return true;
    }
    if (name == "answer_twice") {
      EXPECT_TRUE(call.resolve(1));
      EXPECT_FALSE(call.resolve(2));
      EXPECT_FALSE(call.reject("late"));
      EXPECT_TRUE(call.resolver().answered());
      return true;
    }
    return false;
  });
  Plugin svc;
  svc.name = "svc";
  svc.commands["ping"] = [](Invoke& call) { call.resolve(Json{{"pong", call.origin().local}}); };
  b.plugin(std::move(svc));
  return b;
}

}  // namespace fw::testing_app
