/*
 * Converts control-plane row values between bytes and typed fields, with a put function mirroring
 * each read function, so the two sides must change together. Decoding starts at
 * open_control_payload; the read functions then advance the one reader it returns through take, in
 * the order the fields were written, and finish_control_payload refuses leftovers. Encoding starts
 * at begin_control_payload, and the put functions append to its buffer. Decoding problems come
 * back as errors, while an overlong name on the writing side panics.
 */
#include "engine/codec/control_payload.h"

#include <algorithm>

#include "core/panic.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kControlPlaneCode = "data_loss.engine.control_plane";

EngineError truncated_at(std::string_view label) {
  std::string message = "control-plane row is truncated at ";
  message.append(label);
  return EngineError::new_error(kControlPlaneCode, std::move(message));
}

// Folds the bytes in from the most significant end: 0x01 0x02 gives 0x0102, or 258. The view's
// length sets the width, and more than eight bytes would shift the first ones out.
std::uint64_t read_be(storage::BytesView bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace

// A width of zero succeeds even at the end of the fields, which is how an empty name in last place
// reads.
std::expected<storage::BytesView, EngineError> ControlPayloadReader::take(std::size_t width,
                                                                          std::string_view label) {
  // position_ <= size always holds, so the comparison cannot wrap.
  if (width > fields_.size() - position_) return std::unexpected(truncated_at(label));
  auto taken = fields_.subspan(position_, width);
  position_ += width;
  return taken;
}

storage::BytesView ControlPayloadReader::take_rest() {
  auto rest = fields_.subspan(position_);
  position_ = fields_.size();
  return rest;
}

std::expected<ControlPayloadReader, EngineError> open_control_payload(storage::BytesView value,
                                                                      std::string_view family) {
  const std::size_t length = family.size();
  // The size test must come first, as it keeps both value[length] and the later version byte in
  // range. The zero byte tells apart families where one is a prefix of another: a
  // branch-pending-index row opened as branch-pending has '-' at that place and is refused.
  const bool framed = value.size() >= length + 2 &&
                      std::equal(family.begin(), family.end(), value.begin(),
                                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) &&
                      value[length] == 0x00;
  if (!framed) {
    return std::unexpected(
        EngineError::new_error(kControlPlaneCode, "control-plane row has an unknown payload family"));
  }
  // Checked only after the family matches, so a row of another family is never reported as a
  // version problem.
  if (value[length + 1] != kControlPayloadVersion) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.control_payload_version",
                                                  "control-plane row payload version is not supported"));
  }
  return ControlPayloadReader(value.subspan(length + 2));
}

std::expected<std::uint8_t, EngineError> read_control_byte(ControlPayloadReader& reader, std::string_view label) {
  auto bytes = reader.take(1, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return (*bytes)[0];
}

std::expected<std::uint16_t, EngineError> read_control_u16(ControlPayloadReader& reader, std::string_view label) {
  auto bytes = reader.take(2, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return static_cast<std::uint16_t>(read_be(*bytes));
}

std::expected<std::uint64_t, EngineError> read_control_u64(ControlPayloadReader& reader, std::string_view label) {
  auto bytes = reader.take(8, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return read_be(*bytes);
}

std::expected<BranchId, EngineError> read_control_id(ControlPayloadReader& reader, std::string_view label) {
  auto bytes = reader.take(BranchId::kSize, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  BranchId::Bytes raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  return BranchId(raw);
}

// The bytes 00 04 6D 61 69 6E read as "main". If the text is cut short or not UTF-8, the length
// has already been consumed, so the reader cannot be used to try the field again.
std::expected<std::string, EngineError> read_control_name(ControlPayloadReader& reader, std::string_view label) {
  auto length = read_control_u16(reader, label);
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = reader.take(*length, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string name(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(name)) {
    return std::unexpected(
        EngineError::new_error("data_loss.engine.control_name", "control-plane name is not UTF-8"));
  }
  return name;
}

std::expected<std::optional<std::uint64_t>, EngineError> read_control_optional_u64(ControlPayloadReader& reader,
                                                                                   std::string_view label) {
  auto flag = read_control_byte(reader, label);
  if (!flag) return std::unexpected(std::move(flag.error()));
  // No value bytes follow a clear flag, so the next field starts right after it.
  if (*flag == 0) return std::optional<std::uint64_t>{};
  if (*flag != 1) {
    std::string message = "control-plane row has an invalid optional ";
    message.append(label);
    message.append(" flag");
    return std::unexpected(EngineError::new_error(kControlPlaneCode, std::move(message)));
  }
  auto value = read_control_u64(reader, label);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>{*value};
}

// The reads notice only missing bytes, so a decoder that skips this call would accept a row with
// extra ones.
std::expected<void, EngineError> finish_control_payload(const ControlPayloadReader& reader,
                                                        std::string_view payload_label) {
  if (!control_payload_has_more(reader)) return {};
  std::string message(payload_label);
  message.append(" row has trailing bytes");
  return std::unexpected(EngineError::new_error(kControlPlaneCode, std::move(message)));
}

storage::Bytes begin_control_payload(std::string_view family) {
  storage::Bytes out;
  out.reserve(family.size() + 2);
  out.insert(out.end(), family.begin(), family.end());
  out.push_back(0x00);
  out.push_back(kControlPayloadVersion);
  return out;
}

void put_control_byte(storage::Bytes& out, std::uint8_t value) { out.push_back(value); }

void put_control_u16(storage::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_control_u64(storage::Bytes& out, std::uint64_t value) {
  // The shift must be signed: the loop ends when it drops from 0 to -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_control_id(storage::Bytes& out, const BranchId& id) {
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

void put_control_name(storage::Bytes& out, std::string_view name) {
  // Must precede the narrowing cast: a size of 65536 would be written as 0, and a reader would
  // take the name's bytes for the following fields.
  if (name.size() > 0xFFFF) panic("validated control name length");
  put_control_u16(out, static_cast<std::uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// Absent takes one byte and present nine, so a present 0 stays distinct from no value.
void put_control_optional_u64(storage::Bytes& out, std::optional<std::uint64_t> value) {
  if (!value) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x01);
  put_control_u64(out, *value);
}

}  // namespace velmor::engine
