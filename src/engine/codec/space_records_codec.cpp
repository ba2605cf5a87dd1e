/*
 * Encodes and decodes three kinds of space catalog row: the index of names, the record of one
 * space and the fixed row of the reserved space. Encoders begin a payload under the row's family
 * and append its fields; decoders open it under the same family, read the fields in the same order
 * and finish the payload before returning. Errors from the payload readers pass through unchanged,
 * while values that break a catalog rule are reported under one data-loss code. Nothing is kept
 * between calls.
 */
#include "engine/codec/space_records_codec.h"

#include <utility>

#include "engine/codec/control_payload.h"
#include "engine/validation/names.h"

namespace velmor::engine {

namespace {

// For stored bytes that break a catalog rule. encode_space_index uses an invalid-argument code
// instead, because there the bad input comes from the caller.
constexpr std::string_view kSpaceCatalogCode = "data_loss.engine.space_catalog";
constexpr std::string_view kSpaceIndexLabel = "space index";
constexpr std::string_view kSpaceRecordLabel = "space record";
constexpr std::string_view kReservedSpaceLabel = "reserved space";

}  // namespace

std::expected<storage::Bytes, EngineError> encode_space_index(const std::vector<std::string>& names) {
  // The count is stored in 16 bits: 65535 names still fit, while 65536 would be cast to a count of
  // 0.
  if (names.size() > kMaxSpaceIndexEntries) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.space_catalog",
                                                  "space catalog contains too many entries"));
  }
  storage::Bytes out = begin_control_payload(kSpaceIndexFamily);
  put_control_u16(out, static_cast<std::uint16_t>(names.size()));
  // Order and duplicates are not checked while writing, but decode_space_index refuses a row whose
  // names are unsorted or repeated.
  for (const auto& name : names) put_control_name(out, name);
  return out;
}

std::expected<std::vector<std::string>, EngineError> decode_space_index(storage::BytesView value) {
  auto reader = open_control_payload(value, kSpaceIndexFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto count = read_control_u16(*reader, kSpaceIndexLabel);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::string> names;
  // The count comes from 16 bits, so a damaged row can reserve room for at most 65535 strings
  // before its names are read.
  names.reserve(*count);
  for (std::uint16_t i = 0; i < *count; ++i) {
    auto name = read_control_name(*reader, kSpaceIndexLabel);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!validate_product_space(*name)) {
      return std::unexpected(
          EngineError::new_error(kSpaceCatalogCode, "space index contains an invalid product space"));
    }
    names.push_back(std::move(*name));
  }
  if (auto end = finish_control_payload(*reader, kSpaceIndexLabel); !end) return std::unexpected(std::move(end.error()));
  // Comparing neighbours is enough to prove the whole list ascending. An empty or one-name index
  // passes without a comparison; "a","a" fails because the test is strict.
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
  // The row is the plain record plus one byte, so the flag must come after the name, where
  // decode_space_record looks for it.
  storage::Bytes out = encode_space_record(name);
  put_control_byte(out, 0x01);
  return out;
}

std::expected<SpaceRecord, EngineError> decode_space_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kSpaceRecordFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  SpaceRecord record;
  auto name = read_control_name(*reader, kSpaceRecordLabel);
  if (!name) return std::unexpected(std::move(name.error()));
  record.name = std::move(*name);
  if (!validate_product_space(record.name)) {
    return std::unexpected(
        EngineError::new_error(kSpaceCatalogCode, "space record contains an invalid product space"));
  }
  // A record may end right after its name, and deleting then keeps its default of false. A stored
  // 0 byte reads the same way, so both forms decode to equal records.
  if (control_payload_has_more(*reader)) {
    auto flag = read_control_byte(*reader, "space record deleting flag");
    if (!flag) return std::unexpected(std::move(flag.error()));
    if (*flag > 1) {
      return std::unexpected(EngineError::new_error(kSpaceCatalogCode, "space record has an invalid deleting flag"));
    }
    record.deleting = *flag == 1;
  }
  if (auto end = finish_control_payload(*reader, kSpaceRecordLabel); !end) return std::unexpected(std::move(end.error()));
  return record;
}

storage::Bytes encode_reserved_space_record() {
  storage::Bytes out = begin_control_payload(kReservedSpaceFamily);
  put_control_name(out, kSystemSpace);
  // This flag is written even though it is 0: the decoder reads it unconditionally, unlike the
  // deleting byte of a space record.
  put_control_byte(out, 0x00);
  return out;
}

std::expected<void, EngineError> decode_reserved_space_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kReservedSpaceFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto name = read_control_name(*reader, kReservedSpaceLabel);
  if (!name) return std::unexpected(std::move(name.error()));
  auto user_managed = read_control_byte(*reader, "reserved space user-managed flag");
  if (!user_managed) return std::unexpected(std::move(user_managed.error()));
  if (auto end = finish_control_payload(*reader, kReservedSpaceLabel); !end) return std::unexpected(std::move(end.error()));
  // Only one value is acceptable, so the name is compared with the constant rather than put
  // through validate_product_space, which refuses its leading underscore.
  if (*name != kSystemSpace || *user_managed != 0) {
    return std::unexpected(EngineError::new_error(kSpaceCatalogCode, "reserved system space facts are invalid"));
  }
  return {};
}

}  // namespace velmor::engine
