// Any bytes as a WAL segment, a record and a commit payload: each decoder
// answers a value or an error, never a crash or a read past the input. A
// record of the current kind that decodes re-encodes to exactly its bytes; a
// segment that decodes holds no more records than its bytes can frame, and
// the sync marks it steps over never claim bytes after themselves.
#include <cstdlib>
#include <cstring>

#include "storage/wal/wal_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::storage;
  const BytesView bytes(data, size);

  auto record = decode_wal_record(bytes);
  if (record) {
    if (record->consumed > size) std::abort();
    if (size > 4 && bytes[4] == kWalRecordKindCommit) {
      WalCommit commit{record->commit_version, record->branch_id, record->commit_timestamp, record->committed_at,
                       std::move(record->rows)};
      Bytes again;
      Bytes payload;
      Bytes row;
      if (!encode_wal_commit_record(commit, again, payload, row)) std::abort();
      if (again.size() != record->consumed || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    }
  }

  (void)decode_wal_commit_payload(bytes);
  (void)decode_wal_sync_mark(bytes);
  if (auto past = find_wal_sync_mark_past(bytes, 0); past && *past == 0) std::abort();

  // The segment under the identity its own header names, so inputs get past
  // the header to the envelopes behind it.
  auto header = decode_wal_segment_header(bytes, std::nullopt);
  const std::uint64_t segment_id = header ? header->segment_id : 1;
  const DatabaseId database_id = header ? header->database_id : DatabaseId{};
  const ObjectName object = ObjectName::from_trusted("wal/0000000000000001");
  auto records = decode_wal_segment(database_id, segment_id, object, bytes, kWalIdentityCodec, WalOperation::Read);
  if (records) {
    if (size < kWalSegmentHeaderLen) std::abort();
    // An envelope is at least a frame and a record of 120 bytes.
    if (records->size() > (size - kWalSegmentHeaderLen) / (kWalEnvelopeFrameLen + 120)) std::abort();
  } else if (const auto* format = records.error().get_if<WalServiceError::Format>()) {
    if (format->offset && *format->offset > size) std::abort();
  }
  return 0;
}
