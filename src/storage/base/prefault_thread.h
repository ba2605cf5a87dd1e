#pragma once
// The prefault thread: one background thread for the process, while a
// runtime is open, that readies memory before a writer's thread needs it.
//
// The first touch of a fresh page faults: the kernel finds or creates the
// page (for a shared file mapping, in the page cache; for anonymous memory,
// zeroed, 2 MiB at once for a huge page) and maps it, some microseconds a
// page, on the thread that touches it. Where a writer knows which memory
// it will fill next, this thread faults it in ahead of it, and unmaps what
// the writer is done with. Nothing it does changes what the memory holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmor::storage {

// Runs `work` on the prefault thread, later. False, and `work` dropped
// unrun, when the thread cannot take it: nothing holds it (see below), it
// could not be started, this is a child forked from the process that runs
// it, or its short queue is full (the thread gets no processor). So `work`
// must be something the caller can go without or do itself.
bool run_on_prefault_thread(std::function<void()> work);

// While one of these lives the thread may run; when the last one goes, the
// thread finishes the work queued and is joined. Every open runtime holds
// one, so a closed database leaves no thread behind.
class PrefaultThreadUse {
 public:
  PrefaultThreadUse();
  PrefaultThreadUse(const PrefaultThreadUse&);
  PrefaultThreadUse& operator=(const PrefaultThreadUse&) { return *this; }
  ~PrefaultThreadUse();
};

// A range mapped with mmap, unmapped when its last holder lets go: the
// writer holds it while it stores, the prefault thread while it works on it.
class SharedMapping {
 public:
  SharedMapping(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Faults every page of a writable range in writable, without storing to
// it, here and now. A page past the end of a mapped file (cut meanwhile)
// ends the work without a signal.
void prefault_writable(std::uint8_t* data, std::size_t size);
// The same for a whole mapping: its first `now_bytes` here at once, the
// rest on the prefault thread (else here too). The caller stores from the
// mapping's start on, and the pages done here carry its stores while the
// thread, which may wait for a processor on a busy machine, gets ahead of
// them. Stores may go on meanwhile; one that reaches a page first faults it
// itself.
void prefault_mapping(std::shared_ptr<const SharedMapping> mapping, std::size_t now_bytes);

// Lets go of `mapping` on the prefault thread (else here), so that the
// unmapping, when this was the last holder, costs the caller nothing.
void release_mapping(std::shared_ptr<const SharedMapping> mapping);

}  // namespace velmor::storage
