/*
 * Filters log records against one global maximum level and hands those that pass to a shared,
 * replaceable sink, or to standard error when none is set. The level is an atomic, so filtering
 * takes no lock; the sink pointer has its own mutex. Capture swaps both for its lifetime, so
 * nested captures must end in reverse order of creation.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>

namespace base::log {

namespace {

std::atomic<int> g_max{0};  // 0 = off
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    std::string line = fmt::format("[{} {}] {}\n", level_name(r.level), r.target, r.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

void set_max_level(std::optional<Level> level) { g_max.store(level ? static_cast<int>(*level) : 0); }

std::optional<Level> max_level() {
  int m = g_max.load();
  if (m == 0) return std::nullopt;
  return static_cast<Level>(m);
}

// Larger numbers are more verbose: with a maximum of info (3), warn (2) passes and debug (4) does
// not; 0 stops every level.
bool enabled(Level level, std::string_view) { return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed); }

void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(s);
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  // This copy keeps the sink alive if set_sink replaces it meanwhile, and the mutex is free again
  // before the sink runs.
  auto s = sink();
  Record r{level, std::string(target), std::move(message)};
  if (s) {
    s->write(r);
  } else {
    static StderrSink fallback;
    fallback.write(r);
  }
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// The initializers save the old sink and level before the body replaces them.
Capture::Capture(Level max)
    : sink_(std::make_shared<CaptureSink>()), previous_sink_(sink()), previous_level_(max_level()) {
  set_sink(sink_);
  set_max_level(max);
}

Capture::~Capture() {
  set_max_level(previous_level_);
  set_sink(previous_sink_);
}

std::vector<std::string> Capture::messages(std::optional<std::string_view> target) const {
  std::vector<std::string> out;
  // Loops over a snapshot, so records written meanwhile are not included.
  for (const Record& r : sink_->records())
    if (!target || r.target == *target) out.push_back(r.message);
  return out;
}

}  // namespace base::log
