#pragma once
// Commits acknowledged after the command that made them.
//
// A caller that runs one command at a time per database above storage (the
// Python handle's executor mutex) would hold that turn through every
// "always" commit's fsync, so no two commits could ever share one. Such a
// caller opens a DeferredSyncScope on its thread around a command: the
// commits the command makes on an "always" runtime are written to the log
// and made visible without waiting for their sync, and once the caller has
// let the next command start, and before it answers, it waits for a sync
// that covers everything visible when its command ended (its own commits
// and any unsynced ones it may have read). While one caller's sync runs,
// the commands of others append behind it; the next sync covers them all.
//
// Commits made on a thread without a scope are synced before they return,
// as before. A caller that opens a scope must wait (see
// storage/api/durability_point.h) before it answers anyone.

namespace velmor::storage {

class DeferredSyncScope {
 public:
  DeferredSyncScope() { ++depth(); }
  ~DeferredSyncScope() { --depth(); }
  DeferredSyncScope(const DeferredSyncScope&) = delete;
  DeferredSyncScope& operator=(const DeferredSyncScope&) = delete;

  // Whether the calling thread is inside a scope.
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int open = 0;
    return open;
  }
};

}  // namespace velmor::storage
