#pragma once
// The system log: records that must reach the machine's log even when the
// application's own logging is off (failures of the file-provider host).
// Records are base::log records; their target is the category. Tests read
// them back with base::log::CaptureSink.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace platform {

inline constexpr std::string_view system_log_ident = "tech.morvane.kestrova.desktop-sync";
inline constexpr std::string_view system_log_default_socket = "/dev/log";
// The category of the file-provider host's records.
inline constexpr std::string_view system_log_host_category = "host";

// Sends each record as one datagram in the traditional syslog layout,
//   <PRI>Mmm dd hh:mm:ss IDENT[PID]: CATEGORY: MESSAGE
// (facility user, local time), to the local syslog socket that journald
// and rsyslog read. A record that cannot be delivered is dropped: logging
// never fails or blocks the caller.
class SyslogSink final : public base::log::Sink {
 public:
  explicit SyslogSink(std::string ident = std::string(system_log_ident),
                      std::filesystem::path socket = std::string(system_log_default_socket));
  void write(const base::log::Record& record) override;

 private:
  std::string ident_;
  std::filesystem::path socket_;
};

// The datagram text for one record.
std::string syslog_line(const base::log::Record& record, std::string_view ident, long pid, std::time_t when);

// A log of one category that writes to a sink, the system log unless a test
// gives another.
class SystemLog {
 public:
  explicit SystemLog(std::string category, std::shared_ptr<base::log::Sink> sink = std::make_shared<SyslogSink>());

  void error(std::string message) const { write(base::log::Level::error, std::move(message)); }
  void warn(std::string message) const { write(base::log::Level::warn, std::move(message)); }
  void info(std::string message) const { write(base::log::Level::info, std::move(message)); }
  void debug(std::string message) const { write(base::log::Level::debug, std::move(message)); }
  void write(base::log::Level level, std::string message) const;

  const std::string& category() const { return category_; }
  const std::shared_ptr<base::log::Sink>& sink() const { return sink_; }

 private:
  std::string category_;
  std::shared_ptr<base::log::Sink> sink_;
};

}  // namespace platform
