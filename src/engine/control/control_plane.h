#pragma once
// The in-memory control plane of an open database: the default branch name,
// the failure latch and the branch catalog (every record ever created, active
// and deleted, ordered by the bytes of the name).
//
// The latch is empty after open. A branch operation whose catalog update
// fails after storage already changed sets it, and from then on every branch,
// data and remote-origin operation answers with a copy of the latched error;
// the next open settles what the failed operation left behind. Nothing clears
// the latch while the database stays open.
//
// Commands on one database run one at a time (the executor serialises them),
// so the control plane takes no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

// Ordered by the bytes of the name (std::string compares as unsigned bytes).
using BranchCatalog = std::map<std::string, BranchRecord, std::less<>>;

class ControlPlane {
 public:
  ControlPlane(std::string default_branch, BranchCatalog catalog);

  const std::string& default_branch() const { return default_branch_; }

  // A copy of the latched error, or none.
  std::optional<EngineError> failure() const { return failure_; }
  // Moves on with every change of the catalog or the latch: a record found
  // at one revision is still the branch's record while the revision stays.
  std::uint64_t revision() const { return revision_; }
  bool has_failure() const { return failure_.has_value(); }
  // Latches "unavailable.engine.control_plane", "engine control plane is
  // unavailable after branch operation catalog update failed: <cause_code>",
  // replacing any earlier latch.
  void latch_failure(std::string_view cause_code);

  const BranchCatalog& catalog() const { return catalog_; }
  // The record of the name in any status, or null.
  const BranchRecord* find_record(std::string_view name) const;
  // The record when the name is active, else null (deleted counts as absent).
  const BranchRecord* find_active(std::string_view name) const;
  // The active record, lent (valid until the control plane next changes),
  // or "not_found.engine.branch" "branch `<name>` does not exist".
  std::expected<const BranchRecord*, EngineError> lend_active(std::string_view name) const;
  // The same answer, the record copied.
  std::expected<BranchRecord, EngineError> require_active(std::string_view name) const;
  // The latched error first, when one is recorded; else lend_active's
  // answer: what every lookup of a branch to read or write through checks.
  std::expected<const BranchRecord*, EngineError> lend_active_unless_latched(std::string_view name) const;
  std::uint64_t active_branch_count() const { return active_count_; }
  // The first name (in name order) whose record holds this storage identity,
  // or null.
  const std::string* name_of_storage_identity(const BranchId& storage_branch_id) const;
  // How many names the branch index takes (65535 unless a test lowers it to
  // reach the limit without creating that many branches).
  std::size_t branch_index_capacity() const { return branch_index_capacity_; }
  void set_branch_index_capacity(std::size_t capacity) { branch_index_capacity_ = capacity; }
  // Inserts or replaces the record of its name. Only the catalog writer calls
  // this, after the catalog rows committed.
  void store_record(BranchRecord record);

 private:
  std::string default_branch_;
  std::optional<EngineError> failure_;
  BranchCatalog catalog_;
  // Kept in step with the catalog so that branch operations never walk it.
  std::map<BranchId, std::string> storage_identities_;
  std::uint64_t active_count_ = 0;
  std::size_t branch_index_capacity_;
  std::uint64_t revision_ = 0;
};

// "not_found.engine.branch", "branch `<name>` does not exist".
EngineError branch_not_found_error(std::string_view name);

}  // namespace velmor::engine
