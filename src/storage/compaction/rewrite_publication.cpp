/*
 * Turns built rewrite outputs into stored, reopened tables and then installs them in a branch.
 * Publication comes first: one artifact at a time is stored, or verified when its stream already
 * stored it, and comes back as a descriptor paired with the facts of its object. Installation then
 * checks that the objects still exist, records their identities in a copy of the catalog, changes
 * the branch state, and replaces the live catalog only after that change succeeded. Errors tell
 * apart a publication that failed, one whose result is uncertain, stored objects left unreferenced
 * (orphaned), and an object a sweep removed meanwhile. The closing functions mark a result and its
 * pass report when the manifest needs recovery.
 */
#include "storage/compaction/rewrite_publication.h"

#include "storage/backend/object_publication.h"
#include "storage/branch/branch_owned_table.h"
#include "storage/names/object_layout.h"
#include "storage/compaction/streamed_rewrite_output.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/immutable_table.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// One name per output, in the outputs' order; an empty list gives an empty list.
std::vector<ObjectName> names_of(const std::vector<PublishedRewriteTable>& outputs) {
  std::vector<ObjectName> names;
  for (const auto& o : outputs) names.push_back(ObjectName::from_trusted(o.published.object_name));
  return names;
}

// For a failure that comes after `object` was stored: the error carries the object's name, so it
// can still be found, and keeps the original failure as its source.
L orphan(const std::string& object, StaticText reason, L source) {
  return L{L::RewritePublicationOrphaned{{ObjectName::from_trusted(object)}, reason, share_error(std::move(source))}};
}

// The flush's publication errors carry flush texts; a rewrite reports its
// own for the same step, with the step's failure as the source.
L rewrite_publish_error(const L& error, const std::string& object) {
  // Tested before the failed cases because the object may exist after all: an uncertain publish
  // must stay uncertain and not be reported as a failure before visibility. The source is passed
  // on directly, without the flush error around it.
  if (const auto* uncertain = error.get_if<L::FlushPublicationUncertain>()) {
    // The two uncertain cases are told apart by the reason text alone. Any other text counts as
    // unknown visibility, which claims less about the object than unconfirmed durability does.
    const bool unconfirmed = uncertain->reason.view() == "table object publish durability unconfirmed";
    return L{L::RewritePublicationUncertain{{ObjectName::from_trusted(object)},
                                            unconfirmed ? StaticText("table rewrite output publish durability unconfirmed")
                                                        : StaticText("table rewrite output publish visibility unknown"),
                                            uncertain->source}};
  }
  struct Mapping {
    std::string_view flush;
    StaticText rewrite;
  };
  // The left texts are compared whole with the reason of the flush error, so a reworded flush text
  // stops matching and falls through to the last return. For example, "table object already
  // exists" is reported as "table rewrite output already exists".
  const Mapping kMappings[] = {
      {"table object layout failed", "table rewrite object layout failed"},
      {"table object decode failed", "table rewrite object decode failed"},
      {"table object publish metadata invalid", "table rewrite object publish metadata invalid"},
      {"table object publish unsupported", "table rewrite output publish unsupported"},
      {"table object already exists", "table rewrite output already exists"},
      {"table object publish failed before visibility", "table rewrite output publish failed before visibility"},
  };
  if (const auto* lower = error.get_if<L::LowerLayer>()) {
    for (const Mapping& m : kMappings) {
      if (lower->reason.view() == m.flush) {
        // A source held by the flush error is passed on alone, so the flush text drops out of the
        // chain. Without one, the whole flush error becomes the source and the cause is not lost.
        return L{L::RewritePublicationFailed{m.rewrite, lower->source ? lower->source : share_error(error)}};
      }
    }
  }
  // Reached by a lower-layer error with an unlisted reason and by any other kind of error. The
  // text is fixed, so the whole error is kept as the source to say what really happened.
  return L{L::RewritePublicationFailed{"table rewrite output publish failed before visibility", share_error(error)}};
}

// The installable table of a published output and its reader.
std::expected<PublishedRewriteTable, LifecycleError> published_rewrite_table(
    const BranchId& branch_id, BranchLevel level, const TableArtifact& artifact,
    const std::optional<RewriteProvenance>& provenance, const PublishedTableObject& published,
    ImmutableTableReader reader) {
  // Each refusal in this function is an orphan error: the object is already stored when it runs,
  // so the error has to name it.
  const std::string& object = published.object_name;
  const std::string identity(artifact.facts.object.text());
  // The table is named by the artifact, its reader by the stored object it
  // reopened: they must be one table.
  if (auto named = check_table_descriptor_identity(view_of(identity), reader.facts); !named) {
    return std::unexpected(orphan(object, "table rewrite published output before descriptor validation failed",
                                  lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed",
                                                        std::move(named.error()))));
  }
  // The reader moves into shared ownership here, so the identity check on its facts has to come
  // before. The descriptor's table source takes the shared reader, and its resident size goes out
  // as reader_charge_bytes.
  auto shared = std::make_shared<const ImmutableTableReader>(std::move(reader));
  const std::uint64_t resident = table_reader_resident_bytes(*shared);
  TableDescriptor d = level_table_from_artifact(artifact, level, bytes_of(identity), branch_id,
                                                std::make_shared<ImmutableTableSource>(shared));
  // A level table needs rows and both ends of its key range, so a missing key is refused like a
  // zero row count. Provenance is present only for a materialization output, which is why it
  // selects the "replacement" text.
  if (d.row_count == 0 || !d.first_key || !d.last_key) {
    return std::unexpected(orphan(object,
                                  provenance ? StaticText("table rewrite published replacement before branch table validation failed")
                                             : StaticText("table rewrite published output before branch table validation failed"),
                                  L{L::MaintenanceTaskFailed{"rewrite output table holds no rows"}}));
  }
  // A plain compaction output is recorded with fork version 0, so a materialization that carries 0
  // is refused here, before it can reach the catalog.
  if (provenance && provenance->fork_version == 0) {
    return std::unexpected(orphan(object, "table rewrite published replacement before provenance validation failed",
                                  lifecycle_lower_layer(LowerLayerKind::Format, "table rewrite provenance invalid",
                                                        StorageFormatError{StorageFormatError::InvalidValue{"materialization_fork_version"}})));
  }
  PublishedRewriteTable out;
  out.table = std::move(d);
  out.published = published;
  out.reader_charge_bytes = resident;
  out.provenance = provenance;
  out.reused = published.reused;
  return out;
}

// An output its stream already made whole and durable: read back by ranges
// (size and checksum of every byte), then reopened like any other.
std::expected<PublishedRewriteTable, LifecycleError> publish_streamed_artifact(
    const BranchId& branch_id, BranchLevel level, const RewriteTableSource& source, const TableArtifact& artifact,
    const std::optional<RewriteProvenance>& provenance, const StorageBudgetLedger* budget) {
  const std::string identity(artifact.facts.object.text());
  auto name = table_data_object_name(branch_id.to_string(), level, identity);
  if (!name) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object layout failed", name.error()));
  }
  // The expected size and checksum come from the artifact, where the in-memory path compares the
  // bytes themselves. The error is passed on as it stands, not wrapped as an orphan.
  if (auto ok = verify_streamed_table_object(*source.backend, *name, artifact.facts.byte_count, artifact.object_crc32);
      !ok) {
    return std::unexpected(ok.error());
  }
  const TableObjectFacts& f = artifact.facts;
  // The facts are those gathered while the table was built. The closing false says the object was
  // not reused: its own stream wrote it.
  const PublishedTableObject published{name->text(), f.byte_count, f.row_count, f.commit_min,
                                       f.commit_max,  f.data_block_count, false};
  auto reader = open_stored_table_reader(source.backend, source.block_cache, identity, published);
  if (!reader) {
    return std::unexpected(orphan(published.object_name, "table rewrite published output before lazy reader reopen failed",
                                  std::move(reader.error())));
  }
  // Its stream stored it while it was built, so its reader is measured
  // here; refused, it stays behind unreferenced and the inputs stay.
  if (budget != nullptr) {
    if (auto fits = admit_table_reader(*budget, table_reader_resident_bytes(*reader), artifact_holds_one_key(artifact),
                                       "table rewrite reader exceeds storage budget");
        !fits) {
      return std::unexpected(fits.error());
    }
  }
  return published_rewrite_table(branch_id, level, artifact, provenance, published, std::move(*reader));
}

}  // namespace

// Publishes one output and returns its installable table. For an artifact held in memory the order
// is budget, store, compare, reopen, warm the cache, describe. The budget checks come before the
// store, so a refusal there leaves no object behind; a failure after the store may leave one. A
// null `budget` skips the budget checks on both paths.
std::expected<PublishedRewriteTable, LifecycleError> publish_rewrite_artifact(
    const BranchId& branch_id, BranchLevel level, const RewriteTableSource& source, const TableArtifact& artifact,
    const std::optional<RewriteProvenance>& provenance, const StorageBudgetLedger* budget) {
  const std::string identity(artifact.facts.object.text());
  // Has to come before the budget block and the publish: a streamed output is already stored, so
  // it skips the artifact reservation and only has its reader admitted, after it was reopened.
  if (artifact.streamed) return publish_streamed_artifact(branch_id, level, source, artifact, provenance, budget);
  if (budget != nullptr) {
    if (auto fits = reserve_artifact_budget(*budget, artifact, "table rewrite artifact exceeds generated artifact budget");
        !fits) {
      return std::unexpected(fits.error());
    }
    // A reader the next open would refuse is never stored.
    auto charge = table_object_reader_charge(artifact.bytes, identity);
    // The charge is computed from the built bytes, so bytes that cannot be measured as a table
    // also end the publication before anything is stored.
    if (!charge) {
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed", charge.error()));
    }
    if (auto fits = admit_table_reader(*budget, *charge, artifact_holds_one_key(artifact),
                                       "table rewrite reader exceeds storage budget");
        !fits) {
      return std::unexpected(fits.error());
    }
  }
  auto published = publish_table_object(*source.backend, branch_id, level, identity, artifact.bytes, artifact.facts);
  if (!published) {
    // A failed publish returns no object name, so it is derived again for the error. When the name
    // layout itself is what fails, the bare identity stands in.
    auto name = table_data_object_name(branch_id.to_string(), level, identity);
    return std::unexpected(rewrite_publish_error(published.error(), name ? name->text() : identity));
  }
  const std::string& object = published->object_name;
  const ObjectName name = ObjectName::from_trusted(object);
  // True only when the lookup succeeded and found nothing. A failed lookup counts as not gone, so
  // the caller reports the failure it already holds and does not claim a sweep.
  auto gone = [&]() -> bool {
    auto exists = object_exists(*source.backend, name);
    return exists && !*exists;
  };
  // An object already there is taken over only when it holds these bytes.
  auto same = stored_object_matches(*source.backend, name, artifact.bytes);
  // A comparison that could not be made is treated like a mismatch: without proof of equal bytes
  // the object is not used.
  if (!same || !*same) {
    if (published->reused) {
      // A reused object was there before this call, so a sweep may have removed it between the
      // publish and the comparison. That case gets its own error, apart from an object that is
      // present with other bytes.
      if (gone()) return std::unexpected(L{L::RewriteOutputRacedSweep{name}});
      return std::unexpected(L{L::RewritePublicationFailed{"table rewrite existing output does not match expected bytes",
                                                           nullptr}});
    }
    // This call wrote the object itself, so the error names it as an orphan. A reused object with
    // other bytes is reported as a plain failure above, since it was not created here.
    return std::unexpected(orphan(object, "table rewrite published output before byte-exact validation failed",
                                  L{L::MaintenanceTaskFailed{"stored table object bytes differ from the built table"}}));
  }
  auto reader = open_stored_table_reader(source.backend, source.block_cache, identity, *published);
  if (!reader) {
    // Asked again because the sweep may also fall between the comparison and the reopening.
    if (published->reused && gone()) return std::unexpected(L{L::RewriteOutputRacedSweep{name}});
    return std::unexpected(orphan(object, "table rewrite published output before lazy reader reopen failed",
                                  std::move(reader.error())));
  }
  // Warming takes the blocks from the bytes in memory and comes after the comparison, so the cache
  // is filled only with content that matched the stored object. The streamed path does not warm
  // the cache.
  if (auto warmed = warm_block_cache_from_artifact(*reader, artifact.bytes); !warmed) {
    return std::unexpected(orphan(object, "table rewrite published output before block-cache warming failed",
                                  lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed",
                                                        std::move(warmed.error()))));
  }
  return published_rewrite_table(branch_id, level, artifact, provenance, *published, std::move(*reader));
}

// Derives the object name from branch, level and identity exactly as publication does, so the
// guard holds the very object the output is stored under. A hold the guard refuses is reported as
// a raced sweep, a name that cannot be derived as a failed publication.
std::expected<void, LifecycleError> retain_rewrite_output_name(InflightGuard& guard, const BranchId& branch_id,
                                                               BranchLevel level, std::string_view identity) {
  auto name = table_data_object_name(branch_id.to_string(), level, identity);
  if (!name) {
    return std::unexpected(
        L{L::RewritePublicationFailed{"rewrite output object name derivation failed", share_error(std::move(name.error()))}});
  }
  if (!retain_inflight_table_object(guard, std::string(name->text()))) {
    return std::unexpected(L{L::RewriteOutputRacedSweep{std::move(*name)}});
  }
  return {};
}

// Looks up the names in order and stops at the first that is missing or cannot be checked. An
// empty list succeeds without asking the backend. The install functions call it before they touch
// the catalog copy or the branch state.
std::expected<void, LifecycleError> ensure_rewrite_outputs_not_swept(const std::vector<std::string>& output_names,
                                                                     ObjectBackend& backend) {
  for (const std::string& n : output_names) {
    const ObjectName name = ObjectName::from_trusted(n);
    auto exists = object_exists(backend, name);
    if (!exists) {
      // A failed lookup does not show that the object is gone, so it stops the install as a
      // publication failure and not as a raced sweep.
      return std::unexpected(L{L::RewritePublicationFailed{"table rewrite object metadata failed", share_error(exists.error())}});
    }
    if (!*exists) return std::unexpected(L{L::RewriteOutputRacedSweep{name}});
  }
  return {};
}

// Stops at the first identity that cannot be recorded and leaves the earlier ones in `catalog`.
// The callers therefore pass a copy and drop it on failure.
std::expected<void, LifecycleError> record_rewrite_output_identities(TableManifestCatalog& catalog,
                                                                     const std::vector<PublishedRewriteTable>& outputs) {
  for (const PublishedRewriteTable& o : outputs) {
    // Compaction is the default, with an empty source branch and fork version 0. Only an output
    // that carries provenance is recorded as a materialization, with the branch and version it
    // came from.
    TableProvenance provenance{TableProvenanceKind::Compaction, {}, 0};
    if (o.provenance) {
      provenance = TableProvenance{TableProvenanceKind::Materialization, o.provenance->source_branch,
                                   o.provenance->fork_version};
    }
    const PublishedTableObject& p = o.published;
    // The identity is taken from the descriptor and the name and facts from the published object,
    // so the entry ties the table in the branch to what was stored.
    auto recorded = record_durable_table_identity(
        catalog, std::string(o.table.identity.begin(), o.table.identity.end()), p.object_name,
        DurableTableFacts{p.byte_count, p.row_count, p.commit_min, p.commit_max, p.data_block_count}, provenance);
    if (!recorded) return recorded;
  }
  return {};
}

// Folds the outputs published before a failure into that failure. With a and b published and an
// orphan error naming c, the result names c, a, b and keeps the reason and source of the first
// error. With nothing published the failure is returned unchanged.
LifecycleError orphaned_rewrite_error(const std::vector<PublishedRewriteTable>& published, LifecycleError failure) {
  if (published.empty()) return failure;
  std::vector<ObjectName> names = names_of(published);
  if (const auto* orphaned = failure.get_if<L::RewritePublicationOrphaned>()) {
    L::RewritePublicationOrphaned merged = *orphaned;
    merged.objects.insert(merged.objects.end(), names.begin(), names.end());
    return L{std::move(merged)};
  }
  // A raced sweep is returned unwrapped so that it can still be recognized by its type; the names
  // of the published outputs are not added to it.
  if (failure.is<L::RewriteOutputRacedSweep>()) return failure;
  return L{L::RewritePublicationOrphaned{std::move(names), "table rewrite partially published outputs before failure",
                                         share_error(std::move(failure))}};
}

// Installs a prepared compaction step. The live catalog is assigned only after the branch install
// succeeded, so a failure on the way leaves it as it was. A step without outputs changes the
// branch state alone and never touches the catalog.
std::expected<TableRewriteResult, LifecycleError> publish_compaction_outputs(BranchState& state,
                                                                            TableManifestCatalog& catalog,
                                                                            PreparedCompactionOutputs prepared,
                                                                            ObjectBackend& backend) {
  TableRewriteResult result;
  result.elapsed = prepared.elapsed;
  result.bytes_read = prepared.bytes_read;
  result.bytes_written = prepared.bytes_written;
  result.promoted_bytes = prepared.promoted_bytes;
  // The overlaps are listed along with the inputs, inputs first, because the step reads tables
  // from both lists. A plan without a candidate leaves the list empty.
  if (prepared.plan.candidate) {
    for (const auto* list : {&prepared.plan.candidate->inputs, &prepared.plan.candidate->overlaps}) {
      for (const CompactionTableRef& r : *list) result.input_identities.emplace_back(r.identity.begin(), r.identity.end());
    }
  }
  // Absent outputs differ from a present but empty list. Absent ones mean no candidate, or a plan
  // applied without new tables; an empty list goes on through the lower path, installs no tables
  // and ends as Installed.
  if (!prepared.outputs) {
    if (!prepared.plan.candidate) {
      result.status = RewriteStatus::NoCandidate;
      return result;
    }
    // A promotion moves one table a level down; nothing is published.
    auto applied = install_compaction_output(state, prepared.request, prepared.plan, {});
    // No object was published for this step, so the failure is a plain lower-layer error with no
    // orphans to name.
    if (!applied) {
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed",
                                                   std::move(applied.error())));
    }
    // A plan applied without outputs that is no promotion (every input row
    // dropped) changed the levels only; the caller stages the manifest after
    // every applied step, so the result does not ask for it.
    result.status = applied->metadata_promotion ? RewriteStatus::Installed : RewriteStatus::Applied;
    result.applied = std::move(*applied);
    return result;
  }
  std::vector<PublishedRewriteTable>& outputs = *prepared.outputs;
  std::vector<std::string> names;
  for (const auto& o : outputs) names.push_back(o.published.object_name);
  if (auto ok = ensure_rewrite_outputs_not_swept(names, backend); !ok) return std::unexpected(ok.error());
  // Identities are recorded in this copy, so a failure there or in the branch install needs no
  // undoing in the live catalog.
  TableManifestCatalog next = catalog;
  if (auto ok = record_rewrite_output_identities(next, outputs); !ok) {
    return std::unexpected(L{L::RewritePublicationOrphaned{names_of(outputs),
                                                           "table rewrite published output before catalog update failed",
                                                           share_error(std::move(ok.error()))}});
  }
  std::vector<TableDescriptor> tables;
  for (auto& o : outputs) tables.push_back(o.table);
  auto applied =
      install_compaction_output(state, prepared.request, prepared.plan, std::move(tables), prepared.rows_pruned);
  if (!applied) {
    return std::unexpected(L{L::RewritePublicationOrphaned{names_of(outputs),
                                                           "table rewrite published output before branch install failed",
                                                           share_error(std::move(applied.error()))}});
  }
  // The install was the last step that can return an error; from here the branch and the catalog
  // both know the new tables.
  catalog = std::move(next);
  result.applied = std::move(*applied);
  result.output_objects = std::move(names);
  result.status = RewriteStatus::Installed;
  return result;
}

// Every table passed in is checked and recorded in the catalog copy, but only those marked
// replaces_layer go to the branch install. With three tables of which two are marked, three
// identities are recorded and two descriptors are handed over.
std::expected<TableRewriteResult, LifecycleError> publish_materialization_output(
    BranchState& state, TableManifestCatalog& catalog, const MaterializationRequest& request,
    const PreparedMaterialization& prepared, std::vector<MaterializationPublishedTable> tables, ObjectBackend& backend) {
  TableRewriteResult result;
  std::vector<PublishedRewriteTable> outputs;
  std::vector<TableDescriptor> replacement;
  for (MaterializationPublishedTable& t : tables) {
    // The descriptor has to be copied before the next line moves the whole output away.
    if (t.replaces_layer) replacement.push_back(t.output.table);
    outputs.push_back(std::move(t.output));
  }
  std::vector<std::string> names;
  for (const auto& o : outputs) names.push_back(o.published.object_name);
  if (auto ok = ensure_rewrite_outputs_not_swept(names, backend); !ok) return std::unexpected(ok.error());
  // Read before the install, which may change the inherited layers; it only selects the status
  // when nothing was installed. With two inherited layers, index 1 is still there and index 2 is
  // gone.
  const bool layer_gone = request.layer_index >= state.inherited.size();
  TableManifestCatalog next = catalog;
  if (!outputs.empty()) {
    if (auto ok = record_rewrite_output_identities(next, outputs); !ok) {
      return std::unexpected(L{L::RewritePublicationOrphaned{
          names_of(outputs), "table rewrite published replacement before catalog update failed",
          share_error(std::move(ok.error()))}});
    }
    // Each reader must have opened the object the catalog now records, of
    // that size and block count: the descriptor alone does not say so.
    for (const auto& o : outputs) {
      const RecordedTableObject recorded{o.published.byte_count, o.published.data_block_count};
      if (auto ok = check_branch_owned_table(state.branch_id, o.table, &recorded); !ok) {
        return std::unexpected(L{L::RewritePublicationOrphaned{
            names_of(outputs), "table rewrite published replacement before materialization install failed",
            share_error(std::move(ok.error()))}});
      }
    }
  }
  auto installed = install_materialization_output(state, request, prepared, std::move(replacement));
  if (!installed) {
    // With outputs the error has to name their objects as orphans; without them a plain branch
    // failure says it all.
    if (outputs.empty()) {
      return std::unexpected(lifecycle_lower_layer(LowerLayerKind::BranchRuntime, "branch runtime failed",
                                                   std::move(installed.error())));
    }
    return std::unexpected(L{L::RewritePublicationOrphaned{
        names_of(outputs), "table rewrite published replacement before materialization install failed",
        share_error(std::move(installed.error()))}});
  }
  using Kind = MaterializationOutcome::Kind;
  // Only this outcome adopts the catalog copy and lists the objects. Any other drops the copy, so
  // no catalog entry points at tables the branch did not take.
  if (installed->kind == Kind::Installed) {
    result.status = RewriteStatus::Installed;
    catalog = std::move(next);
    result.output_objects = std::move(names);
  } else {
    // Nothing of the outputs was installed: their objects are unreferenced
    // and left to the sweep, the live catalog as it was.
    result.status = layer_gone ? RewriteStatus::NoInheritedLayer : RewriteStatus::NoCandidate;
  }
  // Moved last, since the status above is chosen from its kind.
  result.materialized = std::move(*installed);
  return result;
}

RecoveryHealth rewrite_publication_recovery_observation() {
  return RecoveryHealth::degraded(2, {RecoveryFault{kRewritePublicationNeedsRecovery, {}, 0, kMaintenanceFaultKind}});
}

// Overwrites the status, publish flag, health and error and leaves the other fields, so a result
// passed in still tells which tables went in and which objects came out.
TableRewriteResult rewrite_publication_needs_recovery(TableRewriteResult result, LifecycleError error) {
  result.status = RewriteStatus::ManifestNeedsRecovery;
  result.publish = true;
  result.observed_health = rewrite_publication_recovery_observation();
  result.error = std::move(error);
  return result;
}

// Changes the report only for the needs-recovery status. The outcome then reads Reclaimed although
// a deferral, a failure message and an error are set, so a reader of the report must not go by the
// outcome alone.
MaintenancePassReport rewrite_recovery_report(MaintenancePassReport report, const TableRewriteResult& result) {
  if (result.status != RewriteStatus::ManifestNeedsRecovery) return report;
  report.outcome = MaintenanceOutcome::Reclaimed;
  report.deferral = kRewriteManifestNeedsRecovery;
  report.failure_message = kRewriteManifestNeedsRecovery;
  report.observed_health = result.observed_health;
  report.error = result.error;
  return report;
}

// For a caller that has an error but no rewrite result: an empty result is marked first, so the
// report gets the same texts and health as in the other case.
MaintenancePassReport rewrite_manifest_needs_recovery(MaintenancePassReport report, LifecycleError error) {
  return rewrite_recovery_report(std::move(report), rewrite_publication_needs_recovery({}, std::move(error)));
}

}  // namespace velmor::storage
