/*
 * Decides whether a table may enter a branch's levels, and stamps the owner on it when it may.
 * new_branch_owned_table runs check_branch_owned_table, which compares the descriptor with the
 * object reader, then asks for rows, then tests the branch prefix of both end keys; the first
 * failed test decides the error. check_table_descriptor_identity stands apart and is not called by
 * the others here. No state is kept between calls.
 */
#include "storage/branch/branch_owned_table.h"

#include <algorithm>

#include "storage/table/immutable_table.h"

namespace velmor::storage {

namespace {

// An absent key and one shorter than the id both answer false. The size is tested first because
// this form of std::equal reads as many bytes from the key as the id has.
bool starts_with_branch(const std::optional<Bytes>& key, const BranchId& branch) {
  const auto& id = branch.bytes();
  return key && key->size() >= id.size() && std::equal(id.begin(), id.end(), key->begin());
}

// A table object read through its reader: the descriptor the branch keeps
// must say what the object says, or levels, reads and manifests built from
// the descriptor would disagree with the rows they find.
bool descriptor_matches_reader(const TableDescriptor& table, const RecordedTableObject* recorded) {
  const auto* stored = dynamic_cast<const ImmutableTableSource*>(table.source.get());
  // A table with no source, or with a source of another type, counts as matching here, and
  // `recorded` is then not looked at either.
  if (stored == nullptr) return true;
  const TableObjectFacts& facts = stored->reader().facts;
  const bool same = table.row_count == facts.row_count && table.first_key == facts.key_range.first_key &&
                    table.last_key == facts.key_range.last_key && table.commit_min == facts.commit_min &&
                    table.commit_max == facts.commit_max;
  if (!same || recorded == nullptr) return same;
  // The object the reader opened is the one the catalog records, whole: a
  // reader is opened under its table's identity.
  const std::string& opened_as = facts.object.text();
  return std::equal(opened_as.begin(), opened_as.end(), table.identity.begin(), table.identity.end()) &&
         recorded->byte_count == facts.byte_count && recorded->data_block_count == facts.data_block_count;
}

}  // namespace

std::expected<void, BranchRuntimeError> check_table_descriptor_identity(BytesView identity, const TableObjectFacts& facts) {
  const std::string_view named = facts.object.text();
  // The cast matters where char is signed: a name byte 0x80 would read as -128 and not equal the
  // identity's 128.
  if (identity.size() != named.size() || !std::equal(identity.begin(), identity.end(), named.begin(), named.end(),
                                                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::unexpected(
        BranchRuntimeError{BranchRuntimeError::InvalidBranchState{"table descriptor identity must match table facts identity"}});
  }
  return {};
}

std::expected<void, BranchRuntimeError> check_branch_owned_table(const BranchId& branch, const TableDescriptor& table,
                                                                 const RecordedTableObject* recorded) {
  using E = BranchRuntimeError;
  if (!descriptor_matches_reader(table, recorded)) {
    return std::unexpected(E{E::InvalidBranchState{"branch-owned table descriptor facts must match reader facts"}});
  }
  // Tested before the keys, so a table without rows is reported as empty whatever its keys hold.
  if (table.row_count == 0) return std::unexpected(E{E::InvalidBranchState{"branch-owned table must not be empty"}});
  if (!starts_with_branch(table.first_key, branch) || !starts_with_branch(table.last_key, branch)) {
    return std::unexpected(E{E::InvalidBranchRow{"branch-owned table rows must match the target branch"}});
  }
  return {};
}

std::expected<TableDescriptor, BranchRuntimeError> new_branch_owned_table(const BranchId& branch, TableDescriptor table,
                                                                          const RecordedTableObject* recorded) {
  if (auto ok = check_branch_owned_table(branch, table, recorded); !ok) return std::unexpected(ok.error());
  // Set only after the checks pass.
  table.source_branch = branch;
  return table;
}

}  // namespace velmor::storage
