#include "engine/codec/space_records_codec.h"

#include <utility>

#include "engine/control/control_payload.h"
#include "engine/control/engine_try.h"
#include "engine/validation/names.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kSpaceCatalogCode = "data_loss.engine.space_catalog";
constexpr std::string_view kSpaceIndexLabel = "space index";
constexpr std::string_view kSpaceRecordLabel = "space record";
constexpr std::string_view kReservedSpaceLabel = "reserved space";

}  // namespace

std::expected<storage::Bytes, EngineError> encode_space_index(const std::vector<std::string>& names) {
  if (names.size() > kMaxSpaceIndexEntries) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.space_catalog",
                                                  "space catalog contains too many entries"));
  }
  storage::Bytes out = begin_control_payload(kSpaceIndexFamily);
  put_control_u16(out, static_cast<std::uint16_t>(names.size()));
  for (const auto& name : names) put_control_name(out, name);
  return out;
}

std::expected<std::vector<std::string>, EngineError> decode_space_index(storage::BytesView value) {
  auto reader = open_control_payload(value, kSpaceIndexFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::uint16_t count = 0;
  VELMOR_ENGINE_TRY_ASSIGN(count, read_control_u16(*reader, kSpaceIndexLabel));
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::string name;
    VELMOR_ENGINE_TRY_ASSIGN(name, read_control_name(*reader, kSpaceIndexLabel));
    if (!validate_product_space(name)) {
      return std::unexpected(
          EngineError::new_error(kSpaceCatalogCode, "space index contains an invalid product space"));
    }
    names.push_back(std::move(name));
  }
  VELMOR_ENGINE_TRY(finish_control_payload(*reader, kSpaceIndexLabel));
  for (std::size_t i = 1; i < names.size(); ++i) {
    // std::string compares bytes as unsigned, a proper prefix first.
    if (!(names[i - 1] < names[i])) {
      return std::unexpected(
          EngineError::new_error(kSpaceCatalogCode, "space index entries must be sorted and unique"));
    }
  }
  return names;
}

storage::Bytes encode_space_record(std::string_view name) {
  storage::Bytes out = begin_control_payload(kSpaceRecordFamily);
  put_control_name(out, name);
  return out;
}

storage::Bytes encode_deleting_space_record(std::string_view name) {
  storage::Bytes out = encode_space_record(name);
  put_control_byte(out, 0x01);
  return out;
}

std::expected<SpaceRecord, EngineError> decode_space_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kSpaceRecordFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  SpaceRecord record;
  VELMOR_ENGINE_TRY_ASSIGN(record.name, read_control_name(*reader, kSpaceRecordLabel));
  if (!validate_product_space(record.name)) {
    return std::unexpected(
        EngineError::new_error(kSpaceCatalogCode, "space record contains an invalid product space"));
  }
  if (reader->has_more()) {
    std::uint8_t flag = 0;
    VELMOR_ENGINE_TRY_ASSIGN(flag, read_control_byte(*reader, "space record deleting flag"));
    if (flag > 1) {
      return std::unexpected(EngineError::new_error(kSpaceCatalogCode, "space record has an invalid deleting flag"));
    }
    record.deleting = flag == 1;
  }
  VELMOR_ENGINE_TRY(finish_control_payload(*reader, kSpaceRecordLabel));
  return record;
}

storage::Bytes encode_reserved_space_record() {
  storage::Bytes out = begin_control_payload(kReservedSpaceFamily);
  put_control_name(out, kSystemSpace);
  put_control_byte(out, 0x00);
  return out;
}

std::expected<void, EngineError> decode_reserved_space_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kReservedSpaceFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::string name;
  VELMOR_ENGINE_TRY_ASSIGN(name, read_control_name(*reader, kReservedSpaceLabel));
  std::uint8_t user_managed = 0;
  VELMOR_ENGINE_TRY_ASSIGN(user_managed, read_control_byte(*reader, "reserved space user-managed flag"));
  VELMOR_ENGINE_TRY(finish_control_payload(*reader, kReservedSpaceLabel));
  if (name != kSystemSpace || user_managed != 0) {
    return std::unexpected(EngineError::new_error(kSpaceCatalogCode, "reserved system space facts are invalid"));
  }
  return {};
}

}  // namespace velmor::engine
