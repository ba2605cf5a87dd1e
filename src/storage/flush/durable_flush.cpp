#include "storage/flush/durable_flush.h"

#include <algorithm>
#include <span>

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/errors/table_object_errors.h"
#include "storage/flush/flush_split.h"
#include "storage/format/field_checks.h"
#include "storage/keys/byte_order.h"
#include "storage/lifecycle/background/inflight_table_objects.h"
#include "storage/format/table_object_parse.h"
#include "storage/table/artifact_budget.h"
#include "storage/table/immutable_table.h"
#include "storage/table/mapped_table_sink.h"
#include "storage/table/table_builder.h"
#include "storage/table/table_object_range.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

constexpr std::uint32_t kFlushDataBlockBytes = 16384;

LifecycleError flush_table_failed(TableRuntimeError error) {
  return lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed", std::move(error));
}

LifecycleError service(StaticText reason, BackendError error) {
  return lifecycle_lower_layer(LowerLayerKind::Service, reason, std::move(error));
}

LifecycleError publish_failed(const PublishError& error) {
  switch (error.kind()) {
    case PublishErrorKind::Unsupported:
      return lifecycle_lower_layer(LowerLayerKind::Service, "table object publish unsupported", error);
    case PublishErrorKind::PreconditionFailed:
      return lifecycle_lower_layer(LowerLayerKind::Service, "table object already exists", error);
    case PublishErrorKind::FailedBeforeVisibility:
      return lifecycle_lower_layer(LowerLayerKind::Service, "table object publish failed before visibility", error);
    case PublishErrorKind::VisibilityUnknown:
      return L{L::FlushPublicationUncertain{"table object publish visibility unknown", share_error(error)}};
    case PublishErrorKind::VisibleDurabilityUnconfirmed:
      return L{L::FlushPublicationUncertain{"table object publish durability unconfirmed", share_error(error)}};
  }
  return lifecycle_lower_layer(LowerLayerKind::Service, "table object publish failed before visibility", error);
}

std::expected<std::uint64_t, LifecycleError> resolve_index(const BranchState& state,
                                                           const FlushTableRequest& request) {
  if (request.branch_id != state.branch_id) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"flush branch id must match branch state"}});
  }
  if (request.frozen_index) {
    if (*request.frozen_index >= state.frozen.size()) {
      return std::unexpected(L{L::MaintenanceTaskFailed{"flush frozen index must exist"}});
    }
    return *request.frozen_index;
  }
  return state.frozen.size() - 1;
}

FlushInstallReport failure_report(const FlushTableRequest& request, std::uint64_t frozen_index,
                                  const std::vector<FlushOutput>& outputs, LifecycleError error) {
  FlushInstallReport report;
  report.frozen_index = frozen_index;
  report.branch_id = request.branch_id;
  std::optional<ObjectName> first;
  for (const FlushOutput& o : outputs) {
    report.outputs.push_back(OutputSummary{std::string(o.table.identity.begin(), o.table.identity.end()),
                                           o.published.row_count, o.published.byte_count, o.published.commit_min,
                                           o.published.commit_max, o.published.data_block_count,
                                           o.published.object_name});
    report.row_total += o.published.row_count;
    if (!first) first = ObjectName::from_trusted(o.published.object_name);
  }
  report.error = L{L::FlushPublicationOrphaned{first, "flush published table object before install failed",
                                               share_error(std::move(error))}};
  return report;
}

}  // namespace

std::uint64_t table_reader_resident_bytes(const ImmutableTableReader& reader) {
  if (const auto* lazy = std::get_if<SharedLazyState>(&reader.source); lazy != nullptr && *lazy) {
    static const std::vector<TableIndexEntry> kNoIndex;
    return lazy_reader_resident_bytes((*lazy)->filter_state ? (*lazy)->filter_state->filter.bitmap.size() : 0,
                                      (*lazy)->layout ? (*lazy)->layout->index : kNoIndex);
  }
  return 1024 + reader.facts.byte_count;
}

namespace {

// Ranges of object bytes that outlive the reader opened over them; no views,
// so the open reads only the ranges it keeps, never the data blocks.
class BorrowedRangeSource final : public TableRangeSource {
 public:
  explicit BorrowedRangeSource(BytesView bytes) : bytes_(bytes) {}
  std::expected<Bytes, TableRuntimeError> read_range(std::uint64_t offset, std::uint64_t length) const override {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end) || end > bytes_.size()) {
      return std::unexpected(TableRuntimeError{TableRuntimeError::SourceRead{"range exceeds table object byte count", {}}});
    }
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::uint64_t byte_count() const override { return bytes_.size(); }

 private:
  BytesView bytes_;
};

}  // namespace

std::expected<std::uint64_t, TableRuntimeError> table_object_reader_charge(BytesView object,
                                                                          const std::string& identity) {
  auto reader = read_table_source_range(std::make_shared<BorrowedRangeSource>(object), identity, false, false);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return table_reader_resident_bytes(*reader);
}

std::expected<bool, BackendError> stored_object_matches(const ObjectBackend& backend, const ObjectName& name,
                                                        BytesView bytes) {
  auto stored = backend.read_object(name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return bytes_equal(*stored, bytes);
}

std::expected<void, LifecycleError> admit_table_reader(const StorageBudgetLedger& ledger,
                                                       std::uint64_t reader_charge, bool holds_one_key,
                                                       StaticText reason) {
  if (holds_one_key) return {};
  return reserve_storage_budget(ledger, BudgetPool::TableReader, reader_charge, 1, reason);
}

namespace {

// The object name of a table output, once the backend is known to offer
// durable publication and sync and the bytes are known to decode.
std::expected<ObjectName, LifecycleError> table_output_name(ObjectBackend& backend, const BranchId& branch_id,
                                                            std::uint8_t level, const std::string& component,
                                                            BytesView bytes) {
  auto name = table_data_object_name(branch_id.to_string(), level, component);
  if (!name) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object layout failed", name.error()));
  const CapabilityMask caps = backend.capabilities();
  for (BackendCapability needed : {BackendCapability::DurablePublish, BackendCapability::DurableSync}) {
    if (!has_capability(caps, needed)) {
      return std::unexpected(publish_failed(PublishError::unsupported(*name, needed)));
    }
  }
  if (auto checked = check_table_object(bytes); !checked) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "table object decode failed", std::move(checked.error())));
  }
  return std::move(*name);
}

PublishedTableObject published_facts(const ObjectName& name, const TableObjectFacts& expected) {
  return PublishedTableObject{name.text(),         expected.byte_count, expected.row_count,        expected.commit_min,
                              expected.commit_max, expected.data_block_count, false};
}

LifecycleError size_mismatch(StaticText field) {
  return service("table object publish metadata invalid",
                 BackendError(BackendErrorKind::MetadataMismatch,
                              std::string("publish metadata field ") + std::string(field.view())));
}

// The durable publication of a named output: Create takes over an object
// already there (`reused`); Replace writes over it.
std::expected<PublishedTableObject, LifecycleError> publish_output_durably(ObjectBackend& backend,
                                                                           const ObjectName& name, BytesView bytes,
                                                                           const TableObjectFacts& expected,
                                                                           PublishMode mode) {
  PublishedTableObject out = published_facts(name, expected);
  auto published = publish_object_durably(backend, name, bytes, mode);
  if (!published) {
    if (published.error().kind() == PublishErrorKind::PreconditionFailed) {
      out.reused = true;
      return out;
    }
    return std::unexpected(publish_failed(published.error()));
  }
  if (auto checked = verify_object_metadata(name, bytes.size(), *published); !checked) {
    return std::unexpected(size_mismatch(checked.error().field));
  }
  return out;
}

}  // namespace

std::expected<PublishedTableObject, LifecycleError> publish_table_object(ObjectBackend& backend,
                                                                         const BranchId& branch_id,
                                                                         std::uint8_t level,
                                                                         const std::string& component, BytesView bytes,
                                                                         const TableObjectFacts& expected) {
  auto name = table_output_name(backend, branch_id, level, component, bytes);
  if (!name) return std::unexpected(std::move(name.error()));
  return publish_output_durably(backend, *name, bytes, expected, PublishMode::Create);
}

std::expected<PublishedTableObject, LifecycleError> write_table_object_unsynced(ObjectBackend& backend,
                                                                                const BranchId& branch_id,
                                                                                std::uint8_t level,
                                                                                const std::string& component,
                                                                                BytesView bytes,
                                                                                const TableObjectFacts& expected,
                                                                                bool replace) {
  auto name = table_output_name(backend, branch_id, level, component, bytes);
  if (!name) return std::unexpected(std::move(name.error()));
  // Synced before the rename: a manifest may already list the name.
  if (replace) return publish_output_durably(backend, *name, bytes, expected, PublishMode::Replace);
  PublishedTableObject out = published_facts(*name, expected);
  out.synced = false;
  auto stored = backend.write_object(*name, bytes);
  if (!stored) {
    if (stored.error().kind() == BackendErrorKind::AlreadyExists) {
      out.reused = true;
      return out;
    }
    return std::unexpected(
        publish_failed(PublishError(*name, PublishErrorKind::FailedBeforeVisibility, std::move(stored.error()))));
  }
  if (stored->size_bytes != bytes.size()) return std::unexpected(size_mismatch("size_bytes"));
  return out;
}

std::expected<void, TableObjectReadError> check_stored_object_byte_count(const ObjectBackend& backend,
                                                                        const ObjectName& object,
                                                                        std::uint64_t expected) {
  using E = TableObjectReadError;
  const CapabilityMask caps = backend.capabilities();
  if (!has_capability(caps, BackendCapability::ReadRange)) {
    return std::unexpected(E{E::UnsupportedCapability{object, BackendCapability::ReadRange}});
  }
  // No object holds no bytes: a count of 0 is a record gone wrong, whatever
  // the backend says of the object.
  if (expected == 0) return std::unexpected(E{E::Source{object, "table object byte count is zero"}});
  if (!has_capability(caps, BackendCapability::ObjectMetadata)) return {};
  auto meta = backend.object_metadata(object);
  if (!meta) return std::unexpected(E{E::Backend{object, std::move(meta.error())}});
  if (meta->size_bytes != expected) return std::unexpected(E{E::FactMismatch{object, "byte_count"}});
  return {};
}

std::expected<ImmutableTableReader, LifecycleError> open_stored_table_reader(const BackendHandle& backend,
                                                                             const SharedBlockCache& cache,
                                                                             const std::string& identity,
                                                                             const PublishedTableObject& expected) {
  const ObjectName object = ObjectName::from_trusted(expected.object_name);
  auto mismatch = [&](StaticText field) {
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object read failed",
                                                 TableObjectReadError{TableObjectReadError::FactMismatch{object, field}}));
  };
  if (auto counted = check_stored_object_byte_count(*backend, object, expected.byte_count); !counted) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "table object read failed", std::move(counted.error())));
  }
  auto reader = read_table_source_range(backend_range_source(TableObjectSource{backend, object, expected.byte_count}),
                                        identity, false, true);
  if (!reader) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "table object read failed", std::move(reader.error())));
  if (cache) {
    auto attached = attach_table_block_cache(std::move(*reader), cache);
    if (!attached) {
      return std::unexpected(
          lifecycle_lower_layer(LowerLayerKind::Service, "table object read failed", std::move(attached.error())));
    }
    reader = std::move(attached);
  }
  const TableObjectFacts& f = reader->facts;
  if (f.byte_count != expected.byte_count) return mismatch("byte_count");
  if (f.row_count != expected.row_count) return mismatch("row_count");
  if (f.data_block_count != expected.data_block_count) return mismatch("data_block_count");
  if (f.commit_min != expected.commit_min) return mismatch("commit_min");
  if (f.commit_max != expected.commit_max) return mismatch("commit_max");
  return std::move(*reader);
}

namespace {

// What a flush's table builder holds of its object before handing it on.
constexpr std::uint64_t kFlushChunkBytes = std::uint64_t{32} << 10;

// What one output must hold: its row count and first and last keys, as the
// frozen table (one output) or its rows (a split output) give them.
struct OutputTarget {
  std::string identity;
  std::uint64_t row_count = 0;
  std::optional<Bytes> first_key;
  std::optional<Bytes> last_key;
};

OutputTarget target_of_rows(const FlushTableRequest& request, const BranchId& branch,
                            std::span<const FlushRowShape> rows) {
  std::uint64_t low = internal_key_commit_version(rows.front().internal_key);
  std::uint64_t high = low;
  for (const FlushRowShape& r : rows) {
    const std::uint64_t version = internal_key_commit_version(r.internal_key);
    low = std::min(low, version);
    high = std::max(high, version);
  }
  OutputTarget t;
  t.row_count = rows.size();
  t.first_key = to_bytes(rows.front().internal_key);
  t.last_key = to_bytes(rows.back().internal_key);
  t.identity = flush_output_identity(request.identity_seed, branch, t.row_count, low, high, t.first_key, t.last_key);
  return t;
}

bool object_raced_sweep(const DurableFlushSettings& settings, const PublishedTableObject& published) {
  if (!published.reused) return false;
  auto exists = object_exists(*settings.backend, ObjectName::from_trusted(published.object_name));
  return exists && !*exists;
}

}  // namespace

std::expected<std::optional<FlushTableResult>, LifecycleError> flush_frozen_table(
    const BranchState& state, const DurableFlushSettings& settings, const FlushTableRequest& request) {
  if (request.branch_id != state.branch_id) {
    return std::unexpected(L{L::MaintenanceTaskFailed{"flush branch id must match branch state"}});
  }
  if (state.frozen.empty() && !request.frozen_index) return std::optional<FlushTableResult>{};
  auto index = resolve_index(state, request);
  if (!index) return std::unexpected(index.error());
  const FrozenTable& frozen = state.frozen[*index];
  const TableFacts& facts = frozen.facts;

  // The plan reads each row where the frozen table holds it (the walk keeps
  // the table's memory alive); the outputs then take the rows one at a time,
  // so the table is never copied whole. The plan keeps the walk's key views:
  // a durable branch's frozen tables are skiplist tables, whose keys stay in
  // place (only an in-memory database packs its tables).
  FrozenRowWalk planned(frozen);
  // Mapped on its own, like the outputs below: freed, it leaves no hole in
  // this thread's heap.
  std::vector<FlushRowShape, PageMappedAllocator<FlushRowShape>> rows;
  rows.reserve(facts.row_count);
  for (BytesView key, value; planned.next_view(key, value);) rows.push_back(FlushRowShape{key, value.size()});
  const std::vector<Bytes> split_keys = plan_flush_split_keys(flush_split_tables(state), rows, settings.split_gap_bytes);
  TableBuilderOptions options;
  options.filter_bits_per_key = 10;
  options.rows_per_block = 256;
  options.target_data_block_size = settings.data_block_bytes.value_or(kFlushDataBlockBytes);
  options.compress_data_blocks = settings.compress;
  // Each output stays within the generated-artifact budget: a frozen table
  // larger than that budget (one large commit rotates a table past its
  // rotation size) would otherwise never be flushed, and its memory never
  // given back. A table of the usual size is one output. The outputs are
  // cut by a bound of the objects they become, not by their rows' bytes:
  // the blocks, index and filter come on top of the rows.
  const std::uint64_t artifact_cap = settings.budget != nullptr ? settings.budget->budget().generated_artifact_bytes : 0;
  const auto groups = cap_flush_groups(rows, split_flush_rows(rows, split_keys), artifact_cap, options);

  std::vector<OutputTarget> targets;
  if (groups.size() <= 1) {
    OutputTarget whole;
    whole.row_count = facts.row_count;
    whole.first_key = facts.first_key;
    whole.last_key = facts.last_key;
    whole.identity = flush_output_identity(request.identity_seed, state.branch_id, facts.row_count,
                                           facts.commit_min.value_or(0), facts.commit_max.value_or(0),
                                           facts.first_key, facts.last_key);
    targets.push_back(std::move(whole));
  } else {
    for (const auto& [begin, end] : groups) {
      targets.push_back(target_of_rows(request, state.branch_id,
                                       std::span<const FlushRowShape>(rows).subspan(begin, end - begin)));
    }
  }


  FlushTableResult result;
  result.request = request;
  result.frozen_index = *index;
  result.frozen = frozen.memory;
  // Outputs already published: a later failure reports them all, since they
  // stay in the store without the branch referring to them.
  auto failed_after_publication = [&](LifecycleError error) {
    result.failure = failure_report(request, *index, result.outputs, std::move(error));
    result.outputs.clear();
    return std::optional<FlushTableResult>(std::move(result));
  };

  FrozenRowWalk taken(frozen);
  for (std::size_t o = 0; o < targets.size(); ++o) {
    const OutputTarget& target = targets[o];
    if (auto ok = check_table_identity_text(target.identity); !ok) return std::unexpected(flush_table_failed(ok.error()));
    if (settings.data_block_bytes && *settings.data_block_bytes == 0) {
      return std::unexpected(
          L{L::InvalidConfig{"data_block_bytes", "table builder rejected the configured block byte target"}});
    }
    // Outputs cover the rows in order, so each takes the next of them.
    const std::size_t row_count = targets.size() == 1 ? rows.size() : groups[o].second - groups[o].first;
    std::uint64_t value_bytes = 0;
    const std::size_t first = targets.size() == 1 ? 0 : groups[o].first;
    for (std::size_t i = first; i < first + row_count; ++i) {
      value_bytes = saturating_add(value_bytes, saturating_add(2 * rows[i].internal_key.size() + 38, rows[i].value_size));
    }
    auto builder = new_table_builder(options, target.identity);
    if (!builder) return std::unexpected(flush_table_failed(builder.error()));
    // The object is built into a buffer mapped for it alone, which goes back
    // to the system when this output is done; the builder holds only a
    // chunk (kept below the size malloc would map, so it never raises
    // malloc's mapping threshold either).
    auto sink = std::make_shared<MappedTableSink>(saturating_add(value_bytes, value_bytes / 8 + (1 << 16)));
    builder->stream_to(sink, kFlushChunkBytes);
    for (std::size_t i = 0; i < row_count; ++i) {
      std::optional<KeyedRow> row = taken.next_row();
      if (!row) return std::unexpected(L{L::MaintenanceTaskFailed{"flush artifact rows do not match the frozen table"}});
      if (auto ok = builder->add_row(std::move(*row)); !ok) return std::unexpected(flush_table_failed(ok.error()));
    }
    auto artifact = finish_table_artifact(std::move(*builder));
    if (!artifact) return std::unexpected(flush_table_failed(artifact.error()));
    const BytesView object = sink->object();
    if (settings.budget != nullptr) {
      if (auto fits = reserve_artifact_budget(*settings.budget, *artifact, "flush artifact exceeds generated artifact budget");
          !fits) {
        return std::unexpected(fits.error());
      }
      // The open admits every stored table's reader into its pool: a table
      // it would refuse is not written, or the database would not open
      // again under the budget it was written with. The builder's figure is
      // what the stored reader opened below keeps, so the object is opened
      // only once, from the store.
      if (auto fits = admit_table_reader(*settings.budget, artifact->lazy_reader_bytes,
                                         artifact_holds_one_key(*artifact),
                                         "flush table reader exceeds storage budget");
          !fits) {
        return std::unexpected(fits.error());
      }
    }

    const std::string component = request.object_id + "-" + target.identity;
    if (settings.inflight != nullptr) {
      if (auto name = table_data_object_name(state.branch_id.to_string(), request.level, component)) {
        // An object of that name that a sweep is moving is not taken over:
        // the flush waits for a later pass, when it is gone.
        if (!retain_inflight_table_object(*settings.inflight, std::string(name->text()))) {
          return std::unexpected(L{L::RewriteOutputRacedSweep{std::move(*name)}});
        }
      }
    }
    auto publish = [&](bool replace) {
      return settings.defer_object_sync
                 ? write_table_object_unsynced(*settings.backend, state.branch_id, request.level, component,
                                               object, artifact->facts, replace)
                 : publish_table_object(*settings.backend, state.branch_id, request.level, component,
                                        object, artifact->facts);
    };
    auto publication_failed =
        [&](LifecycleError error) -> std::expected<std::optional<FlushTableResult>, LifecycleError> {
      if (result.outputs.empty()) return std::unexpected(std::move(error));
      return failed_after_publication(std::move(error));
    };
    auto published = publish(false);
    if (!published) return publication_failed(std::move(published.error()));
    auto reader = open_stored_table_reader(settings.backend, settings.block_cache, target.identity, *published);
    // An object already under the name is this output only when it holds
    // the bytes just built from the frozen rows.
    auto reused_differs = [&] {
      if (!reader || !published->reused) return false;
      auto same = stored_object_matches(*settings.backend, ObjectName::from_trusted(published->object_name), object);
      return !same || !*same;
    };
    bool differs = reused_differs();
    if ((!reader || differs) && settings.defer_object_sync && published->reused &&
        !object_raced_sweep(settings, *published)) {
      // The name carries this output's identity, so the object is this
      // table's own, left by a session that stopped before syncing it and
      // cut short: written again in full.
      published = publish(true);
      if (!published) return publication_failed(std::move(published.error()));
      reader = open_stored_table_reader(settings.backend, settings.block_cache, target.identity, *published);
      differs = false;
    }
    if (differs) {
      if (object_raced_sweep(settings, *published)) {
        return std::unexpected(L{L::RewriteOutputRacedSweep{ObjectName::from_trusted(published->object_name)}});
      }
      FlushOutput partial{TableDescriptor{}, *published, 0};
      partial.table.identity = bytes_of(target.identity);
      result.outputs.push_back(std::move(partial));
      return failed_after_publication(L{L::MaintenanceTaskFailed{"flush artifact rows do not match the frozen table"}});
    }
    if (!reader) {
      if (object_raced_sweep(settings, *published)) {
        return std::unexpected(L{L::RewriteOutputRacedSweep{ObjectName::from_trusted(published->object_name)}});
      }
      FlushOutput partial{TableDescriptor{}, *published, 0};
      partial.table.identity = bytes_of(target.identity);
      result.outputs.push_back(std::move(partial));
      return failed_after_publication(std::move(reader.error()));
    }
    if (auto warmed = warm_block_cache_from_artifact(*reader, object); !warmed) {
      FlushOutput partial{TableDescriptor{}, *published, 0};
      partial.table.identity = bytes_of(target.identity);
      result.outputs.push_back(std::move(partial));
      return failed_after_publication(flush_table_failed(std::move(warmed.error())));
    }

    TableDescriptor d = level_table_from_artifact(
        *artifact, 0, bytes_of(target.identity), state.branch_id,
        std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader))));
    const std::uint64_t resident =
        table_reader_resident_bytes(static_cast<const ImmutableTableSource&>(*d.source).reader());
    result.outputs.push_back(FlushOutput{std::move(d), *published, resident});
  }

  // The stored tables must hold exactly the frozen table's rows. The
  // outputs were built from one walk of them, which must have ended with
  // the last output; each stored object holds the bytes built (written
  // here, or found equal), and its facts read back give each output's
  // count and first and last keys, and together the frozen table's.
  bool rows_match = !taken.next_row().has_value();
  std::uint64_t total = 0;
  for (std::size_t o = 0; o < result.outputs.size(); ++o) {
    const TableDescriptor& t = result.outputs[o].table;
    rows_match = rows_match && t.row_count == targets[o].row_count && t.first_key == targets[o].first_key &&
                 t.last_key == targets[o].last_key;
    total = saturating_add(total, t.row_count);
  }
  rows_match = rows_match && total == facts.row_count && result.outputs.front().table.first_key == facts.first_key &&
               result.outputs.back().table.last_key == facts.last_key;
  if (!rows_match) {
    for (const FlushOutput& o : result.outputs) {
      if (object_raced_sweep(settings, o.published)) {
        return std::unexpected(L{L::RewriteOutputRacedSweep{ObjectName::from_trusted(o.published.object_name)}});
      }
    }
    return failed_after_publication(L{L::MaintenanceTaskFailed{"flush artifact rows do not match the frozen table"}});
  }
  return std::optional<FlushTableResult>(std::move(result));
}

FlushInstallReport install_flush_result(BranchState& state, FlushTableResult result) {
  if (result.failure) return std::move(*result.failure);
  FlushInstallReport report;
  report.frozen_index = result.frozen_index;
  report.branch_id = result.request.branch_id;
  std::size_t at = state.frozen.size();
  for (std::size_t i = 0; i < state.frozen.size(); ++i) {
    if (state.frozen[i].memory == result.frozen) at = i;
  }
  // The outputs replace exactly one frozen table of this branch: all of its
  // rows, in tables of distinct names. Anything else would lose rows or
  // make one name stand for two tables; the state is then left as it was.
  auto refuse = [&](StaticText reason) {
    return failure_report(result.request, result.frozen_index, result.outputs,
                          lifecycle_error_from_branch_runtime_error(
                              BranchRuntimeError{BranchRuntimeError::InvalidBranchState{reason}}));
  };
  if (result.outputs.empty()) return refuse("frozen replacement requires at least one table");
  if (at == state.frozen.size() || state.branch_id != result.request.branch_id) {
    return refuse("frozen replacement identity must match a frozen table");
  }
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < result.outputs.size(); ++i) {
    rows = saturating_add(rows, result.outputs[i].table.row_count);
    for (std::size_t j = 0; j < i; ++j) {
      if (result.outputs[j].table.identity == result.outputs[i].table.identity) {
        return refuse("frozen replacement tables must have distinct identities");
      }
    }
  }
  if (rows != state.frozen[at].facts.row_count) return refuse("frozen replacement table rows must match a frozen table");
  const std::uint64_t frozen_bytes = state.frozen[at].facts.byte_total;
  if (state.levels.empty()) state.levels.edit().emplace_back();
  // Newest first in level 0, like the frozen list: outputs of one flush in
  // key order, placed ahead of older level-0 tables.
  std::vector<TableDescriptor> placed;
  for (FlushOutput& o : result.outputs) {
    report.outputs.push_back(OutputSummary{std::string(o.table.identity.begin(), o.table.identity.end()),
                                           o.published.row_count, o.published.byte_count, o.published.commit_min,
                                           o.published.commit_max, o.published.data_block_count,
                                           o.published.object_name});
    report.row_total += o.published.row_count;
    placed.push_back(std::move(o.table));
  }
  auto& level0 = state.levels.edit()[0];
  level0.insert(level0.begin(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
  state.frozen.erase(state.frozen.begin() + static_cast<std::ptrdiff_t>(at));
  state.frozen_byte_total = state.frozen_byte_total >= frozen_bytes ? state.frozen_byte_total - frozen_bytes : 0;
  report.installed = true;
  return report;
}

BranchState flush_view_of_oldest(const BranchState& state) {
  BranchState one = new_branch_state(state.branch_id, state.config);
  one.frozen.push_back(state.frozen.back());
  one.frozen_byte_total = state.frozen.back().facts.byte_total;
  if (state.levels.size() >= 2) one.levels = {{}, state.levels[1]};
  return one;
}

}  // namespace velmor::storage
