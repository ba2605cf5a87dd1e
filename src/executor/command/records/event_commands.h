/*
 * Holds the arguments of the commands that append to, read and check the event log, as plain data
 * without any checks. A std::optional member keeps "not given" apart from 0 or an empty text,
 * while a plain member has a usable value from construction and cannot show that it was never
 * filled. Whether a needed argument was present must therefore be settled while the record is
 * being read.
 */
#pragma once
// Records of the event commands. An absent branch or space means the
// session's default; as_of is a commit version, as_of_time a wall-clock
// instant in microseconds (the executor refuses both together).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/command/command.h"
#include "executor/command/records/batch_entries.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::cmd {

// One branch and space serve the whole batch. The vector keeps the entries in the order given, and
// an empty one does not tell an empty list from a missing one.
struct EventBatchAppend : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<BatchEventEntry> entries;
};

struct EventAppend : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string event_type;
  json::Value payload;  // a null payload is the JSON null payload
};

struct EventGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  // The initial 0 is a plain number, not a mark for "not given".
  std::uint64_t sequence = 0;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Has no as_of pair, unlike EventGet, so the question cannot be put for an earlier state.
struct EventExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::uint64_t sequence = 0;
};

struct EventCount : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct EventRange : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::uint64_t start_seq = 0;
  // Optional, so a range without an end differs from one whose end is 0; start_seq needs no such
  // distinction and starts at 0.
  std::optional<std::uint64_t> end_seq;
  std::optional<std::uint64_t> limit;
  EventDirection direction = EventDirection::Forward;
  std::optional<std::string> event_type;
};

// Same layout as EventRange, but the bounds are times and not sequence numbers. Both are
// std::uint64_t, so the compiler does not notice if one is passed for the other.
struct EventRangeByTime : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::uint64_t start_ts = 0;
  std::optional<std::uint64_t> end_ts;
  std::optional<std::uint64_t> limit;
  EventDirection direction = EventDirection::Forward;
  std::optional<std::string> event_type;
};

struct EventListTypes : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct EventList : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> event_type;
  std::optional<std::uint64_t> limit;
  // A given 0 is a position of its own and must not be treated as "no position".
  std::optional<std::uint64_t> after_sequence;  // also given as "cursor"
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct EventVerifyChain : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
};

}  // namespace velmor::executor::cmd
