#pragma once
// The database-level rows that state the layout a database was written with
// (frame in control_payload.h). Each is written once at creation and checked
// at every open; a database whose rows differ from what this build writes is
// refused with a failed-precondition code.
//   storage-space registry "velmor.engine.registry"       u16 1, bytes 30 31 32 34 (30 bytes)
//   database identity      "velmor.engine.identity"       u16 layout version     (26 bytes)
//   migration registry     "velmor.engine.migrations"     u16 1                  (28 bytes)
//   capability registry    "velmor.engine.capabilities"   u16 1, "kv"            (32 bytes)
//   local instance         "velmor.engine.local-instance" u16 layout version     (32 bytes)

#include <cstdint>
#include <expected>

#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::uint16_t kLayoutVersion = 1;

storage::Bytes encode_storage_space_registry();
std::expected<void, EngineError> decode_storage_space_registry(storage::BytesView value);

storage::Bytes encode_database_identity(std::uint16_t layout_version);
// The layout version, always 1 on success.
std::expected<std::uint16_t, EngineError> decode_database_identity(storage::BytesView value);

storage::Bytes encode_migration_registry();
std::expected<void, EngineError> decode_migration_registry(storage::BytesView value);

storage::Bytes encode_capability_registry();
std::expected<void, EngineError> decode_capability_registry(storage::BytesView value);

storage::Bytes encode_local_instance_identity(std::uint16_t layout_version);
std::expected<std::uint16_t, EngineError> decode_local_instance_identity(storage::BytesView value);

}  // namespace velmor::engine
