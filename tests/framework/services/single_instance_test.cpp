/*
 * Checks how a second start of a program finds the first one and passes its arguments on. The
 * format tests run encode() and decode() on their own; the others take a lock with acquire() in a
 * fresh folder, let the primary listen on its socket and send to it from a secondary or a raw
 * socket. Hand-overs arrive on the listener's thread, so tests wait on an Inbox before they look
 * at what came.
 */
#include "framework/services/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tests/support/temp_dir.hpp"

namespace fw::single_instance {
namespace {

// A fresh folder of this user alone (mkdtemp makes it 0700).
class PrivateDir : public kestrova::testing::TempDirTest {
 protected:
  const std::filesystem::path& dir_ = root_;
};

// Collects hand-overs from the listener thread.
struct Inbox {
  // Guards received. The tests read the list without it once wait_for() has returned and no
  // further hand-over is on its way.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handover> received;
  void add(Handover h) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(h));
    changed.notify_all();
  }
  // The condition is tested under the lock before waiting, so hand-overs that came earlier count.
  // At least n are needed, not exactly n; false means that five seconds passed without them.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() >= n; });
  }
};

TEST(HandoverFormat, RoundTripsAnyBytes) {
  // The explicit length 4 keeps the zero byte and what follows it; a plain literal would end after
  // "a". The empty argument checks that it is not dropped.
  const Handover h{{"/usr/bin/kestrova", "kestrova://case/12", "", std::string("a\0b\xff", 4)}, "/home/u"};
  auto back = decode(encode(h));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, h);
}

TEST(HandoverFormat, RefusesMalformedMessages) {
  const std::string good = encode(Handover{{"prog", "x"}, "/"});
  std::string many = "KSI1";
  // The length is given because the last two bytes are zero. Read low byte first, the number is
  // 0x01 + 0x10 * 256 = 4097.
  many += std::string("\x01\x10\x00\x00", 4);  // 4097 arguments
  // Cutting at 6 leaves the four format bytes and half of the four-byte number after them. The
  // last row exceeds the limit by those four format bytes and must be reported for its size, not
  // for its content.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "bad hand-over: unknown format"},
      {"wrong magic", "KSI2" + good.substr(4), "bad hand-over: unknown format"},
      {"cut in a length", good.substr(0, 6), "bad hand-over: truncated"},
      {"cut in a text", good.substr(0, good.size() - 1), "bad hand-over: truncated"},
      {"trailing byte", good + "x", "bad hand-over: trailing bytes"},
      {"too many arguments", many, "bad hand-over: too many arguments"},
      {"too large", "KSI1" + std::string(max_message_bytes, '\0'), "bad hand-over: too large"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

TEST_F(PrivateDir, FirstHolderOfTheLockIsPrimaryUntilItEnds) {
  auto first = Instance::acquire(dir_, "app");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)->primary());
  // Losing the lock is not an error, even within one process: acquire() still yields an instance,
  // just not a primary one.
  auto second = Instance::acquire(dir_, "app");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->primary());
  EXPECT_FALSE((*second)->listen([](Handover) {}));
  // Destroying the holder frees the lock although the second instance is still alive, so a
  // non-primary instance does not hold it back.
  first->reset();
  auto third = Instance::acquire(dir_, "app");
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->primary());
}

TEST_F(PrivateDir, HandOversArriveWholeAndInOrder) {
  auto primary = Instance::acquire(dir_, "app");
  ASSERT_TRUE(primary);
  Inbox inbox;
  ASSERT_TRUE((*primary)->listen([&](Handover h) { inbox.add(std::move(h)); }));
  struct stat st{};
  ASSERT_EQ(::stat((*primary)->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the user's alone

  auto secondary = Instance::acquire(dir_, "app");
  ASSERT_TRUE(secondary);
  const Handover a{{"prog", "kestrova://case/12", "other", "kestrova://x"}, "/work"};
  // Long enough to arrive in several reads, so a listener that took one read for a whole message
  // would fail here.
  const Handover b{{"prog", std::string(100000, 'y')}, "/"};
  ASSERT_TRUE((*secondary)->hand_over(a));
  ASSERT_TRUE((*secondary)->hand_over(b));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.received[0], a);
  EXPECT_EQ(inbox.received[1], b);
}

TEST_F(PrivateDir, GarbageFromAPeerIsDroppedAndTheListenerGoesOn) {
  auto primary = Instance::acquire(dir_, "app");
  ASSERT_TRUE(primary);
  Inbox inbox;
  ASSERT_TRUE((*primary)->listen([&](Handover h) { inbox.add(std::move(h)); }));
  // A peer that sends a malformed message and one that sends nothing at all.
  for (const std::string junk : {std::string("KSI1\xff\xff\xff\xff"), std::string()}) {
    // The first message has the right format mark followed by an argument count of 4294967295, far
    // above the limit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array, 108 bytes on Linux, so the socket's path and its ending zero must
    // fit in it.
    std::strcpy(addr.sun_path, (*primary)->socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::write(fd, junk.data(), junk.size());
    ::shutdown(fd, SHUT_WR);
    // Shutting down just the writing side marks the end of the message while the reply can still
    // be read.
    char answer = 0;
    EXPECT_EQ(::read(fd, &answer, 1), 0);  // closed without an acknowledgement
    ::close(fd);
  }
  auto secondary = Instance::acquire(dir_, "app");
  ASSERT_TRUE((*secondary)->hand_over(Handover{{"prog"}, "/"}));
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one entry shows that neither junk message reached the callback.
  EXPECT_EQ(inbox.received.size(), 1u);
}

TEST_F(PrivateDir, HandOverWithoutAListenerFailsAfterItsTimeOut) {
  auto primary = Instance::acquire(dir_, "app");  // holds the lock, never listens
  auto secondary = Instance::acquire(dir_, "app");
  // The lock exists but the socket file does not, since listen() was not called; hence the "No
  // such file" error below.
  auto sent = (*secondary)->hand_over(Handover{{"prog"}, "/"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "cannot reach the running instance: No such file or directory (os error 2)");
}

TEST_F(PrivateDir, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder and, further down, the socket are opened to all users, so that the refusal has to
  // come from the listener's check of its peer and not from file permissions.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto primary = Instance::acquire(dir_, "app");
  Inbox inbox;
  ASSERT_TRUE((*primary)->listen([&](Handover h) { inbox.add(std::move(h)); }));
  ASSERT_EQ(::chmod((*primary)->socket_path().c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after setuid() the process no longer has the right to
    // change it. The child leaves through _exit() so that the test framework's cleanup does not
    // run twice; its code tells the failed step: 2 user change, 3 connect, 4 an answer came.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*primary)->socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const std::string msg = encode(Handover{{"prog", "kestrova://evil"}, "/"});
    // The listener may close before reading: no SIGPIPE, and no answer.
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    ::_exit(::read(fd, &answer, 1) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing should arrive, so a passing run spends the full five seconds here.
  EXPECT_FALSE(inbox.wait_for(1));
}

TEST_F(PrivateDir, RuntimeDirMustBePrivate) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv() may invalidate the pointer getenv() returned; saved is used afterwards
  // just to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto used = runtime_dir("test.si.app");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, dir_);
  // Open to others: not used; a private folder of our own in /tmp instead.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  used = runtime_dir("test.si.app");
  ASSERT_TRUE(used) << used.error();
  EXPECT_NE(*used, dir_);
  struct stat st{};
  // lstat() does not follow a symbolic link, so a link in the folder's place would show its own
  // mode and fail the check.
  ASSERT_EQ(::lstat(used->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // This folder lies outside the fixture's own, so the test removes it itself.
  std::filesystem::remove_all(*used);
  if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace fw::single_instance
