#pragma once
// Member readers shared by the hub records: a JSON string checked by one of
// the identifier rules, the failing rule's text becoming the body's message.

#include <optional>
#include <string>
#include <vector>

#include "hub/protocol/content_hash.h"
#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol {

WireResult<std::string> read_dataset_name(WireDecoder& decoder);
WireResult<std::string> read_hub_branch_name(WireDecoder& decoder);
WireResult<ContentHash> read_content_hash(WireDecoder& decoder);
WireResult<std::string> read_object_path(WireDecoder& decoder);

// An optional member: null gives none, anything else is read by `read`.
template <class T, class Read>
WireResult<void> read_optional(WireDecoder& decoder, std::optional<T>& slot, Read&& read) {
  auto null = decoder.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    slot.reset();
    return {};
  }
  auto value = read(decoder);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Stores a read value into `slot`.
template <class T, class Read>
WireResult<void> read_into(WireDecoder& decoder, T& slot, Read&& read) {
  auto value = read(decoder);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Reads a record of `shape`; `fill(record, field_index)` reads one member.
template <class T, class Fill>
WireResult<T> read_record(WireDecoder& decoder, const RecordShape& shape, Fill&& fill) {
  T record{};
  auto r = decoder.record(shape, [&](std::size_t i) { return fill(record, i); });
  if (!r) return std::unexpected(std::move(r.error()));
  return record;
}

// Reads a list, each element by `read`, appending to `out`.
template <class T, class Read>
WireResult<void> read_list_into(WireDecoder& decoder, std::vector<T>& out, Read&& read) {
  return decoder.list([&]() -> WireResult<void> {
    auto v = read(decoder);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return {};
  });
}

WireResult<std::string> read_text(WireDecoder& decoder);
WireResult<std::uint64_t> read_u64(WireDecoder& decoder);
WireResult<std::uint32_t> read_u32(WireDecoder& decoder);
WireResult<std::uint16_t> read_u16(WireDecoder& decoder);
WireResult<bool> read_bool(WireDecoder& decoder);
WireResult<time::DateTime> read_date_time(WireDecoder& decoder);
WireResult<std::vector<std::string>> read_text_list(WireDecoder& decoder);

}  // namespace velmor::hub::protocol
