#pragma once
// The durable flush of one frozen table: its rows are built into a table
// artifact, published durably as "tables/<branch>/l<level>/<object_id>-<identity>",
// read back by ranges (facts checked against the artifact's), the block cache
// warmed from the built bytes, and the result installed into the branch state
// in place of the frozen table. A frozen table whose keys span a lot of
// level-1 data is cut into up to four outputs along level-1 boundaries; all
// of them are installed, or none. The output identity depends only on the
// request, the branch and the table's facts, so a flush retried after a
// failure finds its own object and takes it over.
//
// `flush_frozen_table` only reads the branch state; `install_flush_result`
// changes it and needs exclusive access.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/backend/object_backend.h"
#include "storage/backend/table_object_facts.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/table_object_errors.h"
#include "storage/flush/flush_drain.h"
#include "storage/flush/flush_split.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/table/block_cache.h"
#include "storage/table/immutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

class InflightGuard;

struct DurableFlushSettings {
  BackendHandle backend;
  SharedBlockCache block_cache;
  const StorageBudgetLedger* budget = nullptr;
  std::optional<std::uint32_t> data_block_bytes;
  bool compress = false;
  // Level-1 bytes between two neighbouring frozen keys that split the output.
  std::uint64_t split_gap_bytes = kFlushSplitGapBytes;
  // Write the outputs without syncing them (`write_table_object_unsynced`):
  // the table can replace its frozen table at once, and the sync is left to
  // the staging of the first table manifest that lists it.
  bool defer_object_sync = false;
  // When given, every output's object name is registered here before the
  // object is written, so a sweep running meanwhile spares it until the
  // caller has installed it (or let it go).
  InflightGuard* inflight = nullptr;
};

struct PublishedTableObject {
  std::string object_name;
  std::uint64_t byte_count = 0;
  std::uint64_t row_count = 0;
  std::uint64_t commit_min = 0;
  std::uint64_t commit_max = 0;
  std::uint32_t data_block_count = 0;
  bool reused = false;
  // False for an object written without a sync: no manifest may list it
  // before `durable_sync` has made it durable.
  bool synced = true;
};

struct FlushOutput {
  TableDescriptor table;  // level 0, read through the stored object
  PublishedTableObject published;
  std::uint64_t reader_charge_bytes = 0;
};

struct FlushTableResult {
  FlushTableRequest request;
  std::vector<FlushOutput> outputs;           // ready: in key order
  std::optional<FlushInstallReport> failure;  // failed after publication
  std::uint64_t frozen_index = 0;
  std::shared_ptr<TableMemory> frozen;        // identifies the flushed table at install
};

// Publishes `bytes` durably (never replacing); an object already there under
// the name is taken over (`reused`); its facts are compared at read-back.
std::expected<PublishedTableObject, LifecycleError> publish_table_object(ObjectBackend& backend,
                                                                         const BranchId& branch_id,
                                                                         std::uint8_t level,
                                                                         const std::string& component, BytesView bytes,
                                                                         const TableObjectFacts& expected);

// The same object written whole but not synced, and never over an existing
// object (that one is taken over, `reused`). After a crash the name may be
// left with fewer bytes: `replace` writes over whatever the name holds, for
// a taken-over object that did not read back whole; that write is durable
// (synced before it replaces anything).
std::expected<PublishedTableObject, LifecycleError> write_table_object_unsynced(ObjectBackend& backend,
                                                                                const BranchId& branch_id,
                                                                                std::uint8_t level,
                                                                                const std::string& component,
                                                                                BytesView bytes,
                                                                                const TableObjectFacts& expected,
                                                                                bool replace);

// The stored object's byte count against the one expected of it: a backend
// without range reads cannot serve a reader (UnsupportedCapability), a count
// of 0 is refused (Source "table object byte count is zero"), and where the
// backend keeps metadata its size must be the count (FactMismatch
// "byte_count"; a failed metadata read is Backend).
std::expected<void, TableObjectReadError> check_stored_object_byte_count(const ObjectBackend& backend,
                                                                        const ObjectName& object,
                                                                        std::uint64_t expected);

// A lazily read table named `identity`, its facts checked against `expected`.
// Failures are LowerLayer (Service) "table object read failed".
std::expected<ImmutableTableReader, LifecycleError> open_stored_table_reader(const BackendHandle& backend,
                                                                             const SharedBlockCache& cache,
                                                                             const std::string& identity,
                                                                             const PublishedTableObject& expected);

// Whether the object stored under `name` holds exactly `bytes`. An object
// found under an output's name is taken over only when it does: equal facts
// alone would let a table of other rows stand for the one just built.
std::expected<bool, BackendError> stored_object_matches(const ObjectBackend& backend, const ObjectName& name,
                                                        BytesView bytes);

// What an open lazy reader keeps in memory: its filter bitmap, its index
// (keys and positions) and a fixed share for the rest.
std::uint64_t table_reader_resident_bytes(const ImmutableTableReader& reader);

// What an open will charge the reader of a table whose whole object is
// `object`: `table_reader_resident_bytes` of a lazy reader over those bytes.
// Read from memory (header, footer, index, filter), before anything is stored.
std::expected<std::uint64_t, TableRuntimeError> table_object_reader_charge(BytesView object,
                                                                          const std::string& identity);

// The table_reader pool test the open puts each stored table through (one
// more reader of `reader_charge` bytes), so that whatever writes a table
// refuses one the next open would refuse. A table of one physical key's
// versions is admitted whatever its size, as its artifact is.
std::expected<void, LifecycleError> admit_table_reader(const StorageBudgetLedger& ledger,
                                                       std::uint64_t reader_charge, bool holds_one_key,
                                                       StaticText reason);

// None: nothing to flush (no frozen table and no index asked for).
std::expected<std::optional<FlushTableResult>, LifecycleError> flush_frozen_table(
    const BranchState& state, const DurableFlushSettings& settings, const FlushTableRequest& request);

FlushInstallReport install_flush_result(BranchState& state, FlushTableResult result);

// What the flush of the oldest frozen table needs of `state`, copied so that
// it can run without the runtime lock: that table, and level 1 as it is now
// for the split plan. The result installs into `state` (an install that
// meets a changed level 1 is still sound: level-0 outputs may overlap
// anything). `state` must hold a frozen table.
BranchState flush_view_of_oldest(const BranchState& state);

}  // namespace velmor::storage
