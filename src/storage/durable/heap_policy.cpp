/*
 * Fixes glibc's mmap threshold once per process, unless the environment already tunes malloc; with
 * other C libraries the call does nothing.
 */
#include "storage/durable/heap_policy.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmor::storage {
namespace {

#if defined(__GLIBC__)
// Setting the threshold explicitly, even to this value, stops glibc from raising it as larger
// mapped blocks are freed.
constexpr int kMmapThresholdBytes = 128 * 1024;

bool user_chose_allocator_settings() {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos;
}
#endif

}  // namespace

void apply_durable_heap_policy() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (user_chose_allocator_settings()) return;
    (void)mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  });
#endif
}

}  // namespace velmor::storage
