// Writes the seed corpus of each fuzz target: small, valid objects of every
// format the targets decode, made by the encoders themselves, so mutations
// start from inputs that pass the outer checks (magic, version, CRC-32) and
// reach the decoding behind them. Usage: make_fuzz_corpus <corpus root>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/names/object_name.h"
#include "storage/format/quarantine_inventory_codec.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/snapshot_rows.h"
#include "storage/format/storage_row_codec.h"
#include "storage/format/table_frame.h"
#include "storage/format/table_manifest.h"
#include "storage/format/timeline_segment.h"
#include "storage/table/table_builder.h"
#include "storage/wal/wal_format.h"

namespace {

using namespace velmor::storage;
using velmor::BranchId;
namespace fs = std::filesystem;

// Exits with status 1 at the first failure; seeds written before it stay on disk, so a failed run
// can leave a partial corpus.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "make_fuzz_corpus: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value so the payload can be moved out. `fail` does not return, so the
// dereference is reached only when there is a value; `what` names the step in the message.
template <typename T>
T need(std::expected<T, StorageFormatError> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}
  // Each target gets its own directory under the root, created on demand. Truncation means a
  // repeated target and name replaces the earlier seed, so names must be unique within a target.
  void add(const std::string& target, const std::string& name, BytesView bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so it is caught here too.
    if (!out) fail("cannot write " + (dir / name).string());
  }

 private:
  fs::path root_;
};

// The remaining bytes stay zero, so equal tags give equal ids and different tags differ in the
// first byte. The 1 in byte 15 keeps the id from being all zero even for tag 0.
BranchId branch(std::uint8_t tag) {
  BranchId::Bytes b{};
  b[0] = tag;
  b[15] = 1;
  return BranchId(b);
}

// Every row sits under branch 7, and its timestamp is a fixed base plus the version: version 3
// gives 1700000000000003. No clock is read, so the rows are the same on every run.
StorageRow row(std::string_view user_key, std::uint64_t version, std::string_view value, bool tombstone = false,
               std::uint64_t expiry = 0) {
  StorageRow r;
  r.key = *new_physical_key(branch(7), "default", 0x20, BytesView(reinterpret_cast<const std::uint8_t*>(user_key.data()),
                                                                   user_key.size()));
  r.commit_version = version;
  r.timestamp = 1'700'000'000'000'000 + version;
  r.expiry = expiry;
  r.is_tombstone = tombstone;
  // A tombstone ignores the `value` argument and keeps an empty value.
  if (!tombstone) r.value.assign(value.begin(), value.end());
  return r;
}

// Keys are listed in ascending byte order, while the versions run 3, 5, 4, 7. Between them the
// rows cover a plain value, a tombstone, a one-byte value and a longer value with an expiry. Other
// seeds repeat the version bounds 3 and 7, so keep them in step when editing.
std::vector<StorageRow> rows() {
  return {row("alpha", 3, "first value"), row("beta", 5, "", true), row("delta", 4, "x"),
          row("gamma", 7, std::string(40, 'g'), false, 1'800'000'000'000'000)};
}

// The block frames of a table object (header and footer are 64 bytes each),
// and the payload of each.
void add_blocks(Corpus& corpus, const std::string& prefix, const Bytes& object) {
  std::size_t at = kTableHeaderSize;
  int n = 0;
  // Stops once not even an empty frame would fit before the footer. The subtraction is unsigned,
  // so the object must be at least as long as the footer.
  while (at + kFrameOverhead <= object.size() - kTableFooterSize) {
    // Little-endian length in bytes 4 to 7 of the frame: 00 01 00 00 reads as 256. The top byte is
    // widened before its shift because a plain byte promotes to int, where a shift by 24 can reach
    // the sign bit.
    const std::uint32_t encoded = static_cast<std::uint32_t>(object[at + 4]) | object[at + 5] << 8 |
                                  object[at + 6] << 16 | static_cast<std::uint32_t>(object[at + 7]) << 24;
    const BytesView frame = BytesView(object).subspan(at, kFrameOverhead + encoded);
    // The stored kind byte is one above the enumerator's value, so byte 1 selects the kind
    // numbered 0.
    const auto kind = static_cast<BlockKind>(object[at] - 1);
    corpus.add("fuzz_table_blocks", prefix + "-frame-" + std::to_string(n), frame);
    const DecodedFrame decoded = need(decode_block_frame(frame, kind), "block frame");
    corpus.add("fuzz_table_blocks", prefix + "-payload-" + std::to_string(n), decoded.payload());
    at += frame.size();
    ++n;
  }
}

// One build feeds two targets: the whole object goes to fuzz_table_object, its frames and payloads
// to fuzz_table_blocks under the shape's name as prefix.
void table_objects(Corpus& corpus) {
  struct Shape {
    const char* name;
    TableBuilderOptions options;
  };
  const Shape shapes[] = {
      {"plain", TableBuilderOptions{16384, 256, 10, false}},
      {"zstd", TableBuilderOptions{16384, 256, 10, true}},
      {"two-blocks-no-filter", TableBuilderOptions{16384, 2, std::nullopt, false}},
  };
  for (const Shape& shape : shapes) {
    auto built = build_table_artifact_from_rows(shape.options, std::string("t-") + shape.name, rows());
    if (!built) fail("table: " + built.error().message());
    corpus.add("fuzz_table_object", shape.name, built->bytes);
    add_blocks(corpus, shape.name, built->bytes);
  }
}

void storage_rows(Corpus& corpus) {
  int n = 0;
  for (const StorageRow& r : rows()) {
    corpus.add("fuzz_storage_row", "row-" + std::to_string(n++), need(encode_storage_row_owned(r), "row"));
  }
}

// The manifest and inventory entries are filled in by hand and describe no table written here;
// they only have to be accepted by the checked constructors and encoders.
void object_codecs(Corpus& corpus) {
  const std::string target = "fuzz_object_codecs";

  TableManifestEntry entry;
  entry.table_identity = "t1";
  entry.table_object = "tables/" + branch(7).to_string() + "/l0000/t1";
  entry.byte_count = 512;
  entry.row_count = 4;
  entry.data_block_count = 1;
  // The lowest and highest versions in `rows()`.
  entry.commit_first = 3;
  entry.commit_last = 7;
  entry.timestamp_range = std::make_pair(10, 70);
  entry.physical_first = {'a'};
  entry.physical_last = {'g'};
  // Parentheses make nine copies of the byte; braces would make a two-element list.
  entry.internal_first = Bytes(9, 'a');
  entry.internal_last = Bytes(9, 'g');
  TableManifestInheritedLayer layer{0, branch(3), std::nullopt, 2, InheritedLayerStatus::Materializing, {}};
  auto manifest = need(new_table_manifest_checked(branch(7), 4, 9, {TableManifestLevel{0, {entry}}}, {layer},
                                                  {need(retained_history_extension(5, 9), "extension")}, false),
                       "table manifest");
  corpus.add(target, "table-manifest", need(encode_table_manifest(manifest), "table manifest"));

  // The middle entry leaves its optional value empty, so the encoded segment holds both forms.
  const std::vector<TimelineSegmentEntry> timeline{{3, 30, 31}, {4, 40, std::nullopt}, {7, 70, 75}};
  const Bytes segment = need(encode_timeline_segment(timeline), "timeline segment");
  corpus.add(target, "timeline-segment", segment);
  // Decoded again only to obtain the segment's CRC, which the snapshot's timeline section below
  // refers to.
  const DecodedTimelineSegment decoded = need(decode_timeline_segment_bytes(segment), "timeline segment");

  SnapshotContainer snapshot;
  snapshot.snapshot_id = 2;
  snapshot.snapshot_watermark = 7;
  snapshot.snapshot_header_value = 7;
  snapshot.database_id[0] = 1;
  snapshot.codec_id = "velmor.snapshot.v1";
  const EncodedSnapshotRows encoded_rows = need(encode_snapshot_rows(rows()), "snapshot rows");
  snapshot.sections.push_back(SnapshotSection{encoded_rows.kind, encoded_rows.payload});
  snapshot.sections.push_back(need(encode_flushed_branches_section({branch(7)}), "flushed branches"));
  snapshot.sections.push_back(need(
      encode_timeline_segments_section({{branch(7), {StoredTimelineSegmentRef{2, 0, 3, 3, 7, decoded.segment_crc}}}}),
      "timeline segments section"));
  corpus.add(target, "snapshot", need(encode_snapshot_container(snapshot), "snapshot"));

  DatabaseId database{};
  database[0] = 1;
  auto inventory = need(new_sorted_quarantine_inventory(
                            database, branch(7), std::string("velmor.quarantine.v1"),
                            {QuarantineInventoryEntry{"a1", ObjectName::from_trusted("tables/x/l0000/a"), 10, 20},
                             QuarantineInventoryEntry{"b1", ObjectName::from_trusted("tables/x/l0000/b"), 30, 40}}),
                        "quarantine inventory");
  corpus.add(target, "quarantine-inventory", need(encode_quarantine_inventory(inventory), "quarantine inventory"));
}

// Segments as the writer leaves them (records, sync marks, a torn last
// envelope), and a record and a payload on their own.
void wal_segments(Corpus& corpus) {
  const std::string target = "fuzz_wal_segment";
  DatabaseId database{};
  database[0] = 9;
  const std::vector<StorageRow> all = rows();
  Bytes segment = encode_wal_segment_header(1, database);
  corpus.add(target, "empty-segment", segment);
  // Reused by every iteration, so the first record and payload must be saved before the next
  // commit is encoded.
  WalEncodeBuffers buffers;
  for (std::size_t i = 0; i < all.size(); ++i) {
    StorageRow r = all[i];
    // Replaces the versions from `rows()`, which do not ascend, with 10, 11, 12 and 13 in append
    // order. The commit below takes its version and timestamp from the same row, so the two agree.
    r.commit_version = 10 + i;
    r.timestamp = 1'700'000'000'000'000 + i;
    WalCommit commit{r.commit_version, branch(7), r.timestamp,
                     i % 2 == 0 ? std::optional<std::uint64_t>(5) : std::nullopt, {r}};
    // The record's rows carry its branch (their key's branch).
    commit.rows[0].key.branch_id = commit.branch_id;
    if (!encode_wal_commit_record(commit, buffers.record, buffers.payload, buffers.row)) fail("wal record");
    if (i == 0) {
      corpus.add(target, "record", buffers.record);
      corpus.add(target, "payload", buffers.payload);
    }
    if (!encode_wal_record_envelope(buffers.record, buffers.envelope)) fail("wal envelope");
    // A mark goes before every envelope but the first and is given the segment's length so far.
    // Four rows give header, envelope, then three pairs of mark and envelope, so the segment ends
    // in an envelope.
    if (i > 0) append_wal_sync_mark(segment.size(), segment);
    segment.insert(segment.end(), buffers.envelope.begin(), buffers.envelope.end());
  }
  corpus.add(target, "segment-with-marks", segment);
  // Since no mark follows the last envelope, dropping seven bytes cuts into that envelope and
  // leaves the earlier ones whole.
  Bytes torn(segment.begin(), segment.end() - 7);
  corpus.add(target, "segment-torn", torn);
}

}  // namespace

// The four steps share only the corpus root, so their order does not matter.
int main(int argc, char** argv) {
  if (argc != 2) fail("usage: make_fuzz_corpus <corpus root>");
  Corpus corpus{fs::path(argv[1])};
  storage_rows(corpus);
  table_objects(corpus);
  object_codecs(corpus);
  wal_segments(corpus);
  return 0;
}
