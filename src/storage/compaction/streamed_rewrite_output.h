#pragma once
// Rewrite outputs written to their table object while they are built, so an
// output may be far larger than the generated-artifact pool.
//
// The object is created at its final name ("tables/<branch>/l<NNNN>/<identity>",
// never over an existing object: rewrite output names are salted per
// attempt) holding zeros where the header goes, filled through an append
// handle as data blocks are cut, given its header last and synced. Until
// then no manifest or branch state names it: an object left part-written
// by a failure or a crash is only an unreferenced object, which the reclaim
// sweep removes once the writer's in-flight registration is gone.
//
// A stream abandoned before its finish (the rewrite was stopped) removes its
// object at once; a removal that fails leaves it to the sweep as above.
//
// A backend without append handles gets no stream: its outputs are built
// whole in memory and published as before.

#include <cstdint>
#include <expected>
#include <memory>

#include "storage/backend/object_backend.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

// The stream of a new object `name`; null when the backend cannot stream
// (nothing is left behind then). Failures: RewritePublicationFailed
// "table rewrite output stream open failed" (an object already under the
// name included).
std::expected<std::shared_ptr<RewriteOutputStream>, LifecycleError> open_streamed_table_object(
    const BackendHandle& backend, const ObjectName& name);

// The read-back of a streamed object by ranges: its size and the CRC-32 of
// all its bytes must be what the builder wrote. Failures are
// RewritePublicationOrphaned naming the object.
std::expected<void, LifecycleError> verify_streamed_table_object(const ObjectBackend& backend, const ObjectName& name,
                                                                 std::uint64_t byte_count, std::uint32_t crc32);

}  // namespace velmor::storage
