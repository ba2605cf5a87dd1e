#pragma once
// A small structured logger: an event has a level, a target (the component
// that speaks, "velmor_executor::error"), a message and named fields.
//
// Events go to stderr only when the environment variable VELMOR_LOG is set
// and not empty. Its value may name the most verbose level to print
// ("error", "warn", "info", "debug", "trace"); any other value prints every
// level. A sink installed with set_log_sink() receives every event whatever
// VELMOR_LOG says; tests use it to observe what a component logged.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view wire_name(LogLevel level);

struct LogField {
  std::string_view name;
  std::string_view value;
};

struct LogEvent {
  LogLevel level{};
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order given
};

using LogSink = std::function<void(const LogEvent&)>;

// Emits one event. Cheap when nobody listens: nothing is copied unless a sink
// is installed or stderr output is enabled for the level.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Installs `sink` (an empty function removes it) and returns the previous one.
// Safe to call while other threads log.
LogSink set_log_sink(LogSink sink);

// Installs a sink for its own lifetime and restores the previous one after.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink) : previous_(set_log_sink(std::move(sink))) {}
  ~ScopedLogSink() { set_log_sink(std::move(previous_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink previous_;
};

}  // namespace velmor
