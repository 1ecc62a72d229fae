/*
 * Formats log records as traditional syslog lines and sends them to a local datagram socket.
 * SystemLog attaches its category as the record's target and passes the record to its sink;
 * SyslogSink adds process id and time, has syslog_line() build the text, and opens a fresh socket
 * for each record, so no connection state is kept.
 */
#include "platform/system_log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

constexpr int facility_user = 1;

// Smaller numbers are more severe. Debug and trace share 7, which also serves a value outside the
// enumeration.
int severity(base::log::Level level) {
  switch (level) {
    case base::log::Level::error: return 3;
    case base::log::Level::warn: return 4;
    case base::log::Level::info: return 6;
    case base::log::Level::debug:
    case base::log::Level::trace: return 7;
  }
  return 7;
}

}  // namespace

std::string syslog_line(const base::log::Record& record, std::string_view ident, long pid, std::time_t when) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  // The day is padded with a space, not a zero: 5 March at 09:07:02 gives "Mar  5 09:07:02". The
  // month names come from a fixed table, so the locale cannot change them.
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // The priority is facility times 8 plus severity: an error gives 1*8+3 = 11, an info record 14.
  std::string line = "<" + std::to_string(facility_user * 8 + severity(record.level)) + ">";
  line += stamp;
  line += ' ';
  line += ident;
  line += "[" + std::to_string(pid) + "]: ";
  if (!record.target.empty()) line += record.target + ": ";
  line += record.message;
  return line;
}

SyslogSink::SyslogSink(std::string ident, std::filesystem::path socket)
    : ident_(std::move(ident)), socket_(std::move(socket)) {}

void SyslogSink::write(const base::log::Record& record) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket_.native();
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  std::string line = syslog_line(record, ident_, static_cast<long>(getpid()), std::time(nullptr));
  // Non-blocking, so a full receiver makes sendto() fail at once instead of stalling the caller.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // MSG_NOSIGNAL: a reader that went away must not raise SIGPIPE here.
  (void)sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(fd);
}

SystemLog::SystemLog(std::string category, std::shared_ptr<base::log::Sink> sink)
    : category_(std::move(category)), sink_(std::move(sink)) {}

// A null sink is allowed and discards the record.
void SystemLog::write(base::log::Level level, std::string message) const {
  if (sink_) sink_->write(base::log::Record{level, category_, std::move(message)});
}

}  // namespace platform
