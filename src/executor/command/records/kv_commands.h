/*
 * Gives each kv command a plain argument record built on CommandBody, with no behaviour of its
 * own. Branch and space stay texts while keys and values are Bytes, so the two kinds must not be
 * mixed when a record is filled. Only the get, list and count records carry the pair of time
 * fields, and both can be set at once because nothing is checked here.
 */
#pragma once
// Records of the kv commands. Keys, values, prefixes, cursors and start keys
// are byte strings. An absent branch or space means the session's default;
// as_of is a commit version, as_of_time a wall-clock instant in microseconds
// (the executor refuses both together).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/command.h"
#include "executor/command/records/batch_entries.h"
#include "executor/command/records/bytes.h"

namespace velmor::executor::cmd {

struct KvPut : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  Bytes key;
  Bytes value;
};

struct KvGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  // Required, unlike the optional prefix, cursor and start fields: an empty key cannot be told
  // from one never filled in.
  Bytes key;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct KvDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  Bytes key;
};

struct KvExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  Bytes key;
};

struct KvHistory : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  Bytes key;
};

struct KvList : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  // An absent prefix and a present but empty one are different states of the record, and they also
  // compare as different.
  std::optional<Bytes> prefix;
  std::optional<Bytes> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct KvScan : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  // Stands in for the prefix and cursor of KvList; a scan record has no way to name an earlier
  // version.
  std::optional<Bytes> start;
  std::optional<std::uint64_t> limit;
};

struct KvCount : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<Bytes> prefix;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct KvSample : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<Bytes> prefix;
  std::optional<std::uint64_t> count;
};

struct KvBatchPut : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<BatchKvEntry> entries;
};

// Has no time fields, so a read of the past has to go through KvGet, one key at a time.
struct KvBatchGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<Bytes> keys;
};

struct KvBatchDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<Bytes> keys;
};

struct KvBatchExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::vector<Bytes> keys;
};

}  // namespace velmor::executor::cmd
