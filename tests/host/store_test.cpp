// The projection in the group container, under its lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "base/file.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/host/host_fixture.hpp"

namespace kestrova::host::test {
namespace {

using namespace std::chrono_literals;

using kestrova::testing::read_text;

// Tests loading, resetting and locking of the projection on real files, checking the disk directly
// as well as through the store. No grant is stored in advance, because some tests need it to be
// missing; a test that expects a load to succeed stores one first.
class StoreTest : public HostFixture {
 protected:
  std::filesystem::path projection_file() const { return container / "projection.json"; }
};

TEST_F(StoreTest, LoadMakesAndKeepsANewProjectionAndTheLockFileStaysPrivate) {
  store_grant(grant());
  auto first = SyncStore::load(grant());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial, 0u);
  EXPECT_TRUE(first->listings.empty());
  EXPECT_EQ(first->scope, grant().scope());
  auto second = SyncStore::load(grant());
  ASSERT_TRUE(second);
  // An equal generation means the first load saved its new projection; had it stayed in memory,
  // the second load would have made another.
  EXPECT_EQ(second->generation, first->generation);

  struct stat st {};
  ASSERT_EQ(::stat((container / "sync.lock").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file is there to be locked, not to hold data, so it stays empty.
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(projection_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Unlike a missing file, a file of another scope is not overwritten by a load. The caller gets a
// new projection for its own scope, and the bytes on disk stay until something commits.
TEST_F(StoreTest, AProjectionOfAnotherScopeIsReplacedInMemoryOnly) {
  store_grant(grant());
  SyncProjection other = SyncProjection::create("https://elsewhere|A|B").value();
  ASSERT_TRUE(write_file_atomically(projection_file(), other.encode()));
  const std::string before = read_text(projection_file());
  auto loaded = SyncStore::load(grant());
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->generation, other.generation);
  EXPECT_EQ(loaded->scope, grant().scope());
  EXPECT_EQ(read_text(projection_file()), before);
}

TEST_F(StoreTest, AnUndecodableFileFailsEveryLoadUntilReset) {
  store_grant(grant());
  { std::ofstream(projection_file()) << "{\"scope\":"; }
  auto loaded = SyncStore::load(grant());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), HostError::cocoa(cocoa::coderReadCorrupt));
  // A failed load leaves the damaged text in place, so the next load fails in the same way.
  EXPECT_EQ(read_text(projection_file()), "{\"scope\":");
  ASSERT_TRUE(SyncStore::reset());
  EXPECT_FALSE(std::filesystem::exists(projection_file()));
  // Reset keeps the lock file on purpose: a lock belongs to the opened file, so after a deletion
  // one process could hold the old file while another locked a new one of the same name.
  EXPECT_TRUE(std::filesystem::exists(container / "sync.lock"));
  EXPECT_TRUE(SyncStore::load(grant()));
  EXPECT_TRUE(SyncStore::reset());
  EXPECT_TRUE(SyncStore::reset());  // nothing there is no failure
}

// Covers no stored grant at all and one that differs in its token. Neither refusal may leave a
// projection file behind.
TEST_F(StoreTest, LoadNeedsTheStoredGrantInAllFourFields) {
  auto none = SyncStore::load(grant());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(SyncFailure::unauthorized));
  store_grant(grant("tok-2"));
  auto other = SyncStore::load(grant());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(SyncFailure::unauthorized));
  EXPECT_FALSE(std::filesystem::exists(projection_file()));
}

TEST_F(StoreTest, ASymlinkedLockFileIsNeverFollowed) {
  store_grant(grant());
  const auto target = root / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, container / "sync.lock");
  // ELOOP is what an open that refuses symbolic links reports. Load and reset both take the lock
  // before touching the projection, so both stop here.
  for (auto result : {SyncStore::load(grant()).error(), SyncStore::reset().error()})
    EXPECT_EQ(result, HostError::posix(ELOOP));
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(projection_file()));
}

TEST_F(StoreTest, MissingSettingOrContainerIsUnavailable) {
  containers->dir.reset();
  EXPECT_TRUE(SyncStore::directory().error().is(SyncFailure::unavailable));
  // The container is restored first, so the second failure can come from the setting alone, which
  // now holds a value of the wrong kind.
  containers->dir = container;
  bundle->values[kAppGroupKey] = BundleValue::other();
  EXPECT_TRUE(SyncStore::reset().error().is(SyncFailure::unavailable));
}

TEST_F(StoreTest, TwoDescriptorsInOneProcessExcludeEachOther) {
  store_grant(grant());
  // Another descriptor of this process holds the lock, as the extension or a
  // second host call would.
  const int other = ::open((container / "sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // flock ties a lock to the open file description, not to the process, so a second open in the
  // same process has to wait. Locks from fcntl would not exclude each other here.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> loaded{false};
  auto waiting = std::async(std::launch::async, [&] {
    auto r = SyncStore::load(grant());
    loaded = true;
    return r.has_value();
  });
  // The pause gives the load time to run into the lock; a load that ignored it would normally have
  // finished by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(loaded.load());
  ::flock(other, LOCK_UN);
  ::close(other);
  // The unlock has to come before this wait, or both sides would wait forever.
  EXPECT_TRUE(waiting.get());
}

TEST_F(StoreTest, TheLockIsReleasedWhenTheBodyFails) {
  auto failed = SyncStore::locked([](const std::filesystem::path&) -> Status { return fail(SyncFailure::unavailable); });
  ASSERT_FALSE(failed);
  const int fd = ::open((container / "sync.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is still held show up as an error instead of hanging the test.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Both misuses throw instead of returning a failure. A nested lock would open a second descriptor
// and wait on its own thread for good, and a request would keep other processes out for as long as
// the network takes.
TEST_F(StoreTest, NoRequestAndNoSecondLockWhileTheLockIsHeld) {
  store_grant(grant());
  EXPECT_THROW((void)SyncStore::locked([&](const std::filesystem::path&) -> Status {
                 (void)SyncAPI(grant()).ancestors("x");
                 return {};
               }),
               std::logic_error);
  EXPECT_THROW((void)SyncStore::locked([&](const std::filesystem::path&) -> Status { return SyncStore::reset(); }),
               std::logic_error);
  EXPECT_EQ(api->count("/desktop/v1/path"), 0u);
  EXPECT_TRUE(SyncStore::reset());  // the lock was released on the way out
}

TEST_F(StoreTest, ACrashBetweenWriteAndRenameLeavesThePreviousProjectionReadable) {
  store_grant(grant());
  auto before = SyncStore::load(grant());
  ASSERT_TRUE(before);
  const std::string text = read_text(projection_file());
  // Forked, so the child writes into this test's container.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The hook ends the child with code 7 after the temporary is written and before it is renamed.
  // If the hook were not reached, the child would exit with 0 and fail the test. It is set in the
  // child alone, so the parent's later write runs normally.
  EXPECT_EXIT(
      {
        base::file::testing::before_rename = [] { ::_exit(7); };
        SyncProjection next = *before;
        next.replace({{"root", SyncListing{}}});
        (void)SyncStore::locked([&](const std::filesystem::path& file) { return write_file_atomically(file, next.encode()); });
        ::_exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_text(projection_file()), text);
  auto after = SyncStore::load(grant());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, before->generation);

  // The crash left its temporary; the next write under the lock removes it.
  auto temporaries = [&] {
    // Temporaries lie beside the target under a dotted prefix; the finished "projection.json" does
    // not match it and is not counted.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(container))
      if (e.path().filename().string().starts_with(".projection.json.")) ++n;
    return n;
  };
  EXPECT_EQ(temporaries(), 1);
  ASSERT_TRUE(SyncStore::locked([&](const std::filesystem::path& file) { return write_file_atomically(file, text); }));
  EXPECT_EQ(temporaries(), 0);
}

}  // namespace
}  // namespace kestrova::host::test
