// The "citius-sync" records, their emitter and the decoding of the
// synchronisation's argument.
#include "src/citius/sync.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/lib/commands.hpp"
#include "src/command/context.hpp"
#include "tests/citius/platform.hpp"

namespace {

using namespace kestrova::citius;

// The comparison is of text, not of parsed JSON, so key order, the lack of spaces and the keys
// left out for absent values all count. Swapping two fields in a payload builder fails a row here
// even though the JSON would mean the same.
TEST(SyncEvents, EveryVariantByteForByte) {
  // The values go by position: id, role, name, parent id, contacts, tax id, email. The JSON has
  // another order, with role and name ahead of the id. An absent optional drops its key, while an
  // empty contact list is still written as "contacts":[].
  Party bare{"12", "Autor", "NOME DA PARTE", std::nullopt, {}, std::nullopt, std::nullopt};
  Party full{"201", "Mandat\xC3\xA1rio", "Dr.\xC2\xAA Ana Costa", "101",
             {{"email", "ana@exemplo.pt", std::nullopt}, {"landline", "213 456 789", "casa"}}, "123456789", "ana@exemplo.pt"};
  // The eight strings stand in the order they are printed, from origem to referencia. The date is
  // passed on as the text it came in, unlike the ISO time of a movement.
  NotificationRow row{"Tribunal", "05-03-2024", "Notifica\xC3\xA7\xC3\xA3o", "Lisboa", "J", "1/20", "AC", "4711"};
  // Four absent optionals drop four keys: occurredAt, destination, quality and partyName. The two
  // flags are plain booleans and are printed even when false.
  MovementFields bare_move{"4711", std::nullopt, "Despacho", std::nullopt, std::nullopt, std::nullopt, false, false};
  MovementFields full_move{"4711", "2024-03-12T00:00:00.000Z", "Despacho", "Mandat\xC3\xA1rio", "Autor", "JO\xC3\x83O", true, true};
  struct Case {
    SyncEvent event;
    std::string json;
  };
  // Some rows hold an edge: 4294967295 is the largest 32-bit unsigned value and would turn
  // negative if it passed through a signed int; the court number keeps its leading space; a header
  // with nothing set still gives type and caseId, and one with only the second and last values
  // prints just those two; a warning or an error without a case has no caseId key at all, rather
  // than a null; and quotes inside a message are escaped.
  for (const Case& c : std::vector<Case>{
           {SyncEvent::started(), R"({"type":"started"})"},
           {SyncEvent::unread_notifications({}), R"({"type":"unreadNotifications","notifications":[]})"},
           {SyncEvent::unread_notifications({row}),
            "{\"type\":\"unreadNotifications\",\"notifications\":[{\"origem\":\"Tribunal\",\"dataElaboracao\":\"05-03-2024\","
            "\"acto\":\"Notifica\xC3\xA7\xC3\xA3o\",\"tribunal\":\"Lisboa\",\"unOrg\":\"J\",\"processo\":\"1/20\",\"especie\":\"AC\","
            "\"referencia\":\"4711\"}]}"},
           {SyncEvent::case_started("c1", " 1234/20.0T8LSB"), R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":" 1234/20.0T8LSB"})"},
           {SyncEvent::case_skipped("c1", "process not found in CITIUS Processos search"),
            R"({"type":"caseSkipped","caseId":"c1","reason":"process not found in CITIUS Processos search"})"},
           {SyncEvent::case_movements_planned("c1", 4294967295u), R"({"type":"caseMovementsPlanned","caseId":"c1","total":4294967295})"},
           {SyncEvent::case_header("c1", {}), R"({"type":"caseHeader","caseId":"c1"})"},
           {SyncEvent::case_header("c1", {"T", "S", "E", "1.000", "2021-05-12T00:00:00.000Z"}),
            R"({"type":"caseHeader","caseId":"c1","court":"T","courtSection":"S","species":"E","actionValue":"1.000","filedAt":"2021-05-12T00:00:00.000Z"})"},
           {SyncEvent::case_header("c1", {std::nullopt, "S", std::nullopt, std::nullopt, "F"}),
            R"({"type":"caseHeader","caseId":"c1","courtSection":"S","filedAt":"F"})"},
           {SyncEvent::party("c1", bare),
            R"({"type":"party","caseId":"c1","role":"Autor","name":"NOME DA PARTE","citiusIntervenienteId":"12","contacts":[]})"},
           {SyncEvent::party("c1", full),
            "{\"type\":\"party\",\"caseId\":\"c1\",\"role\":\"Mandat\xC3\xA1rio\",\"name\":\"Dr.\xC2\xAA Ana Costa\",\"taxId\":\"123456789\","
            "\"citiusIntervenienteId\":\"201\",\"parentCitiusIntervenienteId\":\"101\",\"contacts\":[{\"type\":\"email\",\"value\":"
            "\"ana@exemplo.pt\"},{\"type\":\"landline\",\"value\":\"213 456 789\",\"label\":\"casa\"}],\"email\":\"ana@exemplo.pt\"}"},
           {SyncEvent::movement("c1", bare_move),
            R"({"type":"movement","caseId":"c1","reference":"4711","name":"Despacho","isUnread":false,"willFetchAttachments":false})"},
           {SyncEvent::movement("c1", full_move),
            "{\"type\":\"movement\",\"caseId\":\"c1\",\"reference\":\"4711\",\"occurredAt\":\"2024-03-12T00:00:00.000Z\","
            "\"name\":\"Despacho\",\"destination\":\"Mandat\xC3\xA1rio\",\"quality\":\"Autor\",\"partyName\":\"JO\xC3\x83O\","
            "\"isUnread\":true,\"willFetchAttachments\":true}"},
           {SyncEvent::attachment("c1", "4711", 0, "Documento", "/c/citius/citius-4711-0-Ab3dE9.pdf"),
            R"({"type":"attachment","caseId":"c1","reference":"4711","ordinal":0,"name":"Documento","path":"/c/citius/citius-4711-0-Ab3dE9.pdf"})"},
           {SyncEvent::warning(std::nullopt, "w \"q\""), R"({"type":"warning","message":"w \"q\""})"},
           {SyncEvent::warning("c2", "w"), R"({"type":"warning","caseId":"c2","message":"w"})"},
           {SyncEvent::error(std::nullopt, "e"), R"({"type":"error","message":"e"})"},
           {SyncEvent::error("c2", "e"), R"({"type":"error","caseId":"c2","message":"e"})"},
           {SyncEvent::case_finished("c1"), R"({"type":"caseFinished","caseId":"c1"})"},
           {SyncEvent::done(0, 0, 0), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"},
           {SyncEvent::done(1, 2, 3), R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":3})"},
       }) {
    EXPECT_EQ(base::json::write_compact(c.event.payload), c.json);
  }
}

// A sink that fails must not stop the synchronisation, so emit turns the failure into a log record
// and the caller goes on to its next event.
TEST(SyncEvents, AFailedEmissionIsOneWarningAndNothingElse) {
  citius_test::EventLog log;
  // The capture begins before the first emission and takes records from trace level up, so the
  // count of two further down also proves that the successful emission logged nothing.
  base::log::Capture capture(base::log::Level::trace);
  sync::emit(log.sink(), SyncEvent::started());
  // From here on the sink refuses. The "started" line is already in the log and has to remain the
  // only one.
  log.refuse(true);
  sync::emit(log.sink(), SyncEvent::case_finished("c1"));
  sync::emit(log.sink(), SyncEvent::done(0, 0, 0));
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"(citius-sync {"type":"started"})"});
  const auto records = capture.records();
  // Two refused events give two records, one for each. The check is fatal because the loop would
  // pass without testing anything if there were no records.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, base::log::Level::warn);
    EXPECT_EQ(r.target, "app_lib::citius::sync");
    EXPECT_EQ(r.message, "failed to emit citius-sync event: the application has shut down");
  }
}

// A struct may come as an object with named fields or as an array with its fields by position, and
// the two may be mixed in one list of cases. Unknown keys such as "x" and "y" are passed over,
// whatever their value.
TEST(SyncOptionsDecoding, BothFormsAndTheReadersTexts) {
  struct Case {
    const char* json;
    const char* outcome;  // "ok:..." summary or the error text
  };
  // The error rows fix which fault is told first. A wrong type is reported when its key is read,
  // so {"cases":5} complains of the integer and not of the missing fetchUnread. Missing fields are
  // reported in declaration order once the object has been read, so {} names fetchUnread. A null
  // counts as a wrong type, not as an absent field. Arrays that are too short name the struct and
  // its element count; those that are too long get a different text, with the full length:
  // [true,[],1] gives 3.
  for (const Case& c : {
           Case{R"({"fetchUnread":true,"cases":[]})", "ok:true:"},
           Case{R"({"cases":[{"knownReferences":["1","2"],"courtCaseNumber":"n","caseId":"a","x":null}],"fetchUnread":false,"y":[1]})",
                "ok:false:a/n/2;"},
           Case{R"([true,[["a","n",[]]]])", "ok:true:a/n/0;"},
           Case{R"([false,[{"caseId":"a","courtCaseNumber":"n","knownReferences":[]},["b","m",["9"]]]])", "ok:false:a/n/0;b/m/1;"},
           Case{R"("x")", R"(invalid type: string "x", expected struct SyncOptions)"},
           Case{"5", "invalid type: integer `5`, expected struct SyncOptions"},
           Case{"-1.5", "invalid type: floating point `-1.5`, expected struct SyncOptions"},
           Case{"null", "invalid type: null, expected struct SyncOptions"},
           Case{"true", "invalid type: boolean `true`, expected struct SyncOptions"},
           Case{"[true]", "invalid length 1, expected struct SyncOptions with 2 elements"},
           Case{"[]", "invalid length 0, expected struct SyncOptions with 2 elements"},
           Case{"[true,[],1]", "invalid length 3, expected fewer elements in array"},
           Case{R"([true,[["a","n"]]])", "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
           Case{R"([true,[["a","n",[],4]]])", "invalid length 4, expected fewer elements in array"},
           Case{"{}", "missing field `fetchUnread`"},
           Case{R"({"cases":[]})", "missing field `fetchUnread`"},
           Case{R"({"fetchUnread":true})", "missing field `cases`"},
           Case{R"({"fetchUnread":"yes","cases":[]})", R"(invalid type: string "yes", expected a boolean)"},
           Case{R"({"fetchUnread":null,"cases":[]})", "invalid type: null, expected a boolean"},
           Case{R"({"cases":5})", "invalid type: integer `5`, expected a sequence"},
           Case{R"({"fetchUnread":true,"cases":{}})", "invalid type: map, expected a sequence"},
           Case{R"({"fetchUnread":true,"cases":null})", "invalid type: null, expected a sequence"},
           Case{R"({"fetchUnread":true,"cases":["x"]})", R"(invalid type: string "x", expected struct SyncCaseOptions)"},
           Case{R"({"fetchUnread":true,"cases":[{}]})", "missing field `caseId`"},
           Case{R"({"fetchUnread":true,"cases":[{"knownReferences":[]}]})", "missing field `caseId`"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":"a","knownReferences":[]}]})", "missing field `courtCaseNumber`"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n"}]})", "missing field `knownReferences`"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":null}]})",
                "invalid type: null, expected a sequence"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":[1]}]})",
                "invalid type: integer `1`, expected a string"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":7,"courtCaseNumber":"n","knownReferences":[]}]})",
                "invalid type: integer `7`, expected a string"},
           Case{R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":null,"knownReferences":[]}]})",
                "invalid type: null, expected a string"},
       }) {
    // One assertion serves the whole table, so the trace puts the input of the failing row into
    // the message.
    SCOPED_TRACE(c.json);
    // An ordered_json keeps the keys as written, where the plain json type would sort them. The
    // decoder therefore meets the fields in the order the row gives.
    auto decoded = base::json::decode_value<SyncOptions>(nlohmann::ordered_json::parse(c.json));
    std::string outcome;
    if (decoded) {
      outcome = std::string("ok:") + (decoded->fetch_unread ? "true" : "false") + ":";
      // A case adds its id, its court number and the count of its known references, so the second
      // row ends in "a/n/2;". The references themselves are not compared.
      for (const auto& k : decoded->cases)
        outcome += k.case_id + "/" + k.court_case_number + "/" + std::to_string(k.known_references.size()) + ";";
    } else {
      outcome = decoded.error().text();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The same decoder texts are checked here through the registered command, which puts the
// argument's and the command's names in front.
TEST(SyncOptionsDecoding, TheCommandRejectsNamingTheArgument) {
  const kestrova::CommandEntry* entry = kestrova::find_command("citius_sync");
  ASSERT_NE(entry, nullptr);
  kestrova::CommandContext ctx{fw::App(nullptr)};  // decoding fails before the body needs the app
  for (auto [args, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"options":[true]})", "invalid length 1, expected struct SyncOptions with 2 elements"},
           {R"({"options":"x"})", R"(invalid type: string "x", expected struct SyncOptions)"},
           {R"({"options":{"fetchUnread":true}})", "missing field `cases`"}}) {
    // The call arguments hold a pointer to this value, so it must be a named local that outlives
    // the call.
    const auto json = nlohmann::ordered_json::parse(args);
    auto reply = entry->run(ctx, kestrova::CallArgs{&json});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "invalid args `options` for command `citius_sync`: " + text);
  }
}

}  // namespace
