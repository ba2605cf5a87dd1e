#include "storage/table/mutable_table.h"

#include <exception>
#include <mutex>

#include "core/panic.h"

namespace velmor::storage {

class TableMemoryAccess {
 public:
  static TableMemory::Map& map(TableMemory& m) { return m.map_; }
  static const TableMemory::Map& map(const TableMemory& m) { return m.map_; }
  static std::optional<std::uint64_t>& commit_min(TableMemory& m) { return m.commit_min_; }
  static std::optional<std::uint64_t>& commit_max(TableMemory& m) { return m.commit_max_; }
  static std::uint64_t& byte_total(TableMemory& m) { return m.byte_total_; }
  static std::uint64_t& next_sequence(TableMemory& m) { return m.next_sequence_; }
  static const TableMemory& c(const TableMemory& m) { return m; }
  static std::optional<std::uint64_t> commit_min(const TableMemory& m) { return m.commit_min_; }
  static std::optional<std::uint64_t> commit_max(const TableMemory& m) { return m.commit_max_; }
  static std::uint64_t byte_total(const TableMemory& m) { return m.byte_total_; }
  static std::uint64_t next_sequence(const TableMemory& m) { return m.next_sequence_; }
};

namespace {

using A = TableMemoryAccess;

// Holds the write lock; a holder that unwinds leaves the table poisoned.
class WriteSection {
 public:
  explicit WriteSection(TableMemory& m) : memory_(m), lock_(m.lock()), exceptions_(std::uncaught_exceptions()) {
    if (memory_.poisoned()) {
      lock_.unlock();
      velmor::panic("table memory write lock poisoned");
    }
  }
  ~WriteSection() {
    if (std::uncaught_exceptions() > exceptions_) memory_.poison();
  }
  void unlock() { lock_.unlock(); }

 private:
  TableMemory& memory_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
};

class ReadSection {
 public:
  explicit ReadSection(const TableMemory& m) : lock_(m.lock()) {
    if (m.poisoned()) {
      lock_.unlock();
      velmor::panic("table memory read lock poisoned");
    }
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

TableFacts live_facts(const TableMemory& m) {
  TableFacts facts;
  facts.commit_min = A::commit_min(m);
  facts.commit_max = A::commit_max(m);
  facts.byte_total = A::byte_total(m);
  const auto& map = A::map(m);
  facts.row_count = map.size();
  if (!map.empty()) {
    facts.first_key = map.begin()->first;
    facts.last_key = map.rbegin()->first;
  }
  return facts;
}

std::vector<SharedRow> rows_of(const TableMemory& m, std::optional<std::uint64_t> bound) {
  ReadSection g(m);
  std::vector<SharedRow> out;
  out.reserve(4);
  for (const auto& [key, entry] : A::map(m)) {
    if (entry_visible(entry, bound)) out.push_back(entry.row);
  }
  return out;
}

SharedRow get_of(const TableMemory& m, std::optional<std::uint64_t> bound, BytesView key) {
  ReadSection g(m);
  const auto& map = A::map(m);
  auto it = map.find(key);
  if (it == map.end() || !entry_visible(it->second, bound)) return nullptr;
  return it->second.row;
}

MemoryPointLookup point_lookup_of(const TableMemory& m, std::optional<std::uint64_t> bound,
                                  PointLookupRequest& request) {
  ReadSection g(m);
  request.probe_count = saturating_inc(request.probe_count);
  const BytesView lookup(request.lookup_key);
  const BytesView prefix = lookup.size() < 8 ? BytesView() : lookup.first(lookup.size() - 8);
  MemoryPointLookup out;
  const auto& map = A::map(m);
  for (auto it = map.lower_bound(lookup); it != map.end(); ++it) {
    if (!bytes_start_with(it->first, prefix)) break;
    if (!entry_visible(it->second, bound)) continue;
    out.examined = saturating_inc(out.examined);
    const StorageRow& row = it->second.row->row;
    if (request.max_version && row.commit_version > *request.max_version) continue;
    if (request.max_timestamp && row.timestamp > *request.max_timestamp) continue;
    out.row = it->second.row;
    return out;
  }
  return out;
}

MemoryKeyHistory key_history_of(const TableMemory& m, std::optional<std::uint64_t> bound, const PhysicalKey& key) {
  const Bytes physical = encode_physical_key(key);
  Bytes start = physical;
  append_version_suffix(start, UINT64_MAX);
  ReadSection g(m);
  MemoryKeyHistory out;
  const auto& map = A::map(m);
  for (auto it = map.lower_bound(BytesView(start)); it != map.end(); ++it) {
    if (!bytes_start_with(it->first, physical)) break;
    if (!entry_visible(it->second, bound)) continue;
    out.rows.push_back(*it->second.row);
  }
  out.count = out.rows.size();
  return out;
}

}  // namespace

MutableTable new_mutable_table() { return MutableTable{std::make_shared<TableMemory>(), std::nullopt, std::nullopt}; }

std::expected<void, TableRuntimeError> mutable_table_insert(const MutableTable& table, KeyedRow row) {
  TableMemory& m = *table.memory;
  Bytes key = row.internal_key;  // copied before the lock: the section is one search and one insertion
  auto shared = std::make_shared<const KeyedRow>(std::move(row));
  WriteSection g(m);
  auto& map = A::map(m);
  auto [it, inserted] = map.try_emplace(std::move(key), TableMemoryEntry{shared, A::next_sequence(m)});
  if (!inserted) {
    Bytes copy = it->first;
    g.unlock();
    return std::unexpected(TableRuntimeError{TableRuntimeError::DuplicateInternalKey{.key = std::move(copy)}});
  }
  A::next_sequence(m) = saturating_inc(A::next_sequence(m));
  A::byte_total(m) = add_saturating(A::byte_total(m), shared->charged_size);
  const std::uint64_t v = shared->row.commit_version;
  auto& lo = A::commit_min(m);
  auto& hi = A::commit_max(m);
  lo = lo ? std::min(*lo, v) : v;
  hi = hi ? std::max(*hi, v) : v;
  return {};
}

MutableTableStats mutable_table_stats(const MutableTable& table) {
  const TableMemory& m = *table.memory;
  ReadSection g(m);
  return MutableTableStats{A::commit_min(m), A::commit_max(m), A::byte_total(m), A::next_sequence(m)};
}

void mutable_table_remove_keys(const MutableTable& table, const MutableTableStats& stats,
                               std::span<const Bytes> keys) {
  TableMemory& m = *table.memory;
  WriteSection g(m);
  auto& map = A::map(m);
  for (const Bytes& key : keys) {
    auto it = map.find(BytesView(key));
    if (it != map.end()) map.erase(it);
  }
  A::commit_min(m) = stats.commit_min;
  A::commit_max(m) = stats.commit_max;
  A::byte_total(m) = stats.byte_total;
  A::next_sequence(m) = stats.next_sequence;
}

std::vector<SharedRow> mutable_table_rows(const MutableTable& table) {
  return rows_of(*table.memory, table.visible_bound);
}
std::vector<SharedRow> frozen_table_rows(const FrozenTable& table) {
  return rows_of(*table.memory, table.sequence_bound);
}
SharedRow mutable_table_get(const MutableTable& table, BytesView internal_key) {
  return get_of(*table.memory, table.visible_bound, internal_key);
}
SharedRow frozen_table_get(const FrozenTable& table, BytesView internal_key) {
  return get_of(*table.memory, table.sequence_bound, internal_key);
}
MemoryPointLookup mutable_table_point_lookup(const MutableTable& table, PointLookupRequest& request) {
  return point_lookup_of(*table.memory, table.visible_bound, request);
}
MemoryPointLookup frozen_table_point_lookup(const FrozenTable& table, PointLookupRequest& request) {
  return point_lookup_of(*table.memory, table.sequence_bound, request);
}
MemoryKeyHistory mutable_table_key_history(const MutableTable& table, const PhysicalKey& key) {
  return key_history_of(*table.memory, table.visible_bound, key);
}
MemoryKeyHistory frozen_table_key_history(const FrozenTable& table, const PhysicalKey& key) {
  return key_history_of(*table.memory, table.sequence_bound, key);
}

TableFacts table_source_facts(const MutableTable& table) {
  if (table.captured_facts) return *table.captured_facts;
  ReadSection g(*table.memory);
  return live_facts(*table.memory);
}

std::pair<std::uint64_t, TableFacts> active_table_facts(const MutableTable& table) {
  if (table.visible_bound && table.captured_facts) return {*table.visible_bound, *table.captured_facts};
  ReadSection g(*table.memory);
  return {A::next_sequence(*table.memory), live_facts(*table.memory)};
}

std::uint64_t table_source_byte_total(const MutableTable& table) { return table_source_facts(table).byte_total; }
std::uint64_t table_source_row_count(const MutableTable& table) { return table_source_facts(table).row_count; }
bool table_source_is_empty(const MutableTable& table) { return table_source_row_count(table) == 0; }

InternalKeyParts check_canonical_memory_keys(BytesView key) {
  auto parts = decode_internal_key(key);
  if (!parts) velmor::panic("memory table facts store canonical internal keys");
  return std::move(*parts);
}

}  // namespace velmor::storage
