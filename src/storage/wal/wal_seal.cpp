/*
 * Keeps a small seal object beside each WAL segment, saying whether the segment is still open or
 * was finished at a known size. The object is a placeholder naming the segment, optionally
 * followed by one entry with the final size. The entry arrives either by an append to a published
 * placeholder or by a publish that replaces the whole object with both parts. Loading reads the
 * object back and treats a damaged placeholder as an error, but a damaged entry as an open
 * segment.
 */
#include "storage/wal/wal_seal.h"

#include <cstring>

#include "storage/format/object_size_bounds.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/base/byte_io.h"
#include "storage/wal/wal_service.h"
#include "storage/wal/wal_watermark.h"

namespace velmor::storage {

// Ties the size bound to the layout: a change to either length stops the build until the bound
// follows.
static_assert(kLargestWalSealBytes == kWalSealPlaceholderLen + kWalSealEntryLen);

namespace {

constexpr std::uint8_t kPlaceholderMagic[4] = {'V', 'M', 'W', 'S'};
constexpr std::uint8_t kEntryMagic[4] = {'S', 'E', 'A', 'L'};

std::expected<ObjectName, WalServiceError> seal_object(std::uint64_t segment_id) {
  auto name = meta_wal_segment_object_name(segment_id);
  if (!name) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(name.error())}));
  return std::move(*name);
}

// The checksum runs over the first 16 bytes of the placeholder and then the entry head, so an
// entry copied behind another segment's placeholder does not check out. Callers may pass the whole
// seal object as the placeholder, since the rest is ignored, but it must hold at least 16 bytes.
std::uint32_t entry_crc(BytesView placeholder, BytesView entry_head) {
  Bytes covered(placeholder.begin(), placeholder.begin() + 16);
  covered.insert(covered.end(), entry_head.begin(), entry_head.end());
  return crc32_of(covered);
}

// Replaces any earlier seal, so a repeated call is harmless. Failures carry CreateSegment even
// when the bytes seal an existing segment.
std::expected<void, WalServiceError> publish_seal_bytes(ObjectBackend& backend, std::uint64_t segment_id,
                                                        const Bytes& bytes) {
  auto object = seal_object(segment_id);
  if (!object) return std::unexpected(object.error());
  auto published = publish_object_durably(backend, *object, bytes, PublishMode::Replace);
  if (!published) {
    return std::unexpected(WalServiceError(WalServiceError::Publish{WalOperation::CreateSegment, std::move(published.error())}));
  }
  return check_wal_publish_metadata(WalOperation::CreateSegment, *object, bytes.size(), *published);
}

}  // namespace

Bytes encode_wal_seal_placeholder(std::uint64_t segment_id) {
  return encode_wal_tagged_value(kPlaceholderMagic, segment_id);
}

Bytes encode_wal_seal_entry(std::uint64_t segment_id, std::uint64_t final_size) {
  const Bytes placeholder = encode_wal_seal_placeholder(segment_id);
  Bytes out;
  out.reserve(kWalSealEntryLen);
  put_bytes(out, BytesView(kEntryMagic, 4));
  put_u64_le(out, final_size);
  // At this point out holds just the magic and the size, 4 + 8 = 12 bytes, the same head
  // decode_wal_seal checks.
  put_u32_le(out, entry_crc(placeholder, out));
  return out;
}

std::expected<WalSealState, StorageFormatError> decode_wal_seal(std::uint64_t segment_id, BytesView bytes) {
  auto placeholder = decode_wal_tagged_value(bytes, kPlaceholderMagic, "wal_seal");
  if (!placeholder) return std::unexpected(placeholder.error());
  // A valid placeholder for another segment is a format error, not an open seal.
  if (*placeholder != segment_id) return std::unexpected(StorageFormatError::InvalidValue{"segment_id"});
  // A seal entry that is missing, cut short or not checking out is one the
  // machine did not finish writing: the segment is still open.
  if (bytes.size() != kWalSealPlaceholderLen + kWalSealEntryLen) return WalSealState{WalSealKind::Open, 0};
  // The exact size check above keeps the fixed offsets below in bounds: magic at 0, size at 4,
  // checksum at 12.
  const BytesView entry = bytes.subspan(kWalSealPlaceholderLen);
  if (std::memcmp(entry.data(), kEntryMagic, 4) != 0) return WalSealState{WalSealKind::Open, 0};
  if (entry_crc(bytes, entry.subspan(0, 12)) != get_u32_le(entry.data() + 12)) return WalSealState{WalSealKind::Open, 0};
  return WalSealState{WalSealKind::Sealed, get_u64_le(entry.data() + 4)};
}

std::expected<WalSealState, WalServiceError> load_wal_seal(const ObjectBackend& backend, std::uint64_t segment_id) {
  auto object = seal_object(segment_id);
  if (!object) return std::unexpected(object.error());
  auto bytes = backend.read_object(*object);
  if (!bytes) {
    // No seal object is a normal answer, given as the default state; other read failures are
    // errors.
    if (bytes.error().kind() == BackendErrorKind::NotFound) return WalSealState{};
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, *object, std::move(bytes.error())}));
  }
  auto decoded = decode_wal_seal(segment_id, *bytes);
  if (!decoded) return std::unexpected(WalServiceError(WalServiceError::Format{WalOperation::Read, *object, decoded.error()}));
  return *decoded;
}

// On a sealed segment this drops the entry, and the segment reads as open again.
std::expected<void, WalServiceError> publish_wal_seal_placeholder(ObjectBackend& backend, std::uint64_t segment_id) {
  return publish_seal_bytes(backend, segment_id, encode_wal_seal_placeholder(segment_id));
}

std::expected<void, WalServiceError> publish_wal_seal(ObjectBackend& backend, std::uint64_t segment_id,
                                                      std::uint64_t final_size) {
  Bytes bytes = encode_wal_seal_placeholder(segment_id);
  const Bytes entry = encode_wal_seal_entry(segment_id, final_size);
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  return publish_seal_bytes(backend, segment_id, bytes);
}

// Needs the bare placeholder already in place. A second append leaves the object one entry too
// long, which the size check reports and decode_wal_seal reads as open.
std::expected<void, WalServiceError> append_wal_seal(ObjectBackend& backend, std::uint64_t segment_id,
                                                     std::uint64_t final_size) {
  auto object = seal_object(segment_id);
  if (!object) return std::unexpected(object.error());
  auto appended = backend.append_object(*object, encode_wal_seal_entry(segment_id, final_size));
  if (!appended) {
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Append, *object, std::move(appended.error())}));
  }
  const std::uint64_t expected = kWalSealPlaceholderLen + kWalSealEntryLen;
  if (appended->size_bytes != expected) {
    return std::unexpected(WalServiceError(WalServiceError::UnexpectedObjectSize{*object, expected, appended->size_bytes}));
  }
  return {};
}

}  // namespace velmor::storage
