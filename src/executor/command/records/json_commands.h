/*
 * Gives each JSON-document command a plain argument record built on CommandBody, with no checks or
 * logic of its own, so rules between fields are left to the code that runs the command. Optional
 * fields keep "not given" apart from an empty text or a zero: as_of = 0 names a version, while an
 * empty optional names none. The get, batch get, list and count records can look at the past and
 * carry both time fields; the others have neither.
 */
#pragma once
// Records of the JSON-document commands. Document keys, paths, prefixes,
// cursors and start keys are texts. An absent branch or space means the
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

struct JsonSet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string key;
  // Not optional, so a path left out and an empty path look the same in this record.
  std::string path;
  json::Value value;  // null stores JSON null
};

struct JsonGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string key;
  std::string path;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct JsonDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string key;
  std::string path;
};

// Names a whole document: unlike JsonGet it has neither a path nor a point in time.
struct JsonHistory : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string key;
};

struct JsonExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string key;
};

struct JsonBatchExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  // Plain keys are enough because the check takes no path, as in JsonExists; the other batches
  // carry entry records.
  std::vector<std::string> keys;
};

struct JsonBatchSet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<BatchJsonEntry> entries;
};

struct JsonBatchGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<BatchJsonGetEntry> entries;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct JsonBatchDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<BatchJsonDeleteEntry> entries;
};

struct JsonList : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> prefix;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;  // absent: the executor's page size
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Positions itself by a start key, where JsonList has a prefix and a cursor; it cannot be narrowed
// by prefix or moved to an earlier version.
struct JsonScan : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> start;
  std::optional<std::uint64_t> limit;
};

struct JsonCount : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> prefix;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct JsonSample : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> prefix;
  std::optional<std::uint64_t> count;  // absent: the executor's sample size
};

struct JsonCreateIndex : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string name;
  std::string field_path;
  // A record whose index type is never set asks for a numeric index.
  JsonIndexType index_type = JsonIndexType::Numeric;
};

struct JsonDropIndex : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string name;
};

struct JsonListIndexes : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
};

}  // namespace velmor::executor::cmd
