// Durable assembly: the writer lock, the database manifest and the WAL of a
// directory database, taken in that order. Nothing is replayed here; a
// failure drops what was built, the writer lock with it.

#include "core/log.h"
#include "storage/names/object_layout.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/storage_plan.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/database_manifest_open.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_scan.h"

namespace velmor::storage {
namespace {

std::unexpected<LifecycleError> assembly_plan_error(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::InvalidOpenPlan{reason}});
}

}  // namespace

std::expected<std::unique_ptr<DurableRuntime>, LifecycleError> assemble_durable_runtime(const DurableOpenPlan& plan,
                                                                                       BackendHandle backend) {
  if (auto ok = validate_durable_open_plan(plan); !ok) return std::unexpected(ok.error());
  if (!backend) return assembly_plan_error("durable local assembly requires durable policy");
  // The plan names every capability the durable runtime uses (reads, listings,
  // metadata, the WAL's appends, durable publication and sync, the writer
  // lock): a backend lacking one is refused here, before the lock is taken.
  auto storage = plan_storage_for_backend(plan.facts, backend->capabilities());
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (storage->storage_policy != StoragePolicy::DurableLocal) {
    return assembly_plan_error("durable local assembly requires durable policy");
  }

  auto durable = std::make_unique<DurableRuntime>();
  durable->plan = plan;
  durable->backend = backend;

  auto lock = backend->acquire_writer_lock(writer_lock_object_name());
  if (!lock) return std::unexpected(lifecycle_error_from_backend_open_error(std::move(lock.error())));
  durable->writer_lock = std::move(*lock);

  DatabaseManifestRequest request;
  request.codec_id = plan.codec_id;
  auto loaded = load_or_create_database_manifest(*backend, request);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto ok = check_database_manifest_identity(loaded->manifest, request); !ok) return std::unexpected(ok.error());
  durable->manifest = loaded->manifest;
  durable->manifest_existed = loaded->existed;
  durable->database_id = loaded->manifest.database_id;

  if (loaded->existed) {
    auto missing = wal_segments_missing(true, backend.get());
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (*missing) {
      // A manifest that attests nothing, in a directory with no other
      // durable object, is a creation interrupted before its first WAL
      // segment: the open finishes it. Anything else lost its log.
      const DatabaseManifest& m = loaded->manifest;
      const bool attests_nothing = !m.snapshot_id && !m.snapshot_watermark && !m.flushed_through_commit_id;
      auto others = durable_objects_exist(*backend);
      if (!others) return std::unexpected(std::move(others.error()));
      // A branch catalog means branches were made, and commits may have been.
      auto catalog = load_branch_catalog(*backend);
      const bool catalog_absent = catalog.has_value() && !catalog->has_value();
      const bool lossy = plan.facts.recovery_fallback == RecoveryFallback::Lossy;
      const bool interrupted_creation = attests_nothing && !*others && catalog_absent;
      if (!interrupted_creation && !lossy) {
        return std::unexpected(LifecycleError{LifecycleError::RecoveryCorruption{
            "database manifest attests a checkpoint but no WAL segment objects exist", {}}});
      }
      durable->found.wal_chain_missing = !interrupted_creation;
    }
  }

  WalSettings settings;
  settings.segment_size = plan.wal_segment_size;
  settings.append_buffer_bytes = plan.wal_append_buffer_bytes;
  settings.append_flush_interval = plan.wal_flush_interval;
  settings.sync_each_append = plan.always;
  // Both modes reserve ahead, so that a sync commits no file size.
  settings.reserve_chunk_bytes = kWalReserveChunkBytes;
  settings.codec_id = plan.wal_codec_id;
  // The log's segment ids must run without a hole: truncation only ever
  // removes the lowest segments, each removal synced before the next, so a
  // missing id between two listed ones is commits lost, never a cleanup.
  // Refused in a lossy open too: replaying around the hole would apply the
  // later commits over a state that lacks the ones before them.
  if (auto contiguous = check_wal_segment_contiguity(*backend); !contiguous) {
    return std::unexpected(lifecycle_error_from_wal_open_error(std::move(contiguous.error())));
  }
  auto wal = open_wal_service(backend, durable->database_id, durable->manifest.active_wal_segment, settings);
  if (!wal) return std::unexpected(lifecycle_error_from_wal_open_error(std::move(wal.error())));
  if (wal->active_segment_id > durable->manifest.active_wal_segment) {
    const std::string manifest_segment = std::to_string(durable->manifest.active_wal_segment);
    const std::string resumed_segment = std::to_string(wal->active_segment_id);
    log_event(LogLevel::Warn, "velmor_storage::lifecycle::durable",
              "WAL writer resumed past the manifest's stale segment pointer",
              {{"manifest_segment", manifest_segment}, {"resumed_segment", resumed_segment}});
  }
  durable->wal = std::make_unique<DurableWalAdapter>(std::move(*wal));
  durable->manifest_writer = std::make_unique<DatabaseManifestWriter>(backend);
  return durable;
}

}  // namespace velmor::storage
