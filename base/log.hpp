#pragma once
// The logging facade. Records carry a level, a target (the module path of the
// writer, e.g. "app_lib::citius::sync") and a message. Nothing is written
// until a maximum level is set: the product leaves it off. Tests install a
// Capture to see what was logged.
//
//   base::log::info("app_lib::citius", "login page: {} bytes", n);
//   if (base::log::enabled(base::log::Level::info, target)) { ...costly text... }
//
//   base::log::Capture cap(base::log::Level::debug);   // in a test
//   ... ; EXPECT_EQ(cap.messages(), ...);
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level { error = 1, warn, info, debug, trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Records at or below this level are written; nullopt (the default) is off.
void set_max_level(std::optional<Level> level);
std::optional<Level> max_level();
bool enabled(Level level, std::string_view target);

// The sink that receives records (standard error when none is set).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void write(Level level, std::string_view target, std::string message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::error, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::warn, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::info, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::debug, target, f, std::forward<A>(a)...); }
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { log(Level::trace, target, f, std::forward<A>(a)...); }

// Collects records in memory.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// For tests: installs a CaptureSink and a maximum level for its lifetime, and
// puts the previous sink and level back afterwards.
class Capture {
 public:
  explicit Capture(Level max = Level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const { return sink_->records(); }
  // Messages only, optionally only those of one target.
  std::vector<std::string> messages(std::optional<std::string_view> target = std::nullopt) const;
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  std::optional<Level> previous_level_;
};

}  // namespace base::log
