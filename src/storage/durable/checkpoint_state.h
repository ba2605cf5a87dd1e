#pragma once
// CheckpointState: what the checkpoint job keeps between runs, and the
// rule between a background checkpoint's publication and a background
// snapshot pruning. Both do their disk work with the runtime mutex
// released: a checkpoint writes a snapshot the manifest does not name yet,
// and a pruning deletes against the snapshot that was live when it began.
// So at most one of them is in its released part at a time; the begin
// methods refuse a second one, and each end is the only way back.
//
// Lives in the DurableRuntime and is changed only under the runtime mutex.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmor::storage {

class CheckpointState {
 public:
  using Clock = std::chrono::steady_clock;

  // --- snapshot ids -----------------------------------------------------
  // The id the next snapshot takes; 0 until the snapshots in the directory
  // have been listed. Never reused, even after a failed attempt.
  std::uint64_t next_snapshot_id() const { return next_snapshot_id_; }
  void set_next_snapshot_id(std::uint64_t id) { next_snapshot_id_ = id; }
  // A snapshot took `used`: the next goes above it (the last id leaves the
  // next to a fresh listing, which then refuses it as an overflow).
  void snapshot_id_taken(std::uint64_t used) { next_snapshot_id_ = used == UINT64_MAX ? 0 : used + 1; }
  // The snapshots are listed again before the next checkpoint.
  void forget_next_snapshot_id() { next_snapshot_id_ = 0; }

  // --- publication and pruning ------------------------------------------
  bool publishing() const { return publishing_; }
  bool pruning() const { return pruning_; }
  // Either runs with the mutex released: a checkpoint asked for meanwhile
  // waits for it to end.
  bool publication_held() const { return publishing_ || pruning_; }
  // False (and nothing changes) while a publication or a pruning runs.
  bool try_begin_publishing() {
    if (publication_held()) return false;
    publishing_ = true;
    return true;
  }
  void end_publishing() { publishing_ = false; }
  bool try_begin_pruning() {
    if (publication_held()) return false;
    pruning_ = true;
    return true;
  }
  void end_pruning() { pruning_ = false; }

  // Checkpoints held back by either, waiting to take their snapshot id.
  std::uint64_t checkpoints_waiting() const { return checkpoints_waiting_; }
  void begin_waiting() { ++checkpoints_waiting_; }
  void end_waiting() { --checkpoints_waiting_; }

  // --- the follow-up of a checkpoint deferred for its delta -------------
  // One follow-up (flushes and a retry) per commit version.
  bool followup_queued_at(std::uint64_t commit_version) const { return followup_mark_ == commit_version; }
  void followup_queued(std::uint64_t commit_version) { followup_mark_ = commit_version; }

  // --- quiet time -------------------------------------------------------
  // The last visible version the timer's step saw and since when it has not
  // moved: the quiet-time checkpoint and idle reclamation read it.
  // Records `visible`; true when it moved (the quiet time starts again).
  bool observe_visible(std::uint64_t visible, Clock::time_point now) {
    if (visible == quiet_version_) return false;
    quiet_version_ = visible;
    quiet_since_ = now;
    return true;
  }
  // The next quiet-time attempt waits for another full interval.
  void restart_quiet(Clock::time_point now) { quiet_since_ = now; }
  // Whether `visible` is the version last seen and has stood for `interval`.
  bool quiet_for(std::uint64_t visible, Clock::time_point now, Clock::duration interval) const {
    return visible == quiet_version_ && now - quiet_since_ >= interval;
  }

 private:
  std::uint64_t next_snapshot_id_ = 0;
  bool publishing_ = false;
  bool pruning_ = false;
  std::uint64_t checkpoints_waiting_ = 0;
  std::optional<std::uint64_t> followup_mark_;
  std::uint64_t quiet_version_ = 0;
  Clock::time_point quiet_since_{};
};

}  // namespace velmor::storage
