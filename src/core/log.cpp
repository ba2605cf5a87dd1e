/*
 * Builds log events and hands them to two independent outputs, the installed sink and stderr.
 * log_event first decides which of them want the event and returns before copying anything when
 * neither does; otherwise it makes one owning LogEvent that both read, the sink first. The sink
 * lives in a process-wide slot whose mutex guards the pointer, while an atomic flag lets log_event
 * check for a sink without locking.
 */
#include "core/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace velmor {
namespace {

// Indexed by the numeric value of LogLevel, in both directions, so the order must match the
// enumerators.
constexpr std::array<std::string_view, 5> kLevelNames = {"error", "warn", "info", "debug",
                                                         "trace"};

// The most verbose level VELMOR_LOG lets through to stderr, or none when the
// variable is unset or empty. Read once: the environment of a running process
// is not expected to switch logging on and off.
std::optional<LogLevel> stderr_threshold() {
  static const std::optional<LogLevel> threshold = []() -> std::optional<LogLevel> {
    const char* value = std::getenv("VELMOR_LOG");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string_view text(value);
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
      if (kLevelNames[i] == text) return static_cast<LogLevel>(i);
    }
    return LogLevel::Trace;
  }();
  return threshold;
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
  std::atomic<bool> installed{false};
};

SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

void write_stderr(const LogEvent& event) {
  std::string line;
  line.reserve(64 + event.message.size());
  line += '[';
  for (char c : wire_name(event.level)) line += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  line += ' ';
  line += event.target;
  line += "] ";
  line += event.message;
  for (const auto& [name, value] : event.fields) {
    line += ' ';
    line += name;
    line += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') line += '\\';
      if (c == '\n') {
        line += "\\n";
        continue;
      }
      line += c;
    }
    line += '"';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view wire_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  SinkSlot& slot = sink_slot();
  const auto threshold = stderr_threshold();
  // Lower values are more severe: with VELMOR_LOG=info the threshold is 2, so error (0) to info
  // (2) pass and debug (3) does not.
  const bool to_stderr = threshold.has_value() && level <= *threshold;
  const bool to_sink = slot.installed.load(std::memory_order_acquire);
  if (!to_stderr && !to_sink) return;

  LogEvent event{level, std::string(target), std::string(message), {}};
  event.fields.reserve(fields.size());
  for (const LogField& field : fields) event.fields.emplace_back(field.name, field.value);

  if (to_sink) {
    // The local copy keeps the sink alive through the call even if another thread replaces it; it
    // may be null when the sink was removed after the flag was read.
    std::shared_ptr<const LogSink> sink;
    {
      std::lock_guard lock(slot.mutex);
      sink = slot.sink;
    }
    // Called outside the lock so a sink may itself log or swap sinks.
    if (sink && *sink) (*sink)(event);
  }
  if (to_stderr) write_stderr(event);
}

LogSink set_log_sink(LogSink sink) {
  SinkSlot& slot = sink_slot();
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<const LogSink> previous = std::move(slot.sink);
  // Tested before the move below, which leaves `sink` unspecified.
  const bool installed = static_cast<bool>(sink);
  slot.sink = installed ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  slot.installed.store(installed, std::memory_order_release);
  return previous ? *previous : LogSink{};
}

}  // namespace velmor
