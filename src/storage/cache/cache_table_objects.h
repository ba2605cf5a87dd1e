#pragma once
// The volatile flush of a frozen table into level 0. A cache database packs
// the rows into a compact in-memory table (storage/table/compact_memory_table.h),
// about half the memory of a table object. Rows that do not suit that form,
// a packed table of several keys too large for the generated-artifact pool,
// and every flush of a durable database's in-memory branches are built into
// table artifacts instead, cut to fit that pool, their bytes stored in the
// runtime's object backend. A reader checks an object once and then reads it
// in place where the backend hands out the stored bytes (the in-memory one
// does), else through the runtime's block cache.
//
// Two halves, so a caller may build outside the runtime's exclusive section
// and install inside it: prepare_cache_flush_table (build, and for a table
// object store, open and warm) and install_cache_flush_table (replace the
// frozen table).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/cache/cache_runtime.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/table/immutable_table.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

struct PreparedCacheTable {
  TableDescriptor table;
  std::optional<ObjectName> object;  // none for a compact in-memory table
  // The table's memory: object bytes plus the reader's charge, or the
  // compact table's bytes.
  std::uint64_t held_bytes = 0;
};

// The tables that take a frozen table's place, in key order: one, or, for
// table objects, as many as keep every object of several keys within the
// generated-artifact pool (`cap_flush_groups`).
struct PreparedCacheFlush {
  std::vector<PreparedCacheTable> tables;
};

// What building a flush table reaches of the runtime: handles that are
// safe to use without the runtime mutex (the backend and the ledger lock
// themselves; the block cache is sharded and locked) and a copy of the
// configured block size. Taken under the mutex, used outside it.
struct CacheFlushTools {
  BackendHandle backend;
  std::shared_ptr<StorageBudgetLedger> ledger;
  SharedBlockCache block_cache;
  std::optional<std::uint32_t> data_block_bytes;
  // A cache database packs its level-0 tables in memory; the in-memory
  // branches of a durable database build table objects.
  bool compact_tables = false;
};
CacheFlushTools cache_flush_tools(const CacheRuntime& runtime);

// A flush whose `stop` turns true (the runtime is closing: the rows of a
// volatile runtime vanish with it) gives up between rows and answers
// nothing, so a close never waits for a whole large table to be built.
std::expected<std::optional<PreparedCacheFlush>, LifecycleError> prepare_cache_flush_table(
    CacheRuntime& runtime, const BranchState& state, const FrozenTable& frozen, const std::string& identity,
    const std::function<bool()>& stop = {});
std::expected<std::optional<PreparedCacheFlush>, LifecycleError> prepare_cache_flush_table(
    const CacheFlushTools& tools, const BranchId& branch, const FrozenTable& frozen, const std::string& identity,
    const std::function<bool()>& stop = {});
// Puts the tables at the front of level 0 and drops the oldest frozen table.
void install_cache_flush_table(CacheRuntime& runtime, BranchState& state, PreparedCacheFlush prepared);
// Warms the block cache with `reader`'s data blocks where it has room (none
// for a reader in place): from the object the backend stores under
// `object`, or, when it hands out no view of it, from `artifact_bytes` (the
// artifact's own bytes, empty once it gave them to the backend). A failure
// leaves reads to the object.
void warm_block_cache_from_stored(const ObjectBackend& backend, const ObjectName& object,
                                  const ImmutableTableReader& reader, BytesView artifact_bytes);
// Drops the objects and cached blocks of tables no branch references any more.
void release_cache_table_objects(CacheRuntime& runtime, const std::vector<Bytes>& identities);

}  // namespace velmor::storage
