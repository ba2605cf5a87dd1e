#pragma once
// FlushState: what the durable flush job keeps between flushes.
//
// - The branches a flush is writing with the runtime mutex released: no
//   second flush of a branch starts meanwhile.
// - The manifest staging: branches whose background flush installed tables
//   that their published table manifest does not list yet. The staging step
//   syncs those tables and writes the manifest apart from the flush, so the
//   next frozen table can be flushed meanwhile; one staging step runs at a
//   time, and a branch made due while it runs waits for the next step.
// - The flush watermark gap: the lower bound at which the watermark proof
//   found a commit version no table holds (another branch's, or a branch
//   operation's). The gap stays until a checkpoint moves the bound, so the
//   tables are not walked again for nothing.
//
// Lives in the DurableRuntime and is changed only under the runtime mutex.

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "core/branch_id.h"

namespace velmor::storage {

class FlushState {
 public:
  // --- flushes running unlocked -------------------------------------------
  bool flushing(const BranchId& branch) const { return flushing_.contains(branch); }
  // False (and nothing changes) while another flush of the branch runs.
  bool try_begin_flushing(const BranchId& branch) { return flushing_.insert(branch).second; }
  void end_flushing(const BranchId& branch) { flushing_.erase(branch); }

  // --- manifest staging ---------------------------------------------------
  void staging_due(const BranchId& branch) { staging_due_.insert(branch); }
  bool staging_due_for(const BranchId& branch) const { return staging_due_.contains(branch); }
  // The branch's manifest was staged by its flush.
  void staged(const BranchId& branch) { staging_due_.erase(branch); }
  // Whether a staging step would find work and may start.
  bool staging_ready() const { return !staging_running_ && !staging_due_.empty(); }
  // Starts a staging step: the branches due now, which are no longer due.
  // None while another step runs or nothing is due.
  std::optional<std::set<BranchId>> try_begin_staging() {
    if (!staging_ready()) return std::nullopt;
    staging_running_ = true;
    return std::exchange(staging_due_, {});
  }
  void end_staging() { staging_running_ = false; }

  // --- flush watermark ------------------------------------------------------
  bool watermark_gap_at(std::uint64_t lower) const { return watermark_gap_at_ == lower; }
  bool watermark_gap_known() const { return watermark_gap_at_.has_value(); }
  void note_watermark_gap(std::uint64_t lower) { watermark_gap_at_ = lower; }

 private:
  std::set<BranchId> flushing_;
  std::set<BranchId> staging_due_;
  bool staging_running_ = false;
  std::optional<std::uint64_t> watermark_gap_at_;
};

}  // namespace velmor::storage
