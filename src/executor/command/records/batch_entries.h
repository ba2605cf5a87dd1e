#pragma once
// The rows of the kv, event and JSON-document batch commands.

#include <string>

#include "core/json/value.h"
#include "executor/command/records/bytes.h"

namespace velmor::executor {

// One pair of kv_batch_put.
struct BatchKvEntry {
  Bytes key;
  Bytes value;
  friend bool operator==(const BatchKvEntry&, const BatchKvEntry&) = default;
};

// One event of event_batch_append; a null payload is the JSON null payload.
struct BatchEventEntry {
  std::string event_type;
  json::Value payload;
  friend bool operator==(const BatchEventEntry&, const BatchEventEntry&) = default;
};

// One write of json_batch_set: `value` stored at `path` inside document `key`.
struct BatchJsonEntry {
  std::string key;
  std::string path;
  json::Value value;
  friend bool operator==(const BatchJsonEntry&, const BatchJsonEntry&) = default;
};

// One read of json_batch_get.
struct BatchJsonGetEntry {
  std::string key;
  std::string path;
  friend bool operator==(const BatchJsonGetEntry&, const BatchJsonGetEntry&) = default;
};

// One deletion of json_batch_delete.
struct BatchJsonDeleteEntry {
  std::string key;
  std::string path;
  friend bool operator==(const BatchJsonDeleteEntry&, const BatchJsonDeleteEntry&) = default;
};

}  // namespace velmor::executor
