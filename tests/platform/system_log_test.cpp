/*
 * Checks how log records become syslog lines and how they travel to a Unix datagram socket. The
 * layout test calls the formatter directly with a fixed pid and time. The socket tests bind a
 * listener in a temporary folder, write through a sink pointed at its path and read the datagram
 * back. The last test swaps in a capturing sink to look at the records before any formatting.
 */
#include "platform/system_log.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::Record;

TEST(SyslogLine, LayoutAndPriorities) {
  // The line carries local time, so the zone is fixed and tzset makes the C library pick it up
  // before anything is formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    Level level;
    std::time_t when;
    const char* line;
  } cases[] = {
      {Level::error, 1798292688, "<11>Dec 26 13:44:48 tech.morvane.kestrova.desktop-sync[42]: host: failed 7"},
      {Level::warn, 1798292688, "<12>Dec 26 13:44:48 tech.morvane.kestrova.desktop-sync[42]: host: failed 7"},
      {Level::info, 1780704000, "<14>Jun  6 00:00:00 tech.morvane.kestrova.desktop-sync[42]: host: failed 7"},
      {Level::debug, 1780704000, "<15>Jun  6 00:00:00 tech.morvane.kestrova.desktop-sync[42]: host: failed 7"},
      {Level::trace, 1780704000, "<15>Jun  6 00:00:00 tech.morvane.kestrova.desktop-sync[42]: host: failed 7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::syslog_line(Record{c.level, "host", "failed 7"}, platform::system_log_ident, 42, c.when),
              c.line);
}

class SyslogSocket : public kestrova::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = root_ / "log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy does not check the length, so the folder path must stay short enough for sun_path
    // including its final null.
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A record that never arrives fails the test after five seconds instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    close(fd_);
    TempDirTest::TearDown();
  }
  // One call takes one whole datagram. A timeout or error gives an empty string.
  std::string receive() {
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  fs::path path_;
  int fd_ = -1;
};

TEST_F(SyslogSocket, HostRecordsReachTheSocketWithIdentAndCategory) {
  platform::SystemLog log(std::string(platform::system_log_host_category),
                          std::make_shared<platform::SyslogSink>(std::string(platform::system_log_ident), path_));
  log.error("Desktop sync host failed: NSOSStatusErrorDomain -25308");
  std::string line = receive();
  const std::string tail =
      " tech.morvane.kestrova.desktop-sync[" + std::to_string(getpid()) +
      "]: host: Desktop sync host failed: NSOSStatusErrorDomain -25308";
  ASSERT_TRUE(line.starts_with("<11>")) << line;
  ASSERT_TRUE(line.ends_with(tail)) << line;
  EXPECT_EQ(line.size(), 4 + 15 + tail.size()) << line;  // "<11>" + "Mmm dd hh:mm:ss"
}

TEST_F(SyslogSocket, ARecordWhileNoOneListensIsDroppedAndTheNextOneArrives) {
  const fs::path later = root_ / "later";
  platform::SyslogSink sink("ident", later);
  sink.write(Record{Level::error, "host", "lost"});  // nothing listens yet: neither throws nor blocks
  // 200 characters do not fit into sun_path, so this path can never be connected to.
  platform::SyslogSink too_long("ident", std::string(200, 'x'));
  too_long.write(Record{Level::error, "host", "too long a path"});
  // The listener appears: only what is written from now on reaches it.
  ASSERT_EQ(::rename(path_.c_str(), later.c_str()), 0);
  // Renaming moves the socket file while fd_ stays bound to it, so the sink now finds a listener
  // at its path.
  sink.write(Record{Level::error, "host", "kept"});
  EXPECT_TRUE(receive().ends_with("]: host: kept"));
  // One millisecond is enough to see that the queue is empty; the five seconds from SetUp would
  // only slow the test.
  timeval none{0, 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  EXPECT_EQ(receive(), "");
}

TEST(SystemLog, WritesRecordsOfItsCategoryToTheGivenSink) {
  auto capture = std::make_shared<base::log::CaptureSink>();
  platform::SystemLog log("host", capture);
  log.error("one");
  log.info("two");
  EXPECT_EQ(capture->records(),
            (std::vector<Record>{{Level::error, "host", "one"}, {Level::info, "host", "two"}}));
}

}  // namespace
