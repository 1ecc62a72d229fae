/*
 * Exercises the e-mail state: a cache opened on first use, with pending sign-ins and a gate beside
 * it that work without the cache. Cache access goes through with_db, which resolves the folder and
 * opens the database if none is open, then runs the given step alone. An error returned while
 * opening is retried on the next access, and an error returned by a step passes through unchanged.
 * An exception, in contrast, blocks every later access. The rule for when a sync is due is also
 * checked directly, with times that no real clock would give.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/email/cache/cache_fixture.hpp"
#include "src/email/commands/state.hpp"

namespace kestrova::email {
namespace {

using testing::TempDir;
using Dir = std::expected<std::filesystem::path, std::string>;

// The ends of the signed range, where plain arithmetic on times would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Serves as a plain access: it needs no account to succeed, so an error from it points to the
// opening or the lock.
cache::Result<std::vector<AccountRow>> list(EmailState& state) {
  return state.with_db([](const cache::Db& db) { return cache::list_accounts(db); });
}

TEST(EmailState, FirstAccessCreatesTheCacheAndLaterOnesReuseIt) {
  TempDir dir;
  int resolved = 0;
  // Creating the state must neither call the resolver nor touch the disk; the two checks after it
  // would show either.
  auto state = EmailState::create([&]() -> Dir {
    ++resolved;
    return dir.path() / "data" / "tech.morvane.kestrova";
  });
  EXPECT_FALSE(state.connected());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  auto put = state.with_db([](const cache::Db& db) { return cache::insert_account(db, "a", "imap", "x@y", {}); });
  ASSERT_TRUE(put) << put.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "tech.morvane.kestrova" / "email.sqlite"));
  ASSERT_TRUE(list(state));
  EXPECT_EQ(list(state)->size(), 1u);
  // Three accesses have run by now, one insert and two lists, yet the folder was resolved once.
  EXPECT_EQ(resolved, 1);
  EXPECT_TRUE(state.connected());
}

TEST(EmailState, UnknownPathAndFailedOpensKeepNothingAndAreRetried) {
  TempDir dir;
  const auto data = dir.path() / "data";
  bool resolvable = false;
  auto state = EmailState::create([&]() -> Dir {
    if (!resolvable) return std::unexpected(std::string(kUnknownPath));
    return data;
  });
  auto first = list(state);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "unknown path");

  resolvable = true;
  // SQLite cannot open a folder as a database, which gives a failure after the path has been
  // resolved.
  std::filesystem::create_directories(data / "email.sqlite");  // a folder in the file's place
  auto second = list(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "unable to open database file");
  EXPECT_FALSE(state.connected());

  std::filesystem::remove(data / "email.sqlite");
  // The same state object opens now that the obstacle is gone, so neither earlier failure was
  // remembered.
  auto third = list(state);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(state.connected());
}

TEST(EmailState, StepErrorsComeBackUnchangedAndKeepTheConnection) {
  TempDir dir;
  auto state = EmailState::create([&]() -> Dir { return dir.path(); });
  auto s = state.with_db([](const cache::Db& db) { return cache::list_local_folders(db, "nobody"); });
  // A returned error is an ordinary result: the connection stays, unlike after the exception in
  // the next test.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mailbox not found");
  EXPECT_TRUE(state.connected());
}

TEST(EmailState, AStepThatThrowsPoisonsEveryLaterAccess) {
  TempDir dir;
  auto state = EmailState::create([&]() -> Dir { return dir.path(); });
  ASSERT_TRUE(list(state));
  // The exception reaches the caller as it was thrown, and the lock keeps the mark of it.
  EXPECT_THROW(state.with_db([](const cache::Db&) -> cache::Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  // Repeated because reporting the poisoned lock must not clear it.
  for (int i = 0; i < 3; ++i) {
    auto r = list(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }
  // With a working state this step would answer "mailbox not found", as account "a" does not
  // exist. The lock's error has to come first.
  auto due = state.with_db([](const cache::Db& db) { return sync_due_step(db, "a"); });
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error(), "poisoned lock: another task failed inside");
}

TEST(EmailState, AnOpeningThatThrowsPoisonsToo) {
  // The resolver runs under the same lock, so throwing from it poisons the state, while returning
  // an error, as above, allows another try.
  auto state = EmailState::create([]() -> Dir { throw std::runtime_error("resolver fault"); });
  EXPECT_THROW(list(state), std::runtime_error);
  EXPECT_EQ(list(state).error(), "poisoned lock: another task failed inside");
}

TEST(EmailState, StepsOfConcurrentCallersNeverOverlap) {
  TempDir dir;
  auto state = EmailState::create([&]() -> Dir { return dir.path(); });
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = state.with_db([&](const cache::Db& db) -> cache::Status {
          // The counter goes up on entry and down before the return. If two steps overlapped, one
          // of them would read 2.
          const int now = ++inside;
          most = std::max(most.load(), now);
          // The ids never collide, since i stays below 100: thread 3 in pass 9 writes 309.
          auto s = cache::mark_ingested(db, "a", std::to_string(t * 100 + i));
          --inside;
          return s;
        });
        // A failed ASSERT leaves only this thread's lambda; the other threads run on and are still
        // joined.
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  auto n = state.with_db([](const cache::Db& db) -> cache::Result<std::int64_t> {
    std::int64_t count = 0;
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 10; ++i) count += *cache::is_ingested(db, "a", std::to_string(t * 100 + i));
    return count;
  });
  // Four threads with ten marks each: a smaller count would mean a lost write.
  EXPECT_EQ(*n, 40);
}

TEST(EmailState, SyncDueSaturatesAndComparesSigned) {
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t interval, now;
    bool due;
  };
  // Times are milliseconds, intervals seconds: a run at 1,000,000 with 300 is due at 1,300,000 and
  // not one earlier. kMax / 100 times 1000 stops at kMax, and kMax - 1 stays below it. Wrapping
  // would turn kMin - kMax into 1 and make that case due, so the difference must stop at kMin. An
  // interval of -5 is due at once, as 0 is not less than -5000.
  const Case cases[] = {
      {std::nullopt, 300, 0, true},
      {1'000'000, 300, 1'300'000, true},
      {1'000'000, 300, 1'299'999, false},
      {2'000'000, 300, 1'000'000, false},    // a last run in the future
      {0, kMax / 100, kMax - 1, false},      // interval * 1000 saturates instead of wrapping
      {kMin, 300, kMax, true},               // now - last saturates at the maximum
      {kMax, 0, kMin, false},                // ... and at the minimum
      {0, -5, 0, true},
  };
  for (const auto& c : cases) {
    // The -1 stands for an absent last run in the trace only; the row receives the optional
    // itself.
    SCOPED_TRACE(::testing::Message() << c.last.value_or(-1) << " " << c.interval << " " << c.now);
    AccountRow row{"a", "imap", "x", c.interval, c.last, "ok", std::nullopt};
    EXPECT_EQ(sync_due(row, c.now), c.due);
  }
}

TEST(EmailState, AccountLookupAndDueStepMatchIdsExactly) {
  TempDir dir;
  auto state = EmailState::create([&]() -> Dir { return dir.path(); });
  ASSERT_TRUE(state.with_db([](const cache::Db& db) { return cache::insert_account(db, "Acc-1", "imap", "x", {}); }));
  // Other case, a space on either side and the empty text all miss: ids are neither trimmed nor
  // folded here.
  for (const char* id : {"acc-1", " Acc-1", "Acc-1 ", ""}) {
    SCOPED_TRACE(id);
    auto r = state.with_db([&](const cache::Db& db) { return account_lookup(db, id); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mailbox not found");
    EXPECT_EQ(state.with_db([&](const cache::Db& db) { return sync_due_step(db, id); }).error(), "mailbox not found");
  }
  EXPECT_EQ(state.with_db([](const cache::Db& db) { return account_lookup(db, "Acc-1"); })->id, "Acc-1");
  EXPECT_TRUE(*state.with_db([](const cache::Db& db) { return sync_due_step(db, "Acc-1"); }));
  ASSERT_TRUE(state.with_db([](const cache::Db& db) { return cache::set_status(db, "Acc-1", "ok", true); }));
  // The run was stamped a moment ago, so the interval of a new account has not passed.
  EXPECT_FALSE(*state.with_db([](const cache::Db& db) { return sync_due_step(db, "Acc-1"); }));
}

TEST(EmailState, AttachmentAsText) {
  TempDir dir;
  auto state = EmailState::create([&]() -> Dir { return dir.path(); });
  ASSERT_TRUE(state.with_db([](const cache::Db& db) {
    return cache::replace_attachments(db, "a", "m", {{0, "f", "x/y", {}, {}, "0", Bytes{'f', 'o', 'o', 'b'}},
                                                     {1, "e", "x/y", {}, {}, "0", Bytes{}}});
  }));
  auto text = [&](std::int64_t ordinal) {
    return *state.with_db([&](const cache::Db& db) { return attachment_as_text(db, "a", "m", ordinal); });
  };
  // "foob" makes one full group, "Zm9v", and one byte left over, "Yg" with two padding signs. An
  // empty attachment gives an empty text, which callers must keep apart from nullopt for a missing
  // one.
  EXPECT_EQ(text(0), "Zm9vYg==");
  EXPECT_EQ(text(1), "");
  EXPECT_EQ(text(2), std::nullopt);
}

TEST(EmailState, PendingSignInsAreTakenOnceByExactId) {
  // This resolver can only fail, so whatever works below does so without a cache.
  auto state = EmailState::create([]() -> Dir { return std::unexpected(std::string(kUnknownPath)); });
  ASSERT_TRUE(state.pending().insert("p-1", {"ana@x.pt", {"rt", "at", 42}}));
  // An id in the wrong case misses and does not use up the entry, which the next call still finds.
  EXPECT_EQ(*state.pending().take("P-1"), std::nullopt);
  auto taken = state.pending().take("p-1");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->address, "ana@x.pt");
  EXPECT_EQ((*taken)->secret, (GraphSecret{"rt", "at", 42}));
  EXPECT_EQ(*state.pending().take("p-1"), std::nullopt);
  EXPECT_TRUE(state.gate().try_start("a"));  // the gate needs no cache
}

TEST(EmailState, DefaultDataFolderIsTheApplicationsXdgDataFolder) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards saved
  // only tells whether the variable was set, so that an unset one is unset again instead of left
  // empty.
  const std::string kept = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(default_data_dir(), std::filesystem::path("/x/data/tech.morvane.kestrova"));
  saved ? ::setenv("XDG_DATA_HOME", kept.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrova::email
