// The runtime cell: its parts are reached only under the runtime mutex,
// through the guard or a lock the caller proves it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/panic.h"
#include "runtime_fixture.h"
#include "storage/cache/runtime_cell.h"
#include "storage/cache/cache_runtime.h"

namespace velmor::storage {
namespace {

using testing::main_branch;
using testing::open_cache;
using testing::OpenedRuntime;
using testing::put;

// What code holding only a cell could try.
template <class C>
concept CoreWithoutLock = requires(C& c) { c.core(); };
template <class C>
concept DurableWithoutLock = requires(C& c) { c.durable(); };
template <class C>
concept MembersInReach = requires(C& c) { c.core_; } || requires(C& c) { c.durable_; } ||
                         requires(C& c) { c.mutex_; };
template <class C>
concept CoreUnderLock = requires(C& c, const std::unique_lock<std::mutex>& held) {
  { c.core(held) } -> std::same_as<CacheRuntime&>;
};

static_assert(!CoreWithoutLock<RuntimeCell>, "the core needs the guard or a held lock");
static_assert(!DurableWithoutLock<RuntimeCell>, "the durable parts need the guard or a held lock");
static_assert(!MembersInReach<RuntimeCell>, "the mutex and the parts are private");
static_assert(CoreUnderLock<RuntimeCell>);
static_assert(CoreWithoutLock<LockedRuntime> && DurableWithoutLock<LockedRuntime>);
// A guard is made only by its cell, and never duplicated.
static_assert(!std::is_constructible_v<LockedRuntime, RuntimeCell&>);
static_assert(!std::is_constructible_v<LockedRuntime, std::unique_lock<std::mutex>>);
static_assert(!std::is_copy_constructible_v<LockedRuntime> && !std::is_copy_assignable_v<LockedRuntime>);
static_assert(std::is_nothrow_move_constructible_v<LockedRuntime>);
static_assert(!std::is_copy_constructible_v<RuntimeCell>);

// Maintenance runs inline on the committing thread: no worker takes the
// mutex behind the test's back.
OpenedRuntime open_quiet() {
  OpenOptions options;
  options.background_inline = 1;
  return open_cache(options);
}

RuntimeCell& cell_of(OpenedRuntime& rt) { return *rt.runtime->shell()->runtime; }

bool taken_elsewhere(RuntimeCell& cell) {
  bool free = false;
  std::thread([&] { free = cell.try_lock().has_value(); }).join();
  return !free;
}

TEST(RuntimeCell, GuardHoldsTheMutexAndReleasesItOnlyThroughItself) {
  OpenedRuntime rt = open_quiet();
  RuntimeCell& cell = cell_of(rt);
  EXPECT_EQ(cell.durability(), Durability::NotDurable);

  LockedRuntime locked = cell.lock();
  EXPECT_EQ(locked.durable(), nullptr);
  const std::uint64_t before = locked.core().visible_version.value;
  EXPECT_TRUE(taken_elsewhere(cell));

  // A commit started while the guard is held gets through once the guard
  // lets go of the mutex, and the guard holds it again afterwards.
  std::atomic<bool> committed = false;
  std::thread writer([&] {
    put(*rt.runtime, main_branch(), "k", "v");
    committed = true;
  });
  locked.unlocked([&] { writer.join(); });
  EXPECT_TRUE(committed);
  EXPECT_TRUE(locked.owns_lock());
  EXPECT_TRUE(taken_elsewhere(cell));
  EXPECT_EQ(locked.core().visible_version.value, before + 1);

  // Released in two steps: the parts are out of reach meanwhile.
  locked.unlock();
  EXPECT_FALSE(taken_elsewhere(cell));
  EXPECT_THROW((void)locked.core(), PanicError);
  EXPECT_THROW((void)locked.durable(), PanicError);
  locked.lock();
  EXPECT_EQ(locked.core().visible_version.value, before + 1);

  // Moved: the new guard holds the mutex, the old one reaches nothing.
  LockedRuntime moved = std::move(locked);
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_THROW((void)locked.core(), PanicError);  // NOLINT(bugprone-use-after-move)
}

TEST(RuntimeCell, UnlockedTakesTheMutexBackWhenItsStepThrows) {
  OpenedRuntime rt = open_quiet();
  RuntimeCell& cell = cell_of(rt);
  LockedRuntime locked = cell.lock();
  EXPECT_THROW(locked.unlocked([&]() -> int {
    EXPECT_FALSE(taken_elsewhere(cell));
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(locked.owns_lock());
  EXPECT_TRUE(taken_elsewhere(cell));
  EXPECT_EQ(locked.unlocked([] { return 7; }), 7);
}

// A plain lock stands for the guard only when it owns this cell's mutex.
TEST(RuntimeCell, PlainLockIsCheckedBeforeThePartsAreHandedOut) {
  OpenedRuntime rt = open_quiet();
  OpenedRuntime other = open_quiet();
  RuntimeCell& cell = cell_of(rt);

  std::unique_lock<std::mutex> held = cell.lock().release();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_TRUE(taken_elsewhere(cell));
  EXPECT_NO_THROW((void)cell.core(held));
  EXPECT_THROW((void)cell_of(other).core(held), PanicError);

  LockedRuntime adopted = cell.adopt(std::move(held));
  EXPECT_TRUE(adopted.owns_lock());
  held = std::move(adopted).release();
  held.unlock();
  EXPECT_THROW((void)cell.core(held), PanicError);
  EXPECT_THROW((void)cell.durable(held), PanicError);
  EXPECT_THROW((void)cell.adopt(std::move(held)), PanicError);

  std::mutex foreign;
  std::unique_lock<std::mutex> wrong(foreign);
  EXPECT_THROW((void)cell.core(wrong), PanicError);
  EXPECT_FALSE(taken_elsewhere(cell));
}

}  // namespace
}  // namespace velmor::storage
