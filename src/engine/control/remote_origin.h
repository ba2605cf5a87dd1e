#pragma once
// The provenance record of a database cloned from the hub: where it came
// from and the head of every branch of the imported manifest. Stored as the
// compact JSON text of the record (no version byte; "record_version" is a
// member) under the control row 0x01 "provenance:remote-origin".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::uint32_t kRemoteOriginRecordVersion = 1;

struct RemoteOriginFrontierEntry {
  std::string branch;
  std::string base;
  std::optional<std::uint64_t> local_version;

  friend bool operator==(const RemoteOriginFrontierEntry&, const RemoteOriginFrontierEntry&) = default;
};

struct RemoteOrigin {
  std::uint32_t record_version = kRemoteOriginRecordVersion;
  std::string remote_url;
  std::string dataset;
  std::string branch;
  std::string manifest_hash;
  std::uint64_t fetched_at_micros = 0;
  std::vector<RemoteOriginFrontierEntry> base_frontier;

  friend bool operator==(const RemoteOrigin&, const RemoteOrigin&) = default;
};

// Members in field order; an absent local_version is left out.
storage::Bytes encode_remote_origin(const RemoteOrigin& origin);
// "data_loss.engine.control_plane": "remote origin record failed to decode:
// <reader message>" or "remote origin record version is not supported".
std::expected<RemoteOrigin, EngineError> decode_remote_origin(storage::BytesView value);

}  // namespace velmor::engine
