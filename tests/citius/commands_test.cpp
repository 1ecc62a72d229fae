// The five short commands' bodies, against the substitute platform and an
// in-memory secret store.
#include "src/citius/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/citius/platform.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace {

using namespace std::chrono_literals;
using kestrova::citius::CitiusState;
using kestrova::testing::CitiusFake;
using kestrova::testing::MemorySecretStore;
namespace commands = kestrova::citius::commands;
namespace secrets = kestrova::citius::secrets;

// The fixture gives each test its own fake platform, memory store and state. The store is shared
// with the state, so raw records and failures put into it reach the commands under test.
class Commands : public ::testing::Test {
protected:
  Commands()
      : fake(citius_test::test_ca()),
        store(std::make_shared<MemorySecretStore>()),
        state(citius_test::client_for(fake, 5s), store) {}

  // Takes the login that the fake itself holds, so a later connection test succeeds. A failing
  // ASSERT here returns only from this helper, not from the test that called it.
  void save_right_credentials() {
    auto s = fake.settings();
    ASSERT_TRUE(commands::save_credentials(state, s.username, s.password));
  }
  // Holds the client's lock until the expression ends, so the lock test calls it only after giving
  // up its own hold.
  bool session_ok() { return state.client().lock()->session_ok(); }

  // Declaration order matters: members are built from top to bottom, and the state needs both the
  // fake and the store.
  CitiusFake fake;
  std::shared_ptr<MemorySecretStore> store;
  CitiusState state;
};

TEST_F(Commands, StatusFollowsSaveAndClear) {
  // Nothing is stored yet, and missing records read as unconfigured and false, not as an error.
  auto status = commands::get_status(*store);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"configured":false,"username":null,"fetchUnread":false})");

  ASSERT_TRUE(commands::save_preferences(*store, true));
  // The blanks around the name are kept: "  ana " comes back unchanged in the status.
  ASSERT_TRUE(commands::save_credentials(state, "  ana ", "pw"));
  status = commands::get_status(*store);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"configured":true,"username":"  ana ","fetchUnread":true})");

  // Clearing drops only the credentials; fetchUnread stays true in the status that follows.
  ASSERT_TRUE(commands::clear_credentials(state));
  status = commands::get_status(*store);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"configured":false,"username":null,"fetchUnread":true})");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Commands, StatusFailsWholeOnAnUnreadableRecord) {
  ASSERT_TRUE(commands::save_credentials(state, "ana", "pw"));
  // Raw text gets a wrongly typed value past save_preferences. Column 19 in the message is the
  // last letter of null: 15 characters come before it.
  store->put_raw(*secrets::preferences_entry(), R"({"fetchUnread":null})");
  auto status = commands::get_status(*store);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "failed to parse stored preferences: invalid type: null, expected a boolean at line 1 column 19");

  // Replaces the bad record, so that the next error can only come from reading the store and not
  // from parsing.
  ASSERT_TRUE(commands::save_preferences(*store, false));
  store->fail(MemorySecretStore::Op::get, platform::SecretError::Kind::locked, 2);
  status = commands::get_status(*store);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to read preferences: injected failure");
}

TEST_F(Commands, SavingOrClearingResetsTheSessionOnlyAfterTheKeychainWrite) {
  save_right_credentials();
  ASSERT_EQ(commands::test_connection(state).dump(), R"({"ok":true})");
  ASSERT_TRUE(session_ok());

  // Refused before the keychain: the session stays.
  auto refused = commands::save_credentials(state, " \t", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "username and password are required");
  EXPECT_TRUE(session_ok());
  // The reset comes after the removal, so a store that refuses the removal must leave the login
  // usable.
  store->fail(MemorySecretStore::Op::remove, platform::SecretError::Kind::locked, 1);
  auto failed = commands::clear_credentials(state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to clear credentials: injected failure");
  EXPECT_TRUE(session_ok());

  // A successful save empties the jar: the next operation logs in with the new credentials.
  save_right_credentials();
  EXPECT_FALSE(session_ok());
  EXPECT_FALSE(state.client().lock()->has_auth_cookie());
  // Forgets the requests of the first login, so front() below is the first one sent after the
  // save.
  fake.clear_requests();
  ASSERT_EQ(commands::test_connection(state).dump(), R"({"ok":true})");
  EXPECT_EQ(fake.requests().front().target, std::string(CitiusFake::login_target));

  // Clearing with nothing stored still succeeds and resets.
  ASSERT_TRUE(commands::clear_credentials(state));
  ASSERT_TRUE(commands::clear_credentials(state));
  // The connection test above had logged in again, so a false here shows that clearing did the
  // reset.
  EXPECT_FALSE(session_ok());
}

TEST_F(Commands, ConnectionTestAnswersEveryOutcome) {
  // Failures come back as ordinary JSON with ok set to false, so the caller gets an answer for
  // each outcome below.
  EXPECT_EQ(commands::test_connection(state).dump(),
            R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(commands::save_credentials(state, "ana.costa", "wrong"));
  EXPECT_EQ(commands::test_connection(state).dump(),
            R"({"ok":false,"code":"invalid_credentials","message":"Utilizador ou palavra-passe inválidos."})");

  // The wrong password is still stored, so this also shows that the CAPTCHA answer wins over
  // invalid_credentials.
  fake.update([](auto& s) { s.captcha = true; });
  EXPECT_EQ(commands::test_connection(state).dump(),
            R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})");

  // A stored record that can't be parsed is reported as unexpected_response; column 2 is the
  // closing brace.
  store->put_raw(*secrets::credentials_entry(), "{}");
  EXPECT_EQ(commands::test_connection(state).dump(),
            R"({"ok":false,"code":"unexpected_response","message":"failed to parse stored credentials: missing field `username` at line 1 column 2"})");
}

TEST_F(Commands, ConnectionTestFailsAsNetworkWhenThePlatformIsGone) {
  std::shared_ptr<MemorySecretStore> own = std::make_shared<MemorySecretStore>();
  // An optional lets the state be built inside the block, while the fake exists, and outlive it.
  std::optional<CitiusState> orphan;
  {
    CitiusFake gone(citius_test::test_ca());
    orphan.emplace(citius_test::client_for(gone), own);
  }
  ASSERT_TRUE(secrets::save(*own, {"ana", "pw"}));
  auto answer = commands::test_connection(*orphan);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["code"], "network");
  // Only the prefix is compared, as the rest depends on how the connection fails. The next check
  // keeps the password out of the text.
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("network error: ")) << answer.dump();
  EXPECT_EQ(answer["message"].get<std::string>().find("pw"), std::string::npos);
}

TEST_F(Commands, PlatformCommandsWaitForTheLockInOrder) {
  save_right_credentials();
  // Wrapped in an optional so that the lock can be released in the middle of the test by reset().
  std::optional held(state.client().lock());  // a running import or synchronisation

  std::atomic<bool> tested = false;
  auto test = std::async(std::launch::async, [&] {
    auto answer = commands::test_connection(state);
    tested = true;
    return answer;
  });
  while (state.client().queued() < 2) std::this_thread::sleep_for(1ms);
  // Started only once the connection test is in line, which fixes the order. The count includes
  // the holder: 2 is this thread and the test, and the save makes it 3.
  auto save = std::async(std::launch::async, [&] { return commands::save_credentials(state, "rui", "novo"); });
  // The keychain is written at once; the answer waits for the lock.
  for (int i = 0; i < 2000 && store->peek(*secrets::credentials_entry()) != R"({"username":"rui","password":"novo"})"; ++i)
    std::this_thread::sleep_for(1ms);
  // The loop above gives up after 2000 waits of 1 ms, so a missing write fails here and doesn't
  // hang. Use EXPECT, not ASSERT, until the lock is released: an early return would destroy the
  // futures first, and they wait for threads that need this lock.
  EXPECT_EQ(store->peek(*secrets::credentials_entry()), R"({"username":"rui","password":"novo"})");
  while (state.client().queued() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(tested);
  EXPECT_EQ(save.wait_for(50ms), std::future_status::timeout);
  // Status and preferences never wait.
  EXPECT_TRUE(commands::get_status(*store));
  EXPECT_TRUE(commands::save_preferences(*store, true));
  EXPECT_TRUE(fake.requests().empty());

  held.reset();  // the run ends
  auto answer = test.get();
  EXPECT_TRUE(save.get());
  // The test was first in line, so it ran with the new keychain item but before the reset.
  EXPECT_EQ(answer.dump(),
            R"({"ok":false,"code":"invalid_credentials","message":"Utilizador ou palavra-passe inválidos."})");
  EXPECT_FALSE(session_ok());
}

}  // namespace
