/*
 * Turns a branch's tables into a table manifest, publishes it and keeps the catalog in step with
 * what the backend holds. Tables are first recorded as durable objects, and a build accepts a
 * branch table only if its record matches. A staging takes the branch's publish slot, builds the
 * manifest, syncs listed objects not yet synced, writes under the stager's lock, then records
 * identities, reachable names and sequence. One staging does this in a single run; the other lets
 * the caller's mutex go during the structure check, sync and write, and protects the listed
 * objects meanwhile.
 */
#include "storage/manifest/table_manifest_catalog.h"

#include <algorithm>
#include <limits>

#include "storage/names/object_layout.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/base/byte_io.h"
#include "storage/table/immutable_table.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using F = StorageFormatError;

constexpr std::uint64_t kMaxManifestTablesPerLevel = 16384;
// One pair is made per listed table, own and inherited, so this also caps a whole manifest: four
// full levels of 16,384 tables reach it.
constexpr std::uint64_t kMaxRowSplitPairs = 65536;
// Applies to internal keys too, which are 8 bytes longer than their physical part, so a physical
// key can in effect have at most 4088 bytes.
constexpr std::size_t kMaxCatalogKeyBound = 4096;

// Used where the branch and the catalog disagree or a number does not fit; format_failed is for
// values that a manifest may not hold. Both return std::unexpected, so a caller can return them
// whatever its own value type is.
std::unexpected<LifecycleError> publication_failed(StaticText reason) {
  return std::unexpected(L{L::TableManifestPublicationFailed{reason, {}}});
}

LifecycleError format_failure(F error) {
  return lifecycle_lower_layer(LowerLayerKind::Format, "table manifest format failed", std::move(error));
}

std::unexpected<LifecycleError> format_failed(StaticText field) {
  return std::unexpected(format_failure(F{F::InvalidValue{field}}));
}

// Byte order, negative when a comes first. When one view is a prefix of the other, the shorter
// comes first: "ab" against "abc" gives -1.
int compare_views(BytesView a, BytesView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The InternalKey without its 8-byte version suffix.
Bytes physical_part(const Bytes& internal) {
  // A key of 8 bytes or fewer gives an empty part, which the bounds check of a build then refuses.
  // A 20-byte key gives its first 12 bytes.
  if (internal.size() < 8) return {};
  return Bytes(internal.begin(), internal.end() - 8);
}

struct ReaderFacts {
  std::uint64_t byte_count = 0;
  std::uint32_t data_block_count = 0;
};

// Gives nothing when the table has no source or one that is not an ImmutableTableSource. The build
// takes that as a mismatch with the catalog, so a table without a stored reader cannot enter a
// manifest.
std::optional<ReaderFacts> stored_reader_facts(const TableDescriptor& table) {
  const auto* source = dynamic_cast<const ImmutableTableSource*>(table.source.get());
  if (source == nullptr) return std::nullopt;
  const ImmutableTableReader& reader = source->reader();
  return ReaderFacts{reader.facts.byte_count, reader.facts.data_block_count};
}

// The rules every level of a manifest keeps, with `table_order` as assigned
// before sorting: at most 16,384 tables, order equal to position, and no
// physical overlap above level 0.
std::expected<void, LifecycleError> check_level_relaxed(const TableManifestLevel& level) {
  if (level.tables.size() > kMaxManifestTablesPerLevel) {
    return std::unexpected(format_failure(F{F::InvalidLength{"tables"}}));
  }
  for (std::size_t t = 0; t < level.tables.size(); ++t) {
    if (level.tables[t].table_order != t) return format_failed("table_order");
    // Neighbours are enough once the level is sorted by first key. Sharing one key counts as
    // overlap: a table ending at "k5" followed by one starting at "k5" is refused.
    if (level.level > 0 && t > 0 &&
        compare_views(level.tables[t - 1].physical_last, level.tables[t].physical_first) >= 0) {
      return format_failed("physical_range_overlap");
    }
  }
  return {};
}

// Leaves out table_identity, which is the key the record was found by, and names_table_data, which
// follows from the object name.
bool same_recorded_facts(const DurableTableObject& a, const DurableTableObject& b) {
  if (a.table_object != b.table_object || a.byte_count != b.byte_count || a.row_count != b.row_count ||
      a.data_block_count != b.data_block_count || a.commit_first != b.commit_first ||
      a.commit_last != b.commit_last || a.provenance.kind != b.provenance.kind) {
    return false;
  }
  // The source branch and fork version count for this kind alone; for other kinds a difference in
  // them is not a conflict.
  if (a.provenance.kind == TableProvenanceKind::Materialization) {
    return a.provenance.source_branch_id == b.provenance.source_branch_id &&
           a.provenance.materialization_fork_version == b.provenance.materialization_fork_version;
  }
  return true;
}

// Sixteen bytes a pair, so the limit gives a payload of 1,048,576 bytes. The payload holds no
// table identity: a pair belongs to its table by position, own levels first, then the inherited
// layers in order. An empty list is an error here, so the caller leaves the extension out instead.
std::expected<TableManifestExtension, LifecycleError> row_split_extension(
    const std::vector<ManifestRowSplit>& pairs) {
  if (pairs.empty() || pairs.size() > kMaxRowSplitPairs) {
    return std::unexpected(format_failure(F{F::InvalidLength{"table_row_split_count"}}));
  }
  Bytes payload;
  payload.reserve(pairs.size() * 16);
  for (const ManifestRowSplit& p : pairs) {
    put_u64_le(payload, p.first);
    put_u64_le(payload, p.second);
  }
  auto ext = new_table_manifest_extension("storage.table_row_split", true, std::move(payload));
  if (!ext) return std::unexpected(format_failure(std::move(ext.error())));
  return std::move(*ext);
}

// Adds to what the set already holds; an object listed both by the branch and by an inherited
// layer counts once.
void collect_names(const std::vector<TableManifestLevel>& levels, std::set<std::string>& out) {
  for (const TableManifestLevel& level : levels) {
    for (const TableManifestEntry& e : level.tables) out.insert(e.table_object);
  }
}

// Goes through the branch's own levels first, then the inherited layers, and stops at the first
// error. Whatever the visits before it did stays done.
template <class Visit>
std::expected<void, LifecycleError> for_each_manifest_table(const TableManifest& manifest, Visit&& visit) {
  for (const TableManifestLevel& level : manifest.levels) {
    for (const TableManifestEntry& e : level.tables) {
      if (auto ok = visit(e); !ok) return ok;
    }
  }
  for (const TableManifestInheritedLayer& layer : manifest.inherited_layers) {
    for (const TableManifestLevel& level : layer.levels) {
      for (const TableManifestEntry& e : level.tables) {
        if (auto ok = visit(e); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace

// Builds manifest levels from one set of branch levels, taking key bounds and timestamps from the
// descriptor and durable facts from the catalog. A table missing from the catalog, or differing
// from its record, fails the whole build. It appends to `row_splits`, so the calls for own and
// inherited levels must come in manifest order; after an error the vector may hold pairs of an
// unfinished level.
std::expected<std::vector<TableManifestLevel>, LifecycleError> manifest_levels_from_branch_levels(
    const TableLevels& levels, const TableManifestCatalog& catalog, std::vector<ManifestRowSplit>& row_splits) {
  std::vector<TableManifestLevel> out;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::vector<TableDescriptor>& tables = levels[i];
    // Empty levels are left out, so level numbers may have gaps: tables in levels 0 and 2 give two
    // manifest levels numbered 0 and 2.
    if (tables.empty()) continue;
    if (i > 255) return publication_failed("branch level index does not fit table manifest level");
    TableManifestLevel level;
    level.level = static_cast<std::uint8_t>(i);
    for (std::size_t j = 0; j < tables.size(); ++j) {
      const TableDescriptor& d = tables[j];
      // Pushed before the level is sorted. The pairs still match the listed tables, because
      // check_level_relaxed refuses a level in which sorting moved a table.
      row_splits.push_back(ManifestRowSplit{d.row_count, 0});
      const std::string identity(d.identity.begin(), d.identity.end());
      auto found = catalog.identities.find(identity);
      if (found == catalog.identities.end()) {
        return publication_failed("branch table state contains volatile rewrite output without durable catalog entry");
      }
      const DurableTableObject& object = found->second;
      const std::optional<ReaderFacts> stored = stored_reader_facts(d);
      // Compared with two sources: size and block count with the open reader, rows and commit
      // range with the descriptor. Publishing a stale record would describe another table than the
      // one the branch reads.
      if (!stored || object.table_identity != identity || object.byte_count != stored->byte_count ||
          object.row_count != d.row_count || object.data_block_count != stored->data_block_count ||
          object.commit_first != d.commit_min || object.commit_last != d.commit_max) {
        return publication_failed("catalog table object facts do not match reachable table");
      }
      if (object.byte_count == 0) return format_failed("byte_count");
      if (object.row_count == 0) return format_failed("row_count");
      // A block holds at least one row, so 12 blocks for 10 rows cannot be right.
      if (object.data_block_count == 0 || object.data_block_count > object.row_count) {
        return format_failed("data_block_count");
      }
      if (object.commit_first > object.commit_last) return format_failed("commit_range");
      if (d.timestamp_range && d.timestamp_range->first > d.timestamp_range->second) {
        return format_failed("timestamp_range");
      }
      // A missing key becomes an empty one, which fails as "physical_bounds" below.
      const Bytes internal_first = d.first_key.value_or(Bytes{});
      const Bytes internal_last = d.last_key.value_or(Bytes{});
      const Bytes physical_first = physical_part(internal_first);
      const Bytes physical_last = physical_part(internal_last);
      // Both bounds must be present, within the length limit and in order; first and last may be
      // equal, as in a table with a single key.
      auto bound_ok = [](const Bytes& a, const Bytes& b) {
        return !a.empty() && a.size() <= kMaxCatalogKeyBound && !b.empty() && b.size() <= kMaxCatalogKeyBound &&
               compare_views(a, b) <= 0;
      };
      if (!bound_ok(physical_first, physical_last)) return format_failed("physical_bounds");
      if (!bound_ok(internal_first, internal_last)) return format_failed("internal_bounds");
      if (j > std::numeric_limits<std::uint32_t>::max()) {
        return publication_failed("table order does not fit table manifest");
      }
      TableManifestEntry e;
      e.table_identity = identity;
      e.table_object = object.table_object;
      e.table_order = static_cast<std::uint32_t>(j);
      e.byte_count = object.byte_count;
      e.row_count = object.row_count;
      e.data_block_count = object.data_block_count;
      e.commit_first = object.commit_first;
      e.commit_last = object.commit_last;
      e.timestamp_range = d.timestamp_range;
      e.physical_first = physical_first;
      e.physical_last = physical_last;
      e.internal_first = internal_first;
      e.internal_last = internal_last;
      e.provenance = object.provenance;
      // The object name was parsed when the record was made, so a build reads the stored answer
      // instead of parsing each name again.
      if (!object.names_table_data) return format_failed("table_object");
      level.tables.push_back(std::move(e));
    }
    if (level.level > 0) {
      // This does not repair a wrong order. Tables given with first keys "b", "a" carry orders 0,
      // 1; sorted they read 1, 0, and the check below fails with "table_order". Level 0 keeps the
      // branch's order, since its tables may overlap.
      std::stable_sort(level.tables.begin(), level.tables.end(), [](const auto& a, const auto& b) {
        const int c = compare_views(a.physical_first, b.physical_first);
        return c != 0 ? c < 0 : a.table_order < b.table_order;
      });
    }
    if (auto ok = check_level_relaxed(level); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(level));
  }
  return out;
}

namespace {

// The manifest listing `state`'s tables, its structure not yet checked:
// the part of a build that reads the branch and the catalog, so the only
// part that needs the runtime mutex.
std::expected<TableManifest, LifecycleError> assemble_table_manifest(const TableManifestCatalog& catalog,
                                                                     const BranchState& state,
                                                                     std::uint64_t manifest_sequence) {
  // Shared by the calls for the own levels and for every inherited layer, so one list covers the
  // whole manifest.
  std::vector<ManifestRowSplit> row_splits;
  auto own = manifest_levels_from_branch_levels(state.levels, catalog, row_splits);
  if (!own) return std::unexpected(own.error());
  std::vector<TableManifestInheritedLayer> layers;
  for (std::size_t j = 0; j < state.inherited.size(); ++j) {
    const InheritedLayer& inherited = state.inherited[j];
    auto levels = manifest_levels_from_branch_levels(inherited.levels, catalog, row_splits);
    if (!levels) return std::unexpected(levels.error());
    if (j > std::numeric_limits<std::uint32_t>::max()) {
      return publication_failed("inherited layer order does not fit table manifest");
    }
    std::sort(levels->begin(), levels->end(), [](const auto& a, const auto& b) { return a.level < b.level; });
    // An inherited layer must say at which version it was forked; 0 is not accepted as one.
    if (inherited.fork_version == 0) return format_failed("inherited_fork_version");
    for (const TableManifestLevel& level : *levels) {
      if (auto ok = check_level_relaxed(level); !ok) return std::unexpected(ok.error());
    }
    // The order is the layer's position in the branch, so the sort by order further down keeps the
    // sequence.
    layers.push_back(TableManifestInheritedLayer{static_cast<std::uint32_t>(j), inherited.source_branch,
                                                 std::nullopt, inherited.fork_version, inherited.status,
                                                 std::move(*levels)});
  }
  std::vector<TableManifestExtension> extensions;
  if (state.timeline_coverage.flag == 2) {
    // Falls back step by step: without a retained floor, a highest commit version of 90 gives
    // floor 90, and a branch with neither gives 0.
    const std::uint64_t floor = state.retained_floor.value_or(state.max_commit_version.value_or(0));
    auto ext = retained_history_extension(floor, state.timeline_coverage.timestamp);
    if (!ext) return std::unexpected(format_failure(std::move(ext.error())));
    extensions.push_back(std::move(*ext));
  } else if (state.retained_floor) {
    // A floor without a dated timeline (a fork takes its source's floor)
    // holds across a reopen as well.
    auto ext = retained_history_extension(*state.retained_floor, std::nullopt);
    if (!ext) return std::unexpected(format_failure(std::move(ext.error())));
    extensions.push_back(std::move(*ext));
  }
  // A branch without tables has no pairs, and row_split_extension refuses an empty list.
  if (!row_splits.empty()) {
    auto ext = row_split_extension(row_splits);
    if (!ext) return std::unexpected(ext.error());
    extensions.push_back(std::move(*ext));
  }
  std::sort(own->begin(), own->end(), [](const auto& a, const auto& b) { return a.level < b.level; });
  std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  // By kind and not by the order of the pushes above, so the extension list does not depend on
  // which one was added first.
  std::sort(extensions.begin(), extensions.end(),
            [](const auto& a, const auto& b) { return a.extension_kind < b.extension_kind; });
  return TableManifest{state.branch_id,   std::nullopt,      manifest_sequence, std::move(*own),
                       std::move(layers), std::move(extensions)};
}

// Works on the assembled manifest alone and reads neither catalog nor branch, which is what lets a
// staging run it with the mutex let go.
std::expected<TableManifest, LifecycleError> checked_table_manifest(TableManifest assembled) {
  auto manifest = new_table_manifest_checked(assembled.branch_id, assembled.branch_generation,
                                             assembled.manifest_sequence, std::move(assembled.levels),
                                             std::move(assembled.inherited_layers), std::move(assembled.extensions),
                                             true);
  if (!manifest) return std::unexpected(format_failure(std::move(manifest.error())));
  return std::move(*manifest);
}

}  // namespace

// Both halves in one go, for a caller that keeps the branch and the catalog steady throughout.
std::expected<TableManifest, LifecycleError> build_table_manifest(const TableManifestCatalog& catalog,
                                                                  const BranchState& state,
                                                                  std::uint64_t manifest_sequence) {
  auto assembled = assemble_table_manifest(catalog, state, manifest_sequence);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  return checked_table_manifest(std::move(*assembled));
}

// Recording the same facts again changes nothing and succeeds, so a manifest can be visited any
// number of times. An identity keeps the facts it was first given, and an object belongs to one
// identity. Both conflicts are found before either map is written, so a refused record leaves the
// catalog as it was.
std::expected<void, LifecycleError> record_durable_table_identity(TableManifestCatalog& catalog,
                                                                  const std::string& table_identity,
                                                                  const std::string& table_object,
                                                                  const DurableTableFacts& facts,
                                                                  const TableProvenance& provenance) {
  DurableTableObject record{provenance,        table_identity,    table_object,      facts.byte_count,
                            facts.row_count,   facts.commit_first, facts.commit_last, facts.data_block_count};
  // Every table a staged manifest lists is recorded already: the object's
  // name is parsed only for a new record.
  if (auto found = catalog.identities.find(table_identity); found != catalog.identities.end()) {
    // The object name is among the facts compared, so a known identity that turns up under another
    // object is a conflict.
    if (same_recorded_facts(found->second, record)) return {};
    return publication_failed("table identity has conflicting durable object facts");
  }
  const auto parsed = parse_table_object_name(table_object);
  // A name that does not parse, or names another kind of object, does not fail here. The record is
  // kept with the flag false, and the build refuses the table when it is to be listed.
  record.names_table_data = parsed && *parsed && (*parsed)->kind == TableObjectRef::Kind::TableData;
  if (auto owner = catalog.objects.find(table_object); owner != catalog.objects.end() && owner->second != table_identity) {
    return publication_failed("table object has conflicting durable table identity");
  }
  catalog.objects[table_object] = table_identity;
  catalog.identities.emplace(table_identity, std::move(record));
  // Set for a new record alone; record_stored_table_manifest clears it once a manifest has been
  // stored.
  catalog.catalog_changed = true;
  return {};
}

// Records the tables of inherited layers as well as the branch's own. If one conflicts, those
// recorded before it stay in the catalog.
std::expected<void, LifecycleError> visit_manifest_level_tables(TableManifestCatalog& catalog,
                                                                const TableManifest& manifest) {
  return for_each_manifest_table(manifest, [&](const TableManifestEntry& e) {
    return record_durable_table_identity(
        catalog, e.table_identity, e.table_object,
        DurableTableFacts{e.byte_count, e.row_count, e.commit_first, e.commit_last, e.data_block_count},
        e.provenance);
  });
}

// Gives the object names of own and inherited tables as one shared set. The same pointer can then
// serve as the set being written and the set published, which names_beyond uses as a shortcut.
ReachableObjectSet shared_table_manifest_index(const TableManifest& manifest) {
  auto names = std::make_shared<std::set<std::string>>();
  collect_names(manifest.levels, *names);
  for (const TableManifestInheritedLayer& layer : manifest.inherited_layers) collect_names(layer.levels, *names);
  return names;
}

// Keeps the original error as the cause and chooses the lifecycle kind by what a caller may
// conclude. Decode failures and invalid recovery facts become a recovery mismatch, publish
// failures become failed or uncertain, and the others become lower-layer service errors. An error
// of another role keeps its kind of result but gets the role mismatch text.
LifecycleError lifecycle_error_from_table_manifest_error(const ManifestServiceError& error) {
  using E = ManifestServiceError;
  auto role_of = [](const auto& v) -> ManifestRole {
    if constexpr (requires { v.role; }) {
      return v.role;
    } else {
      // An alternative without a role counts as not being about a table manifest, so it takes the
      // mismatch text too.
      return ManifestRole::Database;
    }
  };
  const ManifestRole role = std::visit(role_of, error.variant());
  const bool table_role = role == ManifestRole::Table;
  auto service = [&](StaticText reason) {
    return lifecycle_lower_layer(LowerLayerKind::Service, table_role ? reason : StaticText("manifest service role mismatch"), error);
  };
  auto mismatch = [&](StaticText reason) {
    return L{L::TableManifestRecoveryMismatch{table_role ? reason : StaticText("manifest service role mismatch"),
                                              share_error(error)}};
  };
  if (error.get_if<E::Layout>()) return service("table manifest layout failed");
  if (error.get_if<E::Missing>()) return service("table manifest missing");
  if (error.get_if<E::Read>()) return service("table manifest read failed");
  if (error.get_if<E::Decode>()) return mismatch("table manifest decode failed");
  if (error.get_if<E::Encode>()) return service("table manifest encode failed");
  if (const auto* publish = error.get_if<E::Publish>()) {
    if (!table_role) {
      return L{L::TableManifestPublicationFailed{"manifest service role mismatch", share_error(error)}};
    }
    // Failed is for kinds where the new manifest did not become visible. Uncertain is for those
    // where it may already be there, so a caller must not assume that the old one still stands; a
    // kind not listed falls on that side.
    switch (publish->source.kind()) {
      case PublishErrorKind::Unsupported:
        return L{L::TableManifestPublicationFailed{"table manifest publish unsupported", share_error(error)}};
      case PublishErrorKind::PreconditionFailed:
        return L{L::TableManifestPublicationFailed{"table manifest publish precondition failed", share_error(error)}};
      case PublishErrorKind::FailedBeforeVisibility:
        return L{L::TableManifestPublicationFailed{"table manifest publish failed before visibility",
                                                   share_error(error)}};
      case PublishErrorKind::VisibleDurabilityUnconfirmed:
        return L{L::TableManifestPublicationUncertain{"table manifest publish durability unconfirmed",
                                                      share_error(error)}};
      default:
        return L{L::TableManifestPublicationUncertain{"table manifest publish visibility unknown", share_error(error)}};
    }
  }
  if (error.get_if<E::InvalidPublishMetadata>()) return service("table manifest publish metadata invalid");
  if (error.get_if<E::InvalidRecoveryFact>()) return mismatch("table manifest recovery fact invalid");
  return lifecycle_lower_layer(LowerLayerKind::Service, "manifest service role mismatch", error);
}

std::expected<PublishedTableManifest, LifecycleError> publish_table_manifest_within_budget(
    ObjectBackend& backend, const BranchId& branch_id, const TableManifest& manifest,
    const StorageBudgetLedger* /*budget*/) {
  // No refusal by size: the list of a branch's tables grows with its data
  // (a small budget cuts tables small, so past a few hundred tables it
  // outgrows the manifest catalog pool), and a manifest that is not written
  // leaves every later flush and compaction unrecorded, the log
  // untruncatable and compaction stopped, while the list only grows. Its
  // encoding lives for this one write.
  auto published = publish_branch_table_manifest(backend, branch_id, manifest);
  if (!published) return std::unexpected(lifecycle_error_from_table_manifest_error(published.error()));
  return std::move(*published);
}

namespace {

// Made on first use. The pointer is returned as a copy, so a writer keeps its stager alive and
// locked even after a retirement has taken it out of the map.
std::shared_ptr<TableManifestStager> branch_stager(TableManifestCatalog& catalog, const BranchId& branch_id) {
  std::shared_ptr<TableManifestStager>& stager = catalog.stagers[branch_id];
  if (!stager) stager = std::make_shared<TableManifestStager>();
  return stager;
}

// Whether `before` names an object `after` does not.
bool names_beyond(const ReachableObjectSet& before, const ReachableObjectSet& after) {
  // Example: {a, b} against {b, c} is true because of a, while {b} against {b, c} is false.
  // Nothing before means nothing can be lost; the same pointer means the same names.
  if (!before || before->empty() || before == after) return false;
  if (!after) return true;
  return std::any_of(before->begin(), before->end(), [&](const std::string& name) { return !after->contains(name); });
}

// Moves the catalog to a manifest the backend now holds (its identities
// already visited): the branch's reachable set and sequence.
void record_stored_table_manifest(TableManifestCatalog& catalog, const BranchId& branch_id,
                                  const TableManifest& stored, ReachableObjectSet listed) {
  // One flag for the whole catalog. The visit of the stored manifest, which may set it, must
  // therefore have run before this.
  catalog.catalog_changed = false;
  ReachableObjectSet& recorded = catalog.published_reachable_sets[branch_id];
  // Compared before `listed` is moved in, while the old set is still there. The counter goes up by
  // one for a change that drops names, however many names it drops.
  if (names_beyond(recorded, listed)) ++catalog.references_dropped;
  recorded = std::move(listed);
  catalog.published_sequences[branch_id] = stored.manifest_sequence;
  catalog.recovered_branches.erase(branch_id);
}

// The unsynced objects of the branch that `manifest` lists, which its
// staging must sync before the manifest is written. The others left the
// branch's tables for good (compacted away before any manifest listed
// them) and are forgotten.
std::vector<ObjectName> objects_to_sync(TableManifestCatalog& catalog, const BranchId& branch_id,
                                        const ReachableObjectSet& listed) {
  auto found = catalog.unsynced_objects.find(branch_id);
  if (found == catalog.unsynced_objects.end()) return {};
  std::vector<ObjectName> names;
  for (auto it = found->second.begin(); it != found->second.end();) {
    // Listed names are copied and stay in the catalog. They leave it through forget_synced_objects
    // after a successful sync, so a failed sync is tried again by the next staging.
    if (listed->contains(*it)) {
      names.push_back(ObjectName::from_trusted(*it));
      ++it;
    } else {
      it = found->second.erase(it);
    }
  }
  // No branch keeps an empty set, which is what lets branch_has_unsynced_tables look at the key
  // alone.
  if (found->second.empty()) catalog.unsynced_objects.erase(found);
  return names;
}

std::expected<void, LifecycleError> sync_table_objects(ObjectBackend& backend, const std::vector<ObjectName>& names) {
  if (auto synced = backend.durable_sync_all(names); !synced) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object publish durability unconfirmed",
                                                 std::move(synced.error())));
  }
  return {};
}

void forget_synced_objects(TableManifestCatalog& catalog, const BranchId& branch_id,
                           const std::vector<ObjectName>& names) {
  auto found = catalog.unsynced_objects.find(branch_id);
  if (found == catalog.unsynced_objects.end()) return;
  // Removes the synced names one by one instead of clearing the set: tables noted while the mutex
  // was let go are not synced yet and must stay.
  for (const ObjectName& name : names) found->second.erase(name.text());
  if (found->second.empty()) catalog.unsynced_objects.erase(found);
}

}  // namespace

// Out of line: inlined into a caller that moves an optional guard, it draws a
// false may-be-uninitialized warning from g++ 12.
void ManifestPublishSlotGuard::release() {
  // Pairs with the exchange in acquire_manifest_publish_slot, so the next holder sees what this
  // one wrote. Resetting the pointer makes a second call do nothing and keeps it from freeing a
  // slot that someone else holds by then.
  if (slot_) slot_->busy.store(false, std::memory_order_release);
  slot_.reset();
}

// Does not wait: a busy slot gives an empty optional at once, and the caller decides whether to
// defer. The slot is made on first use and belongs to one branch, so publications of different
// branches do not block each other.
std::optional<ManifestPublishSlotGuard> acquire_manifest_publish_slot(TableManifestCatalog& catalog,
                                                                      const BranchId& branch_id) {
  std::shared_ptr<ManifestPublishSlot>& slot = catalog.publish_slots[branch_id];
  if (!slot) slot = std::make_shared<ManifestPublishSlot>();
  bool clear = false;
  if (!slot->busy.compare_exchange_strong(clear, true, std::memory_order_acq_rel)) return std::nullopt;
  return ManifestPublishSlotGuard(slot);
}

// Recognises the case by its text, so both stagings must fail with this same constant; any other
// wording would pass for a real publication failure.
bool is_publish_slot_busy(const LifecycleError& error) {
  const auto* failed = error.get_if<L::TableManifestPublicationFailed>();
  return failed != nullptr && failed->reason.view() == kPublishSlotBusyText;
}

// To be called when a table object was written without a sync. The next staging that lists the
// object syncs it before writing the manifest.
void note_unsynced_table_object(TableManifestCatalog& catalog, const BranchId& branch_id, const std::string& object) {
  catalog.unsynced_objects[branch_id].insert(object);
}

bool branch_has_unsynced_tables(const TableManifestCatalog& catalog, const BranchId& branch_id) {
  return catalog.unsynced_objects.contains(branch_id);
}

// Does the whole staging in one run, without letting go of any lock its caller holds. The sequence
// moves on after the write has succeeded: with 7 next, a failed write leaves 7 for the next try
// and a stored one makes it 8.
std::expected<PublishedTableManifest, LifecycleError> stage_table_manifest(const BranchState& state,
                                                                          ObjectBackend& backend,
                                                                          TableManifestCatalog& catalog,
                                                                          const StorageBudgetLedger* budget) {
  const std::optional<ManifestPublishSlotGuard> slot = acquire_manifest_publish_slot(catalog, state.branch_id);
  // Reported with the text that is_publish_slot_busy looks for, so a caller can tell a deferral
  // from a failure.
  if (!slot) return publication_failed(StaticText::from_static(kPublishSlotBusyText));
  auto manifest = build_table_manifest(catalog, state, catalog.next_manifest_sequence);
  if (!manifest) return std::unexpected(manifest.error());
  const std::vector<ObjectName> unsynced =
      objects_to_sync(catalog, state.branch_id, shared_table_manifest_index(*manifest));
  // Before the write, so that a stored manifest does not name an object that a crash could still
  // lose. On failure the names stay noted as unsynced.
  if (auto synced = sync_table_objects(backend, unsynced); !synced) return std::unexpected(synced.error());
  forget_synced_objects(catalog, state.branch_id, unsynced);
  // The slot keeps every other write of the branch out; the stager's lock
  // is what a retirement of the branch waits on.
  const std::shared_ptr<TableManifestStager> stager = branch_stager(catalog, state.branch_id);
  std::lock_guard writing(stager->mutex);
  auto published = publish_table_manifest_within_budget(backend, state.branch_id, *manifest, budget);
  if (!published) return std::unexpected(published.error());
  const TableManifest& stored = published->manifest;
  // Refused before the catalog is touched, so next_manifest_sequence cannot go back to a number
  // already used.
  if (stored.manifest_sequence < catalog.next_manifest_sequence) {
    return publication_failed("table manifest sequence regresses below catalog state");
  }
  // Lets a staging of the same branch with a lower sequence see that its manifest is out of date.
  stager->written_sequence = std::max(stager->written_sequence, stored.manifest_sequence);
  // Identities first: recording the manifest clears catalog_changed, which these visits may set.
  if (auto ok = visit_manifest_level_tables(catalog, stored); !ok) return std::unexpected(ok.error());
  if (stored.manifest_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return publication_failed("table manifest sequence overflow");
  }
  catalog.next_manifest_sequence = stored.manifest_sequence + 1;
  record_stored_table_manifest(catalog, state.branch_id, stored, shared_table_manifest_index(stored));
  return std::move(*published);
}

// Like stage_table_manifest, but the slow part runs inside `release`, which must finish the given
// function before it returns, as that function uses locals of this call. True means the manifest
// was written, even where a later one or a retirement makes recording it needless. False means
// that it was not written because the branch was retired or a later sequence is already stored.
std::expected<bool, LifecycleError> stage_table_manifest_released(
    const BranchState& state, ObjectBackend& backend, TableManifestCatalog& catalog, const StorageBudgetLedger* budget,
    const std::function<void(const std::function<void()>&)>& release) {
  // Held until the write is recorded, across the release: a publication of
  // the branch that starts meanwhile finds it busy and is deferred.
  const std::optional<ManifestPublishSlotGuard> slot = acquire_manifest_publish_slot(catalog, state.branch_id);
  if (!slot) return publication_failed(StaticText::from_static(kPublishSlotBusyText));
  const std::uint64_t sequence = catalog.next_manifest_sequence;
  // Checked before anything is built, because the next line to move the sequence adds 1 to it.
  if (sequence == std::numeric_limits<std::uint64_t>::max()) return publication_failed("table manifest sequence overflow");
  // Only the listing is built under the mutex; the structure check, which
  // grows with the number of tables, runs with the mutex let go.
  auto manifest = assemble_table_manifest(catalog, state, sequence);
  if (!manifest) return std::unexpected(manifest.error());
  // Taken now: a staging that starts while this one writes builds from a
  // later state and gets a higher sequence.
  catalog.next_manifest_sequence = sequence + 1;
  // A copy, because `state` is not read again once the mutex has been let go and the branch may
  // have changed.
  const BranchId branch_id = state.branch_id;
  const std::shared_ptr<TableManifestStager> stager = branch_stager(catalog, branch_id);
  const ReachableObjectSet listed = shared_table_manifest_index(*manifest);
  // Taken under the mutex, so the sync below works on a list of its own and does not touch the
  // catalog.
  const std::vector<ObjectName> unsynced = objects_to_sync(catalog, branch_id, listed);
  // While the mutex is let go, a compaction may replace tables this
  // manifest lists and a sweep may judge them: they stay protected until
  // the write is recorded (or given up), under the mutex again.
  catalog.writing_reachable_sets[branch_id] = listed;
  // A write given up, or one a later staging already stood for, stops
  // protecting what only it listed.
  struct WritingScope {
    // Destroyed before the slot guard, which was declared earlier. The branch's entry is thus
    // removed while no other staging of the branch can have put its own there.
    TableManifestCatalog& catalog;
    const BranchId& branch_id;
    ~WritingScope() {
      auto writing = catalog.writing_reachable_sets.find(branch_id);
      if (writing == catalog.writing_reachable_sets.end()) return;
      auto published = catalog.published_reachable_sets.find(branch_id);
      // After a recorded write both sets are the same pointer and nothing is counted. If a write
      // listing {a, b} is given up while {a} is published, b loses its protection and the counter
      // goes up by one.
      if (names_beyond(writing->second,
                       published == catalog.published_reachable_sets.end() ? nullptr : published->second)) {
        ++catalog.references_dropped;
      }
      catalog.writing_reachable_sets.erase(writing);
    }
  } writing_scope{catalog, branch_id};

  // Three outcomes: empty when the write was skipped or not reached, an error when it failed, a
  // value when it was stored.
  std::optional<std::expected<PublishedTableManifest, LifecycleError>> published;
  std::expected<void, LifecycleError> synced;
  std::expected<void, LifecycleError> checked;
  release([&] {
    // The structure check comes before the sync and the write, so a manifest that breaks a rule
    // costs no backend work.
    auto checked_manifest = checked_table_manifest(std::move(*manifest));
    if (!checked_manifest) {
      checked = std::unexpected(std::move(checked_manifest.error()));
      return;
    }
    *manifest = std::move(*checked_manifest);
    // Synced before the manifest can name them: a crash then finds every
    // listed object whole.
    synced = sync_table_objects(backend, unsynced);
    if (!synced) return;
    // A retirement waits on this lock. It either comes first and is seen on the next line, or
    // waits until the write is over.
    std::lock_guard writing(stager->mutex);
    // Writing now would put an older list over a newer one: with sequence 7 here and 8 already
    // written, this manifest is dropped.
    if (stager->retired || stager->written_sequence > sequence) return;
    published = publish_table_manifest_within_budget(backend, branch_id, *manifest, budget);
    // Raised on success alone, so a failed write does not make another staging believe that a
    // manifest is stored.
    if (*published) stager->written_sequence = sequence;
  });
  // The mutex is held again from here on, so the catalog may be changed. The steps are asked in
  // the order they ran, since `published` is also empty when an earlier one failed.
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!synced) return std::unexpected(std::move(synced.error()));
  // Done even if the manifest was then skipped or not stored: the objects themselves are synced
  // and need no second sync.
  forget_synced_objects(catalog, branch_id, unsynced);
  if (!published) return false;
  if (!*published) return std::unexpected(std::move(published->error()));
  const TableManifest& stored = (*published)->manifest;
  // An exact match is asked for, because the sequence was reserved before the write and later
  // stagings count on from it.
  if (stored.manifest_sequence != sequence) return publication_failed("table manifest sequence regresses below catalog state");
  // The branch was retired after the write. Recording it now would bring back catalog entries for
  // a branch that is being given up.
  if (stager->retired) return true;
  // A later staging of the branch that wrote and recorded while this one
  // waited for the lock already stands for this one.
  if (auto recorded = catalog.published_sequences.find(branch_id);
      recorded != catalog.published_sequences.end() && recorded->second > sequence) {
    return true;
  }
  if (auto ok = visit_manifest_level_tables(catalog, stored); !ok) return std::unexpected(ok.error());
  // The stored manifest is the one written, so it lists what `listed` holds.
  record_stored_table_manifest(catalog, branch_id, stored, listed);
  return true;
}

// Returns once no write of the branch is running under this stager. A released staging that
// already holds the pointer finds `retired` set and writes nothing, while a staging that starts
// later gets a new stager.
void retire_table_manifest_stager(TableManifestCatalog& catalog, const BranchId& branch_id) {
  auto found = catalog.stagers.find(branch_id);
  if (found == catalog.stagers.end()) return;
  // Kept in a local declared before the lock, so the mutex outlives the guard that holds it
  // although the map entry is gone.
  const std::shared_ptr<TableManifestStager> stager = std::move(found->second);
  catalog.stagers.erase(found);
  std::lock_guard writing(stager->mutex);
  stager->retired = true;
}

// Drops what the catalog knows of the branch's publications. The stager, the publish slot and the
// recorded table identities are not touched; retiring the stager is a separate call.
void forget_table_manifest_branch(TableManifestCatalog& catalog, const BranchId& branch_id) {
  catalog.unsynced_objects.erase(branch_id);
  if (auto found = catalog.published_reachable_sets.find(branch_id); found != catalog.published_reachable_sets.end()) {
    // The branch's objects lose this reference, so it counts as a drop just as a smaller manifest
    // does; a missing or empty set held none.
    if (found->second && !found->second->empty()) ++catalog.references_dropped;
    catalog.published_reachable_sets.erase(found);
  }
  catalog.published_sequences.erase(branch_id);
  catalog.recovered_branches.erase(branch_id);
}

// Looks at the last recorded manifest of the branch, inherited tables included. Names that are
// only in a manifest still being written are not found here, so false alone does not show that an
// object is unreferenced.
bool table_object_of_known_branch(const TableManifestCatalog& catalog, const BranchId& branch_id,
                                  const std::string& object) {
  auto found = catalog.published_reachable_sets.find(branch_id);
  return found != catalog.published_reachable_sets.end() && found->second && found->second->contains(object);
}

// Replaces the outcome and sets the deferral, message and error, leaving the other fields of the
// report as they came. The outcome reads Reclaimed, so the need for recovery is carried by the
// other three.
MaintenancePassReport table_manifest_needs_recovery(MaintenancePassReport report, LifecycleError error) {
  report.outcome = MaintenanceOutcome::Reclaimed;
  report.deferral = StaticText("table manifest publication needs recovery");
  report.failure_message = StaticText("table manifest publication needs recovery");
  report.error = std::move(error);
  return report;
}

}  // namespace velmor::storage
