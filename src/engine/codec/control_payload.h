#pragma once
// The frame shared by every control-plane row value:
//
//   family id (ASCII "velmor.engine.<name>") | 0x00 | version 0x01 | fields
//
// Fields follow in the family's fixed order with no padding; integers are
// big-endian. A name is a u16 byte length followed by UTF-8 bytes; an
// optional u64 is a flag byte (0 absent, 1 present) optionally followed by the
// u64. There is no length or checksum in the frame: the value ends where the
// row value ends, and readers consume fields forward, failing at the first
// problem with a message that names the field's label.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/branch_id.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::uint8_t kControlPayloadVersion = 0x01;

// Family ids.
inline constexpr std::string_view kBranchRecordFamily = "velmor.engine.branch-record";
inline constexpr std::string_view kBranchIndexFamily = "velmor.engine.branch-index";
inline constexpr std::string_view kPendingBranchIndexFamily = "velmor.engine.branch-pending-index";
inline constexpr std::string_view kDefaultBranchFamily = "velmor.engine.branch-default";
inline constexpr std::string_view kPendingBranchRecordFamily = "velmor.engine.branch-pending";
inline constexpr std::string_view kSpaceIndexFamily = "velmor.engine.space-index";
inline constexpr std::string_view kSpaceRecordFamily = "velmor.engine.space-record";
inline constexpr std::string_view kReservedSpaceFamily = "velmor.engine.reserved-space";
inline constexpr std::string_view kStorageRegistryFamily = "velmor.engine.registry";
inline constexpr std::string_view kIdentityFamily = "velmor.engine.identity";
inline constexpr std::string_view kMigrationsFamily = "velmor.engine.migrations";
inline constexpr std::string_view kCapabilitiesFamily = "velmor.engine.capabilities";
inline constexpr std::string_view kLocalInstanceFamily = "velmor.engine.local-instance";

// The forward-only cursor over the fields of one payload (the bytes after
// the version byte). It views the row value, which must outlive it.
class ControlPayloadReader {
 public:
  explicit ControlPayloadReader(storage::BytesView fields) : fields_(fields) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return fields_.size() - position_; }
  bool has_more() const { return position_ < fields_.size(); }

  // Takes `width` bytes, or fails as truncated at `label` consuming nothing.
  std::expected<storage::BytesView, EngineError> take(std::size_t width, std::string_view label);
  // The bytes not yet consumed; consumes them.
  storage::BytesView take_rest();

 private:
  storage::BytesView fields_;
  std::size_t position_ = 0;
};

// Checks the frame and positions a reader at the first field. A value too
// short for the frame, another family, or a missing 0x00 is data loss; a
// version byte other than 0x01 is a failed precondition.
std::expected<ControlPayloadReader, EngineError> open_control_payload(storage::BytesView value,
                                                                      std::string_view family);

std::expected<std::uint8_t, EngineError> read_control_byte(ControlPayloadReader& reader, std::string_view label);
std::expected<std::uint16_t, EngineError> read_control_u16(ControlPayloadReader& reader, std::string_view label);
std::expected<std::uint64_t, EngineError> read_control_u64(ControlPayloadReader& reader, std::string_view label);
std::expected<BranchId, EngineError> read_control_id(ControlPayloadReader& reader, std::string_view label);
// An owned copy; the bytes must be UTF-8. The empty name is valid here.
std::expected<std::string, EngineError> read_control_name(ControlPayloadReader& reader, std::string_view label);
std::expected<std::optional<std::uint64_t>, EngineError> read_control_optional_u64(ControlPayloadReader& reader,
                                                                                   std::string_view label);
// Fails with "<payload label> row has trailing bytes" when bytes remain.
std::expected<void, EngineError> finish_control_payload(const ControlPayloadReader& reader,
                                                        std::string_view payload_label);
inline bool control_payload_has_more(const ControlPayloadReader& reader) { return reader.has_more(); }

// Writing. Names reach writers already validated (branch names are at most
// 255 bytes, space names 65535); a longer name is a defect and panics.
storage::Bytes begin_control_payload(std::string_view family);
void put_control_byte(storage::Bytes& out, std::uint8_t value);
void put_control_u16(storage::Bytes& out, std::uint16_t value);
void put_control_u64(storage::Bytes& out, std::uint64_t value);
void put_control_id(storage::Bytes& out, const BranchId& id);
void put_control_name(storage::Bytes& out, std::string_view name);
void put_control_optional_u64(storage::Bytes& out, std::optional<std::uint64_t> value);

}  // namespace velmor::engine
