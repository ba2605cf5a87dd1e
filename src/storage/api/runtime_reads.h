#pragma once
// The engine's reads: one key, a key range, a prefix and the retained
// versions of one key, each on one branch and one storage space, at the
// branch's latest state or as of a commit version or a timestamp.
//
// No read takes the runtime mutex. Each reads the visible version once and
// then takes the branch's published view; it works on that view for its
// whole duration and never sees a later commit.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "core/function_ref.h"
#include "storage/api/storage_runtime.h"
#include "storage/errors/storage_api_error.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/timestamp.h"
#include "storage/keys/physical_key.h"
#include "storage/read/read_view.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

struct ReadRow {
  std::optional<Timestamp> expiry;  // absent for rows without expiry and for deletions
  std::uint8_t storage_space = 0;   // the engine space's identifier, as in the request
  Bytes key;
  std::optional<Bytes> value;  // absent exactly for a deletion
  CommitVersion commit_version;
  Timestamp commit_timestamp;
  bool deleted = false;

  friend bool operator==(const ReadRow&, const ReadRow&) = default;
};

struct PointReadRequest {
  ReadTarget target;
  Bytes storage_space;
  Bytes key;
  BranchId branch_id;
};

struct RangeScanRequest {
  std::optional<std::uint64_t> limit;
  ReadTarget target;
  Bytes storage_space;
  std::optional<Bytes> start;  // included
  std::optional<Bytes> end;    // excluded
  BranchId branch_id;
};

struct PrefixScanRequest {
  std::optional<std::uint64_t> limit;
  std::optional<CommitVersion> above_version;
  ReadTarget target;
  Bytes storage_space;
  Bytes prefix;
  BranchId branch_id;
};

struct KeyHistoryRequest {
  std::optional<CommitVersion> before_version;  // exclusive
  std::optional<std::uint64_t> limit;
  Bytes storage_space;
  Bytes key;
  BranchId branch_id;
  bool include_deleted = false;
};

// Whether the newest version of the key at the branch head is a live row
// (present and not a deletion marker). One probe of the head: no value is
// copied. The request's target is not used.
std::expected<bool, StorageApiError> read_head_holds_live_row(const StorageRuntime& runtime,
                                                               const PointReadRequest& request);

// The newest version of the key its branch holds outside its active table,
// read from the published view at the visible version (none when the view
// holds rows only in its active table), and the active table that read left
// out. A one-row commit completes the answer with its insert's own search of
// that table. The key and its space are read where they are: a commit's
// read costs no copy of its mutation.
struct HeadReadOutsideActive {
  std::optional<OlderVersion> newest;
  std::shared_ptr<const TableMemory> active;
};
std::expected<HeadReadOutsideActive, StorageApiError> read_head_outside_active(const StorageRuntime& runtime,
                                                                             const BranchId& branch,
                                                                             BytesView storage_space, BytesView key);
std::expected<std::optional<ReadRow>, StorageApiError> read_point(const StorageRuntime& runtime,
                                                                  const PointReadRequest& request);
// The same, taking the request's key over instead of copying it.
std::expected<std::optional<ReadRow>, StorageApiError> read_point(const StorageRuntime& runtime,
                                                                  PointReadRequest&& request);
// Rows in key order, deletions included.
std::expected<std::vector<ReadRow>, StorageApiError> scan_range(const StorageRuntime& runtime,
                                                                const RangeScanRequest& request);
std::expected<std::vector<ReadRow>, StorageApiError> scan_prefix(const StorageRuntime& runtime,
                                                                 const PrefixScanRequest& request);
// One row of a visiting scan: views of the scan's own buffers, valid until
// the visitor returns.
struct ReadRowView {
  std::optional<Timestamp> expiry;  // absent for rows without expiry and for deletions
  std::uint8_t storage_space = 0;
  BytesView key;
  std::optional<BytesView> value;  // absent exactly for a deletion
  CommitVersion commit_version;
  Timestamp commit_timestamp;
  bool deleted = false;
};
using ReadRowVisitor = FunctionRef<bool(const ReadRowView&)>;
// The rows scan_range and scan_prefix return, in their order, handed over one
// at a time without a copy, until the visitor answers false; the number of
// rows visited. A scan that fails part way may already have visited rows.
std::expected<std::uint64_t, StorageApiError> visit_range(const StorageRuntime& runtime,
                                                          const RangeScanRequest& request, ReadRowVisitor visit);
std::expected<std::uint64_t, StorageApiError> visit_prefix(const StorageRuntime& runtime,
                                                           const PrefixScanRequest& request, ReadRowVisitor visit);
// The number of live rows visit_prefix would hand over (limit and
// above_version are not used): tables whose keys no other source shares are
// counted from their key facts, the rest row by row.
std::expected<std::uint64_t, StorageApiError> count_live_prefix(const StorageRuntime& runtime,
                                                                const PrefixScanRequest& request);
// Newest version first.
std::expected<std::vector<ReadRow>, StorageApiError> read_key_history(const StorageRuntime& runtime,
                                                                      const KeyHistoryRequest& request);

}  // namespace velmor::storage
