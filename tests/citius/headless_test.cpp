// The five short commands through kestrova-headless, with the real secret
// store on a throwaway keyring (the binary runs under with-keyring). Each
// step is its own process: calls of one run are answered concurrently, and
// the keyring keeps what a step stored for the next one.
#include <gtest/gtest.h>

#include "tests/e2e/headless_process.hpp"

namespace {

using e2e::Json;

// Builds one request as compact JSON. The id is what pairs an answer with its call, since answers
// of one run may come in any order.
std::string call(int id, std::string_view cmd, const Json& args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// The answer of the only call of one run: {"ok": value} or {"err": text}.
Json run_one(const e2e::Folders& folders, std::string_view cmd, const Json& args = Json::object()) {
  auto done = e2e::run_headless(folders.flags(), {call(1, cmd, args)});
  // EXPECT is used because ASSERT can't return from a function that has a result. The process's
  // error output is added to the failure text.
  EXPECT_EQ(done.exit_status, 0) << done.err;
  Json answer = done.answer(1);
  EXPECT_TRUE(answer.is_object()) << cmd << ": no answer\n" << done.err;
  return answer;
}

// A command without a result answers null, so its expected form is ok(nullptr), which gives
// {"ok":null}.
Json ok(const Json& value) { return Json{{"ok", value}}; }
Json err(std::string_view text) { return Json{{"err", text}}; }

// The answer's "ok" or "err" member, compared as compact JSON text so that
// key order counts.
std::string outcome(const Json& answer) {
  // Other members, such as an id, are left out. An answer that is no object gives "{}", which
  // matches no expected step.
  Json out = Json::object();
  for (const char* key : {"ok", "err"})
    if (answer.is_object() && answer.contains(key)) out[key] = answer[key];
  return out.dump();
}

TEST(CitiusHeadless, TheFiveShortCommands) {
  // All steps share these folders, so each one sees what earlier ones stored.
  e2e::Folders folders;
  struct Step {
    std::string cmd;
    Json args;
    Json answer;
  };
  // The order carries the test. Clearing works on an empty keyring, and the two refused saves
  // store nothing. The name then comes back with its blanks, and fetchUnread stays true through
  // the second clear until it is set to false. The connection is tested only while nothing is
  // stored, so the expected answer needs no platform.
  const Step steps[] = {
      {"citius_get_status", Json::object(), ok({{"configured", false}, {"username", nullptr}, {"fetchUnread", false}})},
      {"citius_test_connection", Json::object(),
       ok({{"ok", false}, {"code", "not_configured"}, {"message", "CITIUS credentials are not configured"}})},
      {"citius_clear_credentials", Json::object(), ok(nullptr)},
      {"citius_save_credentials", {{"username", " \t"}, {"password", "x"}}, err("username and password are required")},
      {"citius_save_credentials", {{"username", "ana"}, {"password", ""}}, err("username and password are required")},
      {"citius_save_credentials", {{"username", "  ana.costa "}, {"password", "s3gr3d0"}}, ok(nullptr)},
      {"citius_save_preferences", {{"fetchUnread", true}}, ok(nullptr)},
      {"citius_get_status", Json::object(), ok({{"configured", true}, {"username", "  ana.costa "}, {"fetchUnread", true}})},
      {"citius_clear_credentials", Json::object(), ok(nullptr)},
      {"citius_get_status", Json::object(), ok({{"configured", false}, {"username", nullptr}, {"fetchUnread", true}})},
      {"citius_save_preferences", {{"fetchUnread", false}}, ok(nullptr)},
      {"citius_get_status", Json::object(), ok({{"configured", false}, {"username", nullptr}, {"fetchUnread", false}})},
  };
  for (const Step& step : steps)
    EXPECT_EQ(outcome(run_one(folders, step.cmd, step.args)), step.answer.dump()) << step.cmd << " " << step.args.dump();
}

TEST(CitiusHeadless, ArgumentsAreDecodedBeforeAnyBodyRuns) {
  e2e::Folders folders;
  // One run is enough here although calls are answered concurrently: each is refused while its
  // arguments are decoded, so none depends on another.
  auto done = e2e::run_headless(
      folders.flags(),
      {call(1, "citius_save_credentials", Json::object()),
       call(2, "citius_save_credentials", {{"username", "a"}}),
       call(3, "citius_save_credentials", {{"username", 5}, {"password", "p"}}),
       call(4, "citius_save_preferences", {{"fetchUnread", nullptr}}),
       call(5, "citius_save_preferences", Json::object())});
  // Refused arguments are answers, not a failure of the process, so the exit status is still 0.
  ASSERT_EQ(done.exit_status, 0) << done.err;
  // Listed in id order, from 1. Call 1 lacks both keys and names only username, the first one. A
  // null is a wrong type (call 4), which differs from a missing key (call 5).
  const char* expected[] = {
      "invalid args `username` for command `citius_save_credentials`: command citius_save_credentials missing "
      "required key username",
      "invalid args `password` for command `citius_save_credentials`: command citius_save_credentials missing "
      "required key password",
      "invalid args `username` for command `citius_save_credentials`: invalid type: integer `5`, expected a string",
      "invalid args `fetchUnread` for command `citius_save_preferences`: invalid type: null, expected a boolean",
      "invalid args `fetchUnread` for command `citius_save_preferences`: command citius_save_preferences missing "
      "required key fetchUnread",
  };
  // A call that wrongly succeeded has no "err" member, so value() yields null and the comparison
  // fails.
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(done.answer(id).value("err", Json()), expected[id - 1]) << id;
  // Nothing was written.
  EXPECT_EQ(outcome(run_one(folders, "citius_get_status")),
            ok({{"configured", false}, {"username", nullptr}, {"fetchUnread", false}}).dump());
}

}  // namespace
