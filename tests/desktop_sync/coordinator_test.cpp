// The coordinator, the polling pass and the enrolment commands, over the fake
// API server and a fake host.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "src/desktop_sync/polling.hpp"
#include "tests/desktop_sync/bridge_fixture.hpp"

namespace kestrova::desktop_sync::test {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::ApiAnswer;
const std::string kSessionPath = "/desktop/v1/session";

TEST(AllowList, TrimsEntriesButNotTheOrigin) {
  const std::string list = " https://a.example/ ,https://b.example//,\u00a0https://c.example\t";
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://a.example", true},     {"https://b.example", true},   {"https://c.example", true},
      {"https://A.example", false},    {" https://a.example", false}, {"https://a.example/", false},
      {"https://d.example", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(configured(list, c.origin), c.allowed) << c.origin;
  EXPECT_TRUE(configured("https://a.example,", ""));  // an empty entry matches only the empty text
}

// Unlike configured, enabled strips trailing slashes from its argument before the comparison. A
// trailing space or a scheme in capitals stays in the text and is refused.
TEST_F(BridgeFixture, EnabledRemovesTrailingSlashesOnly) {
  EXPECT_TRUE(enabled(sync(), server.origin()));
  EXPECT_TRUE(enabled(sync(), server.origin() + "//"));
  EXPECT_FALSE(enabled(sync(), server.origin() + " "));
  // Replaces the first five characters, so the rest of the origin still matches and only the
  // scheme differs.
  EXPECT_FALSE(enabled(sync(), "HTTPS" + server.origin().substr(5)));
  // The answer comes from the configured list alone, without asking the host.
  EXPECT_TRUE(host().calls().empty());
}

// Follows a whole enrolment: finish answers null, the session becomes active, and the host keeps
// the same session as JSON text. The pending enrolment is used up on the way.
TEST_F(BridgeFixture, EnrolmentHandsTheSessionToTheHost) {
  auto done = enrol();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  auto a = active();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->session.origin, server.origin());
  EXPECT_EQ(host().kept, grant(a->session.credential, server.origin()));
  EXPECT_FALSE(has_pending());
  EXPECT_TRUE(sync().runs_in_background());
  // The verifier went to the server only, and the page's challenge is its hash.
  ASSERT_EQ(sessions.verifiers().size(), 1u);
  const std::string verifier = sessions.verifiers()[0];
  // The verifier is text in lower-case hex, so its length and its alphabet are both part of what
  // the server receives.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A fixed random source makes the challenge repeatable, so the whole answer can be compared as
// text. The second half replaces the source with one that fails.
TEST_F(BridgeFixture, ChallengeOfAnAllZeroVerifier) {
  Environment env = environment();
  env.random = [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    std::fill(out.begin(), out.end(), 0);
    return {};
  };
  // Assigned directly, because sync() would otherwise build the state with the default random
  // source.
  sync_ = DesktopSync::create(env);
  auto begun = begin(sync(), runtime, root, server.origin() + "/", uuid(kTenant), uuid(kUser));
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->dump(),
            R"({"enabled":true,"challenge":"60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55"})");
  EXPECT_EQ((*sync().mutex().lock())->pending->verifier, std::string(64, '0'));
  // begin was given the origin with a slash at the end, and the pending enrolment stores it
  // without one.
  EXPECT_EQ((*sync().mutex().lock())->pending->origin, server.origin());

  env.random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  };
  sync_ = DesktopSync::create(env);
  // The source's own text, "no entropy", does not reach the caller; begin answers the general
  // invalid-data text instead.
  EXPECT_EQ(begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser)).error(),
            api::invalid_data_text);
}

// The age runs from begin to finish on the test's clock. Exactly 120 seconds is still accepted,
// and one nanosecond more is refused.
TEST_F(BridgeFixture, FinishWithin120SecondsInclusive) {
  const struct {
    std::chrono::nanoseconds age;
    bool accepted;
  } cases[] = {{120s, true}, {120s + 1ns, false}, {121s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Each case needs fresh state: the accepted first case leaves an active session, and begin for
    // that same account would answer a null challenge.
    sync_.reset();
    sessions.code("code", {kTenant, kUser});
    auto begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
    // The clock is not set back between cases; only the time passed since this case's begin
    // counts.
    clock.advance(c.age);
    auto done = finish(sync(), runtime, root, "code", (*begun)["challenge"]);
    if (c.accepted) {
      EXPECT_TRUE(done) << done.error();
    } else {
      EXPECT_EQ(done.error(), "Kestrova file session expired");
      EXPECT_TRUE(has_pending());  // refused on age: kept, not used up
    }
  }
}

// A second begin replaces the first enrolment, so only the second challenge can finish. A wrong
// challenge does not use the enrolment up, which is why the last finish still succeeds after two
// refusals.
TEST_F(BridgeFixture, FinishRefusesAnotherChallengeAndKeepsTheLatestEnrolment) {
  sessions.code("code", {kTenant, kUser});
  EXPECT_EQ(finish(sync(), runtime, root, "code", "x").error(), "Kestrova file session expired");  // none pending
  auto first = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
  auto second = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
  ASSERT_NE((*first)["challenge"], (*second)["challenge"]);
  EXPECT_EQ(finish(sync(), runtime, root, "code", (*first)["challenge"]).error(), "Kestrova file session expired");
  std::string upper = (*second)["challenge"];
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Challenges are compared with regard to case, so the same hex digits in capitals do not match.
  EXPECT_EQ(finish(sync(), runtime, root, "code", upper).error(), "Kestrova file session expired");
  // The refusals so far were decided locally, before any request could spend the code.
  EXPECT_EQ(server.count(kSessionPath), 0u);
  EXPECT_TRUE(finish(sync(), runtime, root, "code", (*second)["challenge"]));
}

// Once finish has accepted the challenge, the enrolment is spent whatever happens next. The checks
// rely on the session fake naming its credentials cred-1 and cred-2 in the order it issues them.
TEST_F(BridgeFixture, AFailedFinishUsesTheEnrolmentUpAndSignsANewSessionOut) {
  // The server answers for another user: that session is signed out.
  sessions.code("other", {kTenant, kOtherUser});
  auto begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
  EXPECT_EQ(finish(sync(), runtime, root, "other", (*begun)["challenge"]).error(), "Kestrova file session expired");
  EXPECT_FALSE(sessions.live("cred-1"));
  EXPECT_FALSE(active());
  EXPECT_FALSE(has_pending());
  // The user in the server's answer is compared before the host is called, so the host never sees
  // the wrong session.
  EXPECT_EQ(host().count("start"), 0u);

  // The host refuses it: signed out too, with the host's text.
  sessions.code("c2", {kTenant, kUser});
  // The status stays at 1 for the rest of the test; the last part fails at the server and does not
  // get as far as the host.
  host().start_status = 1;
  begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
  EXPECT_EQ(finish(sync(), runtime, root, "c2", (*begun)["challenge"]).error(),
            "Local file provider: macOS File Provider is unavailable");
  EXPECT_FALSE(sessions.live("cred-2"));

  // The server cannot be reached: the enrolment is gone all the same.
  server.script(kSessionPath, ApiAnswer{500, "{}", {}, ApiAnswer::Fault::none, {}});
  begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser));
  EXPECT_EQ(finish(sync(), runtime, root, "c3", (*begun)["challenge"]).error(),
            "Kestrova file service returned 500 Internal Server Error");
  // This second try does not depend on the server: with no enrolment pending, it is refused as
  // expired.
  EXPECT_EQ(finish(sync(), runtime, root, "c3", (*begun)["challenge"]).error(), "Kestrova file session expired");
}

// A null challenge with enabled true tells the page that there is nothing to finish. The slash
// added to the origin does not make it another account.
TEST_F(BridgeFixture, BeginForTheActiveAccountChangesNothing) {
  ASSERT_TRUE(enrol());
  auto before = host().calls();
  // The counts taken before begin show that it neither called the host nor sent a request.
  const size_t requests = server.requests().size();
  auto again = begin(sync(), runtime, root, server.origin() + "/", uuid(kTenant), uuid(kUser));
  EXPECT_EQ(again->dump(), R"({"enabled":true,"challenge":null})");
  EXPECT_EQ(host().calls(), before);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_TRUE(active());
  EXPECT_FALSE(has_pending());
}

// Only the user differs, and that is enough: the old session is stopped at the host and signed out
// at the server, and then the new enrolment is recorded.
TEST_F(BridgeFixture, BeginForAnotherAccountEndsTheActiveOne) {
  ASSERT_TRUE(enrol());
  // Copied now, because begin clears the active session and the credential is needed for the check
  // afterwards.
  const std::string credential = active()->session.credential;
  auto begun = begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kOtherUser));
  ASSERT_TRUE(begun);
  EXPECT_TRUE((*begun)["challenge"].is_string());
  EXPECT_FALSE(active());
  EXPECT_EQ(host().count("stop"), 1u);
  EXPECT_FALSE(sessions.live(credential));
  EXPECT_TRUE(has_pending());
}

// A refused origin is not an error: begin answers enabled false, but first ends whatever session
// there is. The origin asked about plays no part in where the old session is signed out.
TEST_F(BridgeFixture, BeginOutsideTheAllowListEndsEverything) {
  ASSERT_TRUE(enrol());
  const std::string credential = active()->session.credential;
  auto answer = begin(sync(), runtime, root, "https://not-allowed.example/", uuid(kTenant), uuid(kUser));
  EXPECT_EQ(answer->dump(), R"({"enabled":false,"challenge":null})");
  EXPECT_FALSE(active());
  EXPECT_FALSE(sessions.live(credential));  // signed out at its own, allowed origin
  EXPECT_EQ(host().count("stop"), 1u);
  EXPECT_FALSE(host().kept);

  // A grant the host keeps at an origin this build does not admit is ended
  // locally, and its credential is sent nowhere.
  kestrova::testing::ApiFake foreign;
  // No session is active by now, so the bridge can learn of this grant only by loading it from the
  // host.
  host().kept = grant("foreign-cred", foreign.origin());
  answer = begin(sync(), runtime, root, "https://not-allowed.example", uuid(kTenant), uuid(kUser));
  EXPECT_EQ(answer->dump(), R"({"enabled":false,"challenge":null})");
  EXPECT_EQ(host().count("stop"), 2u);
  // A real second server is used so that a request carrying the credential would be seen here.
  EXPECT_EQ(foreign.requests().size(), 0u);
}

// With no active session, stop loads the kept grant from the host to see whether there is
// something to sign out. It finds none, so it stops the host and sends no request.
TEST_F(BridgeFixture, StopAndDataRoot) {
  auto stopped = stop(sync(), runtime, root);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_null());
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"load", "stop"}));
  EXPECT_EQ(server.requests().size(), 0u);

  host().stop_status = 1;
  EXPECT_EQ(stop(sync(), runtime, root).error(), "Local file provider: macOS File Provider is unavailable");

  // A missing data root is reported with its own text before anything else is looked at. Even
  // finish says so, although nothing is pending.
  const DataRoot none = std::unexpected(std::string("no home folder"));
  host().reset();
  EXPECT_EQ(begin(sync(), runtime, none, server.origin(), uuid(kTenant), uuid(kUser)).error(), "no home folder");
  EXPECT_EQ(finish(sync(), runtime, none, "c", "x").error(), "no home folder");
  EXPECT_EQ(stop(sync(), runtime, none).error(), "no home folder");
  EXPECT_TRUE(host().calls().empty());
}

// The pending enrolment is cleared although stop fails, so an unreadable grant cannot leave an
// enrolment open.
TEST_F(BridgeFixture, DeactivateWhenTheKeptGrantCannotBeRead) {
  (*sync().mutex().lock())->pending = Pending{server.origin(), "v", clock.now(), uuid(kTenant), uuid(kUser)};
  // Valid JSON without the fields of a grant. Loading it fails, and the host's stop is then not
  // called.
  host().kept = "{}";
  EXPECT_EQ(stop(sync(), runtime, root).error(), api::invalid_data_text);
  EXPECT_EQ(host().count("stop"), 0u);
  EXPECT_FALSE(has_pending());
}

// The parts run on the same state in turn: the enrolment that the second part leaves pending is
// the one that the third part clears.
TEST_F(BridgeFixture, PassWithoutActiveSession) {
  // Nothing kept: only the host is asked.
  ASSERT_TRUE(pass());
  EXPECT_EQ(host().calls(), std::vector<std::string>{"load"});
  EXPECT_EQ(server.requests().size(), 0u);

  // Kept at an origin not allowed: stopped, no request, the enrolment stays.
  kestrova::testing::ApiFake foreign;
  host().kept = grant("f", foreign.origin());
  (*sync().mutex().lock())->pending = Pending{server.origin(), "v", clock.now(), uuid(kTenant), uuid(kUser)};
  ASSERT_TRUE(pass());
  EXPECT_EQ(host().count("stop"), 1u);
  EXPECT_EQ(foreign.requests().size(), 0u);
  EXPECT_TRUE(has_pending());

  // Kept and refused with 401: read again, enrolment cleared, stopped, and a
  // sign-out tried (its own 401 logged).
  base::log::Capture log(base::log::Level::debug);
  host().reset();
  // The session fake was never told of this credential, so the server answers it with 401.
  host().kept = grant("stale", server.origin());
  ASSERT_TRUE(pass());
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"load", "load", "stop"}));
  EXPECT_FALSE(has_pending());
  auto seen = server.requests(kSessionPath);
  // The first request checks the session and the second is the sign-out. Its failure is only
  // logged, and the pass still counts as a success.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(log.messages(log_target),
            std::vector<std::string>{"Desktop sync server sign-out: Kestrova file session expired"});

  // Kept and accepted: adopted, and handed to the host once more.
  host().reset();
  sessions.accept("live", {kTenant, kUser});
  host().kept = grant("live", server.origin() + "/");
  ASSERT_TRUE(pass());
  // Adopting a grant goes through the host's start, and no separate refresh follows in the same
  // pass.
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"load", "start " + grant("live", server.origin() + "/")}));
  ASSERT_TRUE(active());
  // The trailing slash is ignored when the origin is checked against the list, but the adopted
  // session keeps the text as the host had it.
  EXPECT_EQ(active()->session.origin, server.origin() + "/");
}

TEST_F(BridgeFixture, PassWithActiveSession) {
  ASSERT_TRUE(enrol());
  // Clears the calls and the grant left by the enrolment. The active session lives in the bridge's
  // state, so the pass needs no load.
  host().reset();
  ASSERT_TRUE(pass());
  EXPECT_EQ(host().calls(), std::vector<std::string>{"refresh"});

  host().refresh_status = 1;
  // A failed refresh is reported but does not end the session, which the next parts go on using.
  EXPECT_EQ(pass().error().text(), "Local file provider: macOS File Provider is unavailable");

  // Other errors keep the session and skip the refresh.
  host().reset();
  server.script(kSessionPath, ApiAnswer::json("{}", 404));
  EXPECT_EQ(pass().error().text(), "Kestrova file service returned 404 Not Found");
  EXPECT_TRUE(active());
  // The server is asked before the host, so an error there ends the pass before the refresh.
  EXPECT_TRUE(host().calls().empty());

  // 403: stopped and signed out.
  const std::string credential = active()->session.credential;
  server.script(kSessionPath, ApiAnswer::json("{}", 403));
  // The refusal is dealt with inside the pass, so ending the session counts as success and not as
  // an error.
  ASSERT_TRUE(pass());
  EXPECT_FALSE(active());
  EXPECT_EQ(host().calls(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(sessions.live(credential));
}

// An exception thrown while the state is locked leaves it possibly half changed, so later use is
// refused instead of going on. The caller of the failing step gets the task's error, while later
// commands get the invalid-data text.
TEST_F(BridgeFixture, AStepThatFailsMarksTheLockForGood) {
  auto broken = blocking(runtime, [&]() -> std::expected<void, std::string> {
    return sync().locked([](Coordinator&) -> api::Result<void> { throw std::runtime_error("half-way"); });
  });
  EXPECT_EQ(broken.error(), "Desktop sync task stopped");
  // Answers true on the broken state, although no enrolment was ever made here.
  EXPECT_TRUE(sync().runs_in_background());
  EXPECT_EQ(stop(sync(), runtime, root).error(), api::invalid_data_text);
  EXPECT_EQ(begin(sync(), runtime, root, server.origin(), uuid(kTenant), uuid(kUser)).error(),
            api::invalid_data_text);
  base::log::Capture log(base::log::Level::debug);
  // A polling pass has no caller to answer, so its error goes to the log.
  poll_once(sync());
  EXPECT_EQ(log.messages(log_target),
            std::vector<std::string>{"Desktop sync refresh: The Kestrova file service returned invalid data"});
  EXPECT_TRUE(host().calls().empty());
}

// The next tick is the first point after the wake-up on the grid that starts at the due time. Due
// at 20 s and woken at 85 s with a 20 s period, the points 40, 60 and 80 are skipped and 100 is
// next. Waking exactly on a point moves on to the following one, so 60 gives 80.
TEST(PollingSchedule, SkipsMissedTicksAndReturnsToTheGrid) {
  const SteadyTime t0{};
  const struct {
    std::chrono::seconds due, woke, next;
  } cases[] = {
      {0s, 0s, 20s},    // on time
      {20s, 21s, 40s},  // a little late: same grid
      {20s, 45s, 60s},  // a 45-second pass: one pass at once, then the grid
      {20s, 85s, 100s},
      {40s, 60s, 80s},  // woke exactly on a later grid point
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_tick(t0 + c.due, t0 + c.woke, 20s), t0 + c.next) << c.due.count() << " " << c.woke.count();
}

TEST_F(BridgeFixture, PollingRunsAPassAtOnceUnlessTheDataRootIsMissing) {
  // Must start nothing, since a poller left running from here could add a second refresh to the
  // count below.
  start_polling(sync(), runtime, std::unexpected(std::string("none")));
  ASSERT_TRUE(enrol());
  host().reset();
  start_polling(sync(), runtime, root);
  // Uses the real clock because the test never advances its own, so a deadline on that one would
  // never pass.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host().count("refresh") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host().count("refresh"), 1u);
}

}  // namespace
}  // namespace kestrova::desktop_sync::test
