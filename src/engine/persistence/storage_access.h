#pragma once
// The one place where engine rows meet the storage runtime.
//
// Every read, scan, history read, commit and storage-branch operation of the
// engine goes through these wrappers: they turn an EngineStorageSpace into
// storage's one-byte space, refuse empty keys, prefixes and bounds before
// storage is reached, call the StorageRuntime on the caller's thread, and turn
// storage rows into EngineRows and every StorageApiError into an EngineError
// (EngineError::from_storage). Versions and timestamps are plain u64 here.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/branch_id.h"
#include "core/function_ref.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/engine_storage_space.h"
#include "storage/api/durability_point.h"
#include "storage/sync/deferred_sync.h"
#include "storage/commit/commit_batch.h"
#include "storage/base/bytes.h"
#include "storage/lifecycle/durability.h"
#include "storage/lifecycle/reclaim_report.h"

namespace velmor::storage {
class StorageRuntime;
}

namespace velmor::engine {

// Durability has one type from the open argument to a commit's output; the
// engine and the layers above name it through here.
using storage::Durability;
using storage::durability_from_name;
using storage::durability_name;

// The address of one stored row.
struct StorageRowKey {
  storage::Bytes key;  // the full row key or control key
  BranchId branch;     // the storage branch the row lives in
  EngineStorageSpace space = EngineStorageSpace::KvRows;

  friend bool operator==(const StorageRowKey&, const StorageRowKey&) = default;
};

// One stored row as the engine sees it.
struct EngineRow {
  storage::Bytes key;                    // the key as written
  std::optional<storage::Bytes> value;   // absent on a deleted version
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;           // microseconds since the Unix epoch
  bool is_tombstone = false;

  friend bool operator==(const EngineRow&, const EngineRow&) = default;
};

// One engine write. The branch of the row is not used by commit_rows; the
// request's branch is.
struct RowMutation {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  StorageRowKey row;
  storage::Bytes value;  // Put only

  static RowMutation put(StorageRowKey row, storage::Bytes value) {
    return RowMutation{Kind::Put, std::move(row), std::move(value)};
  }
  static RowMutation del(StorageRowKey row) { return RowMutation{Kind::Delete, std::move(row), {}}; }

  friend bool operator==(const RowMutation&, const RowMutation&) = default;
};

struct RowCommitRequest {
  std::optional<std::uint64_t> expected_generation;  // storage refuses a different generation
  std::vector<RowMutation> mutations;
  BranchId branch;  // the storage branch to commit on
};

// What a successful commit returns.
struct CommitPoint {
  std::optional<std::uint64_t> committed_at;  // wall-clock instant; absent for a caller timestamp
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  Durability durability = Durability::NotDurable;  // the durability the commit reached
  // For a one-row commit that asked: whether its key had a live value at the
  // branch head just before the commit.
  std::optional<bool> prior_live;

  friend bool operator==(const CommitPoint&, const CommitPoint&) = default;
};

// The point a read is taken at.
struct AsOfPoint {
  enum class Kind : std::uint8_t { Latest = 0, Version = 1, Timestamp = 2 };
  Kind kind = Kind::Latest;
  std::uint64_t value = 0;

  static constexpr AsOfPoint latest() { return {}; }
  static constexpr AsOfPoint at_version(std::uint64_t version) { return {Kind::Version, version}; }
  static constexpr AsOfPoint at_timestamp(std::uint64_t timestamp) { return {Kind::Timestamp, timestamp}; }

  friend bool operator==(const AsOfPoint&, const AsOfPoint&) = default;
};

// The two commit timestamp slots of a database. A lock is taken only to
// store or take one value; commit_rows takes `next` and, while holding it,
// the import window (never the other order).
class CommitTimestampSlots {
 public:
  // One-shot: the next commit_rows commits at this timestamp.
  void set_next_commit_timestamp(std::uint64_t timestamp);
  // While set, every commit is made at `timestamp`; none clears it.
  void set_import_timestamp_window(std::optional<std::uint64_t> timestamp);
  // Takes the one-shot value, else reads the window; the timestamp of the
  // next commit, if any was imposed.
  std::optional<std::uint64_t> take_commit_timestamp();
  // Whether a timestamp was ever imposed on this database (a writer that
  // commits several batches at once leaves them to commit_rows then).
  bool ever_imposed() const { return ever_set_.load(std::memory_order_acquire); }

 private:
  std::mutex next_mutex_;
  std::optional<std::uint64_t> next_commit_timestamp_;
  std::mutex window_mutex_;
  std::uint64_t window_flag_ = 0;
  std::uint64_t window_timestamp_ = 0;
  std::atomic<bool> ever_set_{false};  // either slot was ever given a value
};

// Spaces found listed, with a sound record, in the catalog of a storage
// branch at its head, per branch generation: a data write into such a space
// skips the two catalog reads. A commit that touches catalog rows and every
// storage branch operation forget everything (before and after), and a check
// is only remembered when nothing was forgotten while it ran, so a stale
// answer can never be stored.
class SpaceCatalogChecks {
 public:
  std::uint64_t epoch() const;
  bool holds(const BranchId& branch, std::uint64_t generation, std::string_view space) const;
  // Records the space unless the catalog changed since `epoch` was read.
  void remember(std::uint64_t epoch, const BranchId& branch, std::uint64_t generation, std::string_view space);
  void forget_all();

 private:
  struct Entry {
    BranchId branch;
    std::uint64_t generation = 0;
    std::string space;
  };
  static constexpr std::size_t kMaxEntries = 256;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::vector<Entry> entries_;
};

// Change counters by row family, for what the engine derives from a
// family's rows and keeps between commands (the JSON index definitions a
// write maintains). The commit entry point counts, before and after its
// commit, every family a batch writes a row of (a row key's second byte is
// its family tag), on any branch and whether the commit succeeds or not;
// every storage branch operation that can change what a branch holds
// (create, fork, delete) counts for all families. So while of(family)
// answers the same before and after a read of that family's rows, no
// change of them can have been made under the read, and for as long as it
// keeps answering the same the read still stands.
class RowFamilyEpochs {
 public:
  std::uint64_t of(RowFamily family) const {
    return branch_operations_.load(std::memory_order_seq_cst) +
           families_[row_family_tag(family)].load(std::memory_order_seq_cst);
  }
  // A set of family tags.
  using Families = std::array<std::uint64_t, 4>;
  // The families the mutations write a row of.
  static Families families_of(const std::vector<storage::CommitMutation>& mutations);
  // Counts each family of the set once.
  void count(const Families& families);
  void count_branch_operation() { branch_operations_.fetch_add(1, std::memory_order_seq_cst); }

 private:
  static constexpr std::size_t kTags = 256;
  std::atomic<std::uint64_t> branch_operations_{0};
  std::array<std::atomic<std::uint64_t>, kTags> families_{};
};

// The storage runtime handle and the commit timestamp slots: everything the
// wrappers use of a database, so they serve before the Database exists (open
// and creation) as well as after.
class EngineStorage {
 public:
  // The deleter travels with the pointer, so holders need not see the
  // runtime's definition.
  using RuntimePtr = std::unique_ptr<storage::StorageRuntime, void (*)(storage::StorageRuntime*)>;

  explicit EngineStorage(RuntimePtr runtime) : runtime_(std::move(runtime)) {}
  EngineStorage(const EngineStorage&) = delete;
  EngineStorage& operator=(const EngineStorage&) = delete;

  // Only the storage_access sources touch the runtime itself.
  storage::StorageRuntime& runtime() { return *runtime_; }
  bool has_runtime() const { return runtime_ != nullptr; }
  CommitTimestampSlots& timestamp_slots() { return slots_; }
  SpaceCatalogChecks& space_checks() { return space_checks_; }
  RowFamilyEpochs& family_epochs() { return family_epochs_; }

 private:
  RuntimePtr runtime_;
  CommitTimestampSlots slots_;
  SpaceCatalogChecks space_checks_;
  RowFamilyEpochs family_epochs_;
};

// "always" commits acknowledged after their command
// (storage/sync/deferred_sync.h): a command run inside a
// DeferredSyncScope takes the pending point before it lets the next
// command start, and waits for it before it answers.
using DeferredSyncScope = storage::DeferredSyncScope;
using DurabilityPoint = storage::DurabilityPoint;
std::optional<storage::DurabilityPoint> pending_durability(EngineStorage& storage);
std::expected<void, EngineError> await_durability(const storage::DurabilityPoint& point);

// Reads.
std::expected<std::optional<EngineRow>, EngineError> read_point_row(EngineStorage& storage, StorageRowKey row,
                                                                    AsOfPoint at);
// Whether the head holds a live version of the row (a deletion marker is
// none): one probe that reads no value. The row's key is lent to the read
// request for the call and is back in `row` when it returns.
std::expected<bool, EngineError> head_has_live_row(EngineStorage& storage, StorageRowKey& row);
// The live value, or none (absent row, deleted row, live row without value).
std::expected<std::optional<storage::Bytes>, EngineError> read_point_value(EngineStorage& storage,
                                                                           StorageRowKey row, AsOfPoint at);
// Ascending by key; deletions may appear (is_tombstone set). A limit of 0
// returns nothing without any check.
std::expected<std::vector<EngineRow>, EngineError> scan_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                                    EngineStorageSpace space, storage::Bytes prefix,
                                                                    AsOfPoint at, std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> after_version);
std::expected<std::vector<EngineRow>, EngineError> scan_range_rows(EngineStorage& storage, const BranchId& branch,
                                                                   EngineStorageSpace space,
                                                                   std::optional<storage::Bytes> start,
                                                                   std::optional<storage::Bytes> end, AsOfPoint at,
                                                                   std::optional<std::uint64_t> limit);
// One row of a visiting scan: views of storage's own buffers, valid until
// the visitor returns.
struct EngineRowView {
  storage::BytesView key;
  std::optional<storage::BytesView> value;  // absent on a deleted version
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;
  bool is_tombstone = false;
};
// The visitor answers whether the scan goes on.
using EngineRowVisitor = FunctionRef<bool(const EngineRowView&)>;
// The rows scan_range_rows and scan_prefix_rows return, in their order, from
// one read point, handed over one at a time without a copy; the number of
// rows visited. A scan that fails part way may already have visited rows.
std::expected<std::uint64_t, EngineError> visit_range_rows(EngineStorage& storage, const BranchId& branch,
                                                           EngineStorageSpace space, std::optional<storage::Bytes> start,
                                                           std::optional<storage::Bytes> end, AsOfPoint at,
                                                           std::optional<std::uint64_t> limit, EngineRowVisitor visit);
std::expected<std::uint64_t, EngineError> visit_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                            EngineStorageSpace space, storage::Bytes prefix,
                                                            AsOfPoint at, std::optional<std::uint64_t> limit,
                                                            std::optional<std::uint64_t> after_version,
                                                            EngineRowVisitor visit);
// The live (not tombstoned) rows under `prefix` at `at`, counted as the scan
// passes them: none is copied.
std::expected<std::uint64_t, EngineError> count_live_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                                 EngineStorageSpace space, storage::Bytes prefix,
                                                                 AsOfPoint at);
// Newest version first.
std::expected<std::vector<EngineRow>, EngineError> read_history_rows(EngineStorage& storage,
                                                                     const StorageRowKey& row,
                                                                     bool include_tombstones);
// The wall-clock instant of each version (absent where undated), same order.
std::expected<std::vector<std::optional<std::uint64_t>>, EngineError> read_commit_timestamps(
    EngineStorage& storage, const BranchId& branch, const std::vector<std::uint64_t>& versions);

// One commit of the request's mutations. The timestamp comes from the slots
// when one is imposed (the commit is then undated), else storage assigns it
// and the wall clock becomes the commit's instant.
std::expected<CommitPoint, EngineError> commit_rows(EngineStorage& storage, const RowCommitRequest& request);
// The same, moving the request's keys and values into storage.
std::expected<CommitPoint, EngineError> commit_rows(EngineStorage& storage, RowCommitRequest&& request);
// The same for mutations already in storage's form (a bulk writer that
// builds them straight from its input): no list of engine mutations is made
// or converted. Every key must be a full row key of its space.
std::expected<CommitPoint, EngineError> commit_storage_rows(EngineStorage& storage, const BranchId& branch,
                                                            std::optional<std::uint64_t> expected_generation,
                                                            std::vector<storage::CommitMutation> mutations);
// An engine mutation in storage's form, its key and value moved.
storage::CommitMutation to_storage_mutation(RowMutation&& mutation);
// One mutation as one commit on `branch`, moved into storage without a list
// of engine mutations around it. With `report_prior` the point's
// `prior_live` is set, settled by the commit under its own exclusive access.
std::expected<CommitPoint, EngineError> commit_row(EngineStorage& storage, const BranchId& branch,
                                                   std::optional<std::uint64_t> expected_generation,
                                                   RowMutation&& mutation, bool report_prior = false);
// The highest commit timestamp storage has issued: an explicit commit
// timestamp below it is refused.
std::uint64_t commit_timestamp_floor(EngineStorage& storage);

// Storage branches.
// What the engine keeps of a storage branch summary.
struct StorageBranchSummary {
  BranchId branch_id;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t state_revision = 0;
  bool deleted = false;
  std::optional<std::uint64_t> fork_version;  // the fork origin's version, when forked

  friend bool operator==(const StorageBranchSummary&, const StorageBranchSummary&) = default;
};

// Release counts of a storage delete.
struct BranchReleaseCounts {
  std::uint64_t removed_refs = 0;
  std::uint64_t releasable_tables = 0;
  std::uint64_t protected_tables = 0;

  friend bool operator==(const BranchReleaseCounts&, const BranchReleaseCounts&) = default;
};

struct StorageBranchOperation {
  enum class Kind : std::uint8_t { Create, Describe, ForkFromHead, ForkAtVersion, ForkAtTimestamp, Delete };
  Kind kind = Kind::Describe;
  BranchId source;         // forks only
  std::uint64_t point = 0; // ForkAtVersion: the version; ForkAtTimestamp: microseconds

  static StorageBranchOperation create() { return {Kind::Create, {}, 0}; }
  static StorageBranchOperation describe() { return {Kind::Describe, {}, 0}; }
  static StorageBranchOperation fork_from_head(const BranchId& source) { return {Kind::ForkFromHead, source, 0}; }
  static StorageBranchOperation fork_at_version(const BranchId& source, std::uint64_t version) {
    return {Kind::ForkAtVersion, source, version};
  }
  static StorageBranchOperation fork_at_timestamp(const BranchId& source, std::uint64_t timestamp) {
    return {Kind::ForkAtTimestamp, source, timestamp};
  }
  static StorageBranchOperation del() { return {Kind::Delete, {}, 0}; }
};

struct StorageBranchOutcome {
  StorageBranchSummary summary;                  // the first summary storage returned
  std::optional<std::uint64_t> fork_version;     // forks: the version storage forked at
  std::optional<std::uint64_t> fork_timestamp;   // fork at a timestamp: the requested instant
  std::optional<BranchReleaseCounts> release;    // delete
};

// Runs one storage branch operation on `target`. A storage failure is mapped;
// an answer without a branch summary is "data_loss.engine.branch_catalog"
// "storage branch operation did not return a branch summary".
std::expected<StorageBranchOutcome, EngineError> run_storage_branch_operation(
    EngineStorage& storage, const BranchId& target, const StorageBranchOperation& operation,
    std::optional<std::uint64_t> expected_generation);

// Whether storage holds the branch as an active branch (a missing branch is
// false, not an error).
std::expected<bool, EngineError> lookup_storage_branch(EngineStorage& storage, const BranchId& branch);
// Creates the branch with `generation` unless storage already holds it active.
std::expected<void, EngineError> ensure_storage_branch(EngineStorage& storage, const BranchId& branch,
                                                       std::uint64_t generation);
std::expected<StorageBranchSummary, EngineError> describe_storage_branch(EngineStorage& storage,
                                                                         const BranchId& branch);

// The latest commit facts of a storage branch's timeline.
struct BranchTimelineFacts {
  std::optional<std::uint64_t> latest_version;
  std::optional<std::uint64_t> latest_timestamp;
};
std::expected<BranchTimelineFacts, EngineError> read_branch_timeline(EngineStorage& storage, const BranchId& branch);

// The newest commit version the branch's rows hold (none before its first
// commit): it changes with every commit on the branch and with nothing else.
std::expected<std::optional<std::uint64_t>, EngineError> read_branch_head_version(EngineStorage& storage,
                                                                                const BranchId& branch);

// The commit version visible on the branch at a wall-clock instant.
std::expected<std::uint64_t, EngineError> resolve_wall_clock_version(EngineStorage& storage, const BranchId& branch,
                                                                     std::uint64_t instant);
// The commit timestamp of that version (what as-of reads address).
std::expected<std::uint64_t, EngineError> resolve_wall_clock_timestamp(EngineStorage& storage, const BranchId& branch,
                                                                       std::uint64_t instant);

// Bring-up and close: the database's bring-up opens and flushes storage
// through these, and Database::close closes it; nothing else in the engine
// holds the runtime.

// Where the memory budget of an open runtime came from.
enum class StorageBudgetSource : std::uint8_t { Explicit, DerivedFromHost, FixedDefault };

struct StorageBudgetFacts {
  std::uint64_t total_bytes = 0;
  StorageBudgetSource source = StorageBudgetSource::FixedDefault;
  std::optional<std::uint64_t> usable_host_bytes;  // a budget derived from the host only
};

// The smallest memory budget storage accepts, for both targets.
inline constexpr std::uint64_t kMinimumMemoryBudgetBytes = 1048576;

// Refuses a budget below that minimum with storage's own error.
std::expected<void, EngineError> check_memory_budget(std::optional<std::uint64_t> memory_budget);

struct OpenedEngineStorage {
  std::unique_ptr<EngineStorage> storage;
  StorageBudgetFacts budget;
  bool created = true;  // storage found no earlier state (always so in memory)
};

// Opens an in-memory runtime with the engine's options; the budget is checked
// first. `retained_history_window` (none: every version kept) is storage's
// open option of that name.
std::expected<OpenedEngineStorage, EngineError> open_cache_storage(
    std::optional<std::uint64_t> memory_budget, std::optional<std::uint64_t> retained_history_window = std::nullopt);

// Opens the durable runtime over a database directory: the options are
// validated, a missing directory is created, a directory holding an older
// layout is refused, and the runtime is opened over a directory backend.
// `durability` is Standard or Always; any other is refused as an invalid mode.
std::expected<OpenedEngineStorage, EngineError> open_durable_storage(
    const std::string& path, Durability durability, std::optional<std::uint64_t> memory_budget,
    std::optional<std::uint64_t> retained_history_window = std::nullopt);

// One synchronous checkpoint over the whole database (no branch): true when
// storage ran it, false when it was deferred, failed or canceled.
std::expected<bool, EngineError> checkpoint_storage(EngineStorage& storage);

struct StorageCloseFacts {
  bool synced = false;          // durable state brought to a synced end
  bool already_closed = false;  // an earlier close had finished the work
};
std::expected<StorageCloseFacts, EngineError> close_storage(EngineStorage& storage);

// One maintenance pass as the reclamation summary reports it.
struct ReclaimPassReport {
  storage::MaintenanceOutcome outcome = storage::MaintenanceOutcome::Nothing;
  std::optional<storage::DeferralReason> deferral;
  std::uint64_t bytes_reclaimed = 0;
  std::uint64_t objects_affected = 0;
  std::uint64_t state_changes = 0;
};

struct ReclaimSummary {
  std::optional<ReclaimPassReport> last_mark;
  std::optional<ReclaimPassReport> last_sweep;
  std::optional<ReclaimPassReport> last_purge;
  std::optional<ReclaimPassReport> last_snapshot_prune;
  std::optional<ReclaimPassReport> last_wal_truncation;
  std::uint64_t total_passes = 0;
  std::uint64_t total_bytes_reclaimed = 0;
  std::uint64_t reclaimed_passes = 0;
  std::uint64_t deferred_passes = 0;
  std::optional<std::uint64_t> pending_reclaim_tasks;
};

// Where a durable database's bytes lie, as storage's reclaim audit counts
// them (a figure storage could not establish is absent), with the summary of
// its reclamation passes.
struct DurableFootprintFigures : storage::DurableByteFigures {
  ReclaimSummary reclaim;
};

// What the engine reads of a storage footprint: the durable figures, absent
// for a runtime that holds no durable objects.
struct StorageFootprintFacts {
  std::optional<DurableFootprintFigures> durable;
};
std::expected<StorageFootprintFacts, EngineError> read_storage_footprint(EngineStorage& storage, bool audit);

}  // namespace velmor::engine
