#include "engine/data/bulk_commit.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "engine/control/database.h"
#include "engine/persistence/storage_access.h"
#include "engine/space/space_mutations.h"
#include "storage/api/bulk_commit_entry.h"

namespace velmor::engine {
namespace {

// The row families the group writes: the one its key prefix names, or,
// with whole keys in several spaces, each key's own.
RowFamilyEpochs::Families bulk_families(const BulkBatchRows& rows, std::size_t first_row) {
  std::vector<storage::CommitMutation> sample;
  const auto add = [&](storage::BytesView key) {
    sample.push_back(storage::CommitMutation::put(storage::Bytes(rows.storage_space.begin(), rows.storage_space.begin() + 1),
                                                  storage::Bytes(key.begin(), key.end()), {}));
  };
  if (rows.storage_space.size() <= 1) {
    add(rows.key_prefix);
  } else {
    // Keys of one family share their first two bytes: one sample a family.
    std::array<bool, 256> seen{};
    for (std::size_t i = first_row; i < rows.keys.size(); ++i) {
      if (rows.keys[i].size() < 2 || seen[rows.keys[i][1]]) continue;
      seen[rows.keys[i][1]] = true;
      add(rows.keys[i].first(2));
    }
  }
  return RowFamilyEpochs::families_of(sample);
}

// The commit's instant, as commit_rows records it.
std::optional<std::uint64_t> wall_clock_now_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  if (micros < 0) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

// A writer's rows from `first` on, numbered from 0: what storage sees once
// the batches before `first` went alone.
class ShiftedValueWriter final : public storage::RowValueWriter {
 public:
  ShiftedValueWriter(const storage::RowValueWriter& rows, std::size_t first) : rows_(rows), first_(first) {}
  std::size_t size(std::size_t row) const override { return rows_.size(first_ + row); }
  void write(std::size_t row, std::uint8_t* out) const override { rows_.write(first_ + row, out); }
  std::size_t value_size(std::size_t row) const override { return rows_.value_size(first_ + row); }

 private:
  const storage::RowValueWriter& rows_;
  std::size_t first_;
};

}  // namespace

std::expected<void, EngineError> commit_batches_in_bulk(const DataScope& scope, const BranchRecord& branch,
                                                        const BulkBatchRows& rows,
                                                        FunctionRef<std::expected<void, EngineError>(std::size_t)> commit_one,
                                                        std::span<BulkCommitPoint> points) {
  EngineStorage& storage = scope.database.storage();
  const std::size_t count = rows.ends.size();
  auto start_of = [&](std::size_t b) { return b == 0 ? std::size_t{0} : rows.ends[b - 1]; };
  std::size_t next = 0;
  while (next < count) {
    // A batch that lists the space in the catalog commits its rows behind
    // those of the catalog; an imposed timestamp is taken by one commit.
    if (storage.timestamp_slots().ever_imposed()) {
      if (auto done = commit_one(next); !done) return done;
      ++next;
      continue;
    }
    SpaceCatalogChecks& checks = storage.space_checks();
    if (!checks.holds(branch.storage_branch_id, branch.generation, scope.space)) {
      const std::uint64_t epoch = checks.epoch();
      auto catalog_rows = ensure_space_in_catalog(storage, branch, scope.space);
      if (!catalog_rows) return std::unexpected(std::move(catalog_rows.error()));
      if (!catalog_rows->empty()) {
        if (auto done = commit_one(next); !done) return done;
        ++next;
        continue;
      }
      checks.remember(epoch, branch.storage_branch_id, branch.generation, scope.space);
    }
    const std::size_t first_row = start_of(next);
    storage::BulkPuts puts;
    puts.branch = branch.storage_branch_id;
    puts.branch_generation = branch.generation;
    puts.storage_space = rows.storage_space;
    if (rows.storage_space.size() > 1) {
      puts.storage_space = rows.storage_space.first(1);
      puts.row_spaces = rows.storage_space.subspan(first_row, rows.ends.back() - first_row);
    }
    puts.key_prefix = rows.key_prefix;
    puts.keys = rows.keys.subspan(first_row, rows.ends.back() - first_row);
    std::optional<ShiftedValueWriter> shifted;
    if (rows.value_writer != nullptr) {
      puts.value_writer = rows.value_writer;
      if (first_row != 0) puts.value_writer = &shifted.emplace(*rows.value_writer, first_row);
      puts.value_composer = rows.value_composer;
    } else {
      puts.values = rows.values.subspan(first_row, rows.ends.back() - first_row);
      puts.values_keeper = rows.values_keeper;
      puts.values_kept_bytes = rows.values_kept_bytes;
    }
    puts.batches.reserve(count - next);
    for (std::size_t b = next; b < count; ++b) puts.batches.push_back({rows.ends[b] - first_row, wall_clock_now_micros()});
    // The family's count moves before and after, as around every commit: a
    // read of its rows running beside these commits sees it change.
    const RowFamilyEpochs::Families families = bulk_families(rows, first_row);
    storage.family_epochs().count(families);
    storage::BulkCommitResult result = storage::commit_bulk_puts(storage.runtime(), puts);
    storage.family_epochs().count(families);
    for (std::size_t i = 0; i < result.receipts.size() && next + i < points.size(); ++i) {
      points[next + i] = {result.receipts[i].commit_version.value, result.receipts[i].timestamp.value};
    }
    if (!result.taken) {
      for (std::size_t b = next; b < count; ++b) {
        if (auto done = commit_one(b); !done) return done;
      }
    } else if (result.error) {
      return std::unexpected(EngineError::from_storage(std::move(*result.error)));
    }
    next = count;
  }
  return {};
}

}  // namespace velmor::engine
