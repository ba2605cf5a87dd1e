/*
 * Boils storage's reading of host memory down to one optional number and passes text quoting
 * straight to storage, keeping no state.
 */
#include "engine/persistence/storage_facts.h"

#include "storage/base/debug_writer.h"
#include "storage/lifecycle/host_memory.h"

namespace velmor::engine {

std::optional<std::uint64_t> host_memory_bytes() {
  const storage::HostMemory memory = storage::detect_host_memory();
  std::optional<std::uint64_t> bytes = memory.available_bytes;
  // With 8 GiB available and a limit of 2 GiB the answer is 2 GiB; a limit alone is used as it
  // stands.
  if (memory.limit_bytes && (!bytes || *memory.limit_bytes < *bytes)) bytes = memory.limit_bytes;
  return bytes;
}

void append_quoted_debug(std::string& out, std::string_view text) { storage::append_quoted_debug(out, text); }

}  // namespace velmor::engine
