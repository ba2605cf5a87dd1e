/*
 * Encodes, publishes and loads the watermark that lets recovery notice lost segments.
 * write_wal_watermark takes the highest version from the service's statistics and hands it to
 * publish_wal_watermark_value, which replaces the stored object under the cell's lock.
 * load_wal_watermark reads it back at open through the decoder that mirrors the encoder.
 */
#include "storage/wal/wal_watermark.h"

#include <cstring>

#include "storage/format/object_size_bounds.h"
#include "core/log.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/base/byte_io.h"

namespace velmor::storage {

// The size bound declared elsewhere must match the encoded length, so changing the layout without
// it fails to compile.
static_assert(kLargestWalWatermarkBytes == kWalWatermarkLen);

namespace {

constexpr std::uint8_t kWatermarkMagic[4] = {'V', 'M', 'W', 'W'};
constexpr std::string_view kWalLogTarget = "velmor_storage::service::wal";

}  // namespace

Bytes encode_wal_tagged_value(const std::uint8_t (&magic)[4], std::uint64_t value) {
  Bytes out;
  out.reserve(kWalWatermarkLen);
  put_bytes(out, BytesView(magic, 4));
  put_u32_le(out, 1);
  // Magic, version and value fill 4 + 4 + 8 = 16 bytes; the CRC appended next brings the total to
  // 20.
  put_u64_le(out, value);
  append_crc32(out);
  return out;
}

std::expected<std::uint64_t, StorageFormatError> decode_wal_tagged_value(BytesView bytes,
                                                                         const std::uint8_t (&magic)[4],
                                                                         StaticText format) {
  using Err = StorageFormatError;
  // Longer input is accepted and the bytes after the first 20 are ignored; a caller that needs an
  // exact length checks it first.
  if (bytes.size() < kWalWatermarkLen) return std::unexpected(Err::InsufficientBytes{format, kWalWatermarkLen, bytes.size()});
  if (std::memcmp(bytes.data(), magic, 4) != 0) return std::unexpected(Err::InvalidMagic{format});
  const std::uint32_t version = get_u32_le(bytes.data() + 4);
  // Tested before the CRC, so an object of a later version is reported as such and not as a
  // checksum mismatch.
  if (version != 1) return std::unexpected(Err::FutureFormat{format, version, 1});
  const std::uint32_t crc = crc32_of(bytes.subspan(0, 16));
  const std::uint32_t stored = get_u32_le(bytes.data() + 16);
  if (crc != stored) return std::unexpected(Err::ChecksumMismatch{format, stored, crc});
  return get_u64_le(bytes.data() + 8);
}

Bytes encode_wal_watermark(std::uint64_t watermark) { return encode_wal_tagged_value(kWatermarkMagic, watermark); }

std::expected<std::uint64_t, StorageFormatError> decode_wal_watermark(BytesView bytes) {
  using Err = StorageFormatError;
  if (bytes.size() != kWalWatermarkLen) return std::unexpected(Err::InsufficientBytes{"wal_watermark", kWalWatermarkLen, bytes.size()});
  auto watermark = decode_wal_tagged_value(bytes, kWatermarkMagic, "wal_watermark");
  if (!watermark) return watermark;
  // write_wal_watermark never publishes 0, so a stored 0 is refused even when its CRC matches.
  if (*watermark == 0) return std::unexpected(Err::InvalidValue{"highest_commit_version"});
  return *watermark;
}

std::expected<void, WalServiceError> write_wal_watermark(WalService& service) {
  const std::uint64_t highest = service.stats.max_commit_version;
  if (service.stats.commit_count == 0 || highest == 0) return {};
  // Spares the lock and the publication when this service has already written as much.
  if (service.last_watermark && *service.last_watermark >= highest) return {};
  if (auto ok = publish_wal_watermark_value(*service.backend, *service.watermark_cell, highest); !ok) return ok;
  // Set only after success, so a failed publication is tried again on the next call.
  service.last_watermark = highest;
  return {};
}

std::expected<void, WalServiceError> publish_wal_watermark_value(ObjectBackend& backend, WalWatermarkCell& cell,
                                                                 std::uint64_t watermark) {
  // Held across the comparison and the publication. Otherwise a slow caller with 10 could replace
  // the object after another had written 12; under the lock it finds 12 in the cell and returns
  // success without writing.
  std::lock_guard lock(cell.mutex);
  if (cell.value && *cell.value >= watermark) return {};
  const ObjectName object = wal_watermark_object_name();
  const Bytes bytes = encode_wal_watermark(watermark);
  auto published = publish_object_durably(backend, object, bytes, PublishMode::Replace);
  if (!published) {
    return std::unexpected(WalServiceError(WalServiceError::Publish{WalOperation::Sync, std::move(published.error())}));
  }
  if (auto ok = check_wal_publish_metadata(WalOperation::Sync, object, kWalWatermarkLen, *published); !ok) return ok;
  // Updated last: if publishing or the metadata check fails, the cell keeps its old value and a
  // retry with the same watermark is not skipped.
  cell.value = watermark;
  return {};
}

std::expected<std::optional<std::uint64_t>, WalServiceError> load_wal_watermark(const ObjectBackend& backend) {
  const ObjectName object = wal_watermark_object_name();
  auto bytes = backend.read_object(object);
  if (!bytes) {
    // A log that has not yet published a watermark has no such object, so absence is a normal
    // answer.
    if (bytes.error().kind() == BackendErrorKind::NotFound) return std::nullopt;
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Open, object, std::move(bytes.error())}));
  }
  auto decoded = decode_wal_watermark(*bytes);
  if (!decoded) {
    const std::string source = decoded.error().message();
    log_event(LogLevel::Warn, kWalLogTarget,
              "WAL segment-loss watermark is unreadable; deletion detection degraded to non-detection for this open",
              {{"object", object.view()}, {"source", source}});
    return std::nullopt;
  }
  return *decoded;
}

}  // namespace velmor::storage
