/*
 * Finds the newest visible row of one key by asking the view's sources in turn: active table,
 * frozen tables, levels, then readable inherited layers. Each hit is offered to a shared search
 * state that keeps the best row, and version ceilings let the walk skip sources that cannot beat
 * it. The core lookup returns tombstones and expired rows as they are; the public wrappers check
 * the branch and the timestamp floor first and filter the result afterwards. A separate presence
 * check looks for one exact row in the branch's own sources and shares only the table search.
 */
#include "storage/read/point_read.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/keys/byte_order.h"
#include "storage/table/point_lookup.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

// The best row found so far.
struct PointCandidate {
  StorageRow owned;
  RowSource source;
  bool from_inherited = false;
  const StorageRow& row() const { return owned; }
};

// Carries the best row from source to source, so that what one source found can spare the later
// ones a probe.
struct PointSearch {
  std::optional<PointCandidate> best;
  std::uint64_t candidates = 0;

  void offer(PointCandidate candidate) {
    candidates = saturating_add(candidates, 1);
    if (!best) {
      best = std::move(candidate);
      return;
    }
    const std::uint64_t c = candidate.row().commit_version;
    const std::uint64_t b = best->row().commit_version;
    // The higher commit version wins and source precedence settles a tie: a candidate at 12
    // replaces a best at 9, while one at 9 replaces it only if its source precedes.
    if (c > b || (c == b && row_source_precedes(candidate.source, best->source))) best = std::move(candidate);
  }
  // True when no source whose newest reachable version is `reach()` can win;
  // the reach is only worked out once there is a candidate to beat.
  template <class Reach>
  bool stop(Reach&& reach) const {
    // An empty reach means the remaining sources hold nothing within the bound. An equal reach
    // also stops: with a best at 40, a reach of 40 ends the walk and 41 does not. That is right
    // only if the sources still to come would lose a tie, so they must be visited in precedence
    // order.
    if (!best) return false;
    const std::optional<std::uint64_t> r = reach();
    return !r || *r <= best->row().commit_version;
  }
};

// An upper limit on what the frozen tables can offer, worked out from their facts without
// searching them. With a bound of 20, a table spanning 10 to 30 counts as 20, and one that starts
// at 25 is left out. The result need not be a version that exists.
std::optional<std::uint64_t> frozen_version_ceiling(const std::vector<FrozenTable>& frozen,
                                                    std::optional<std::uint64_t> version) {
  std::optional<std::uint64_t> out;
  for (const auto& f : frozen) {
    if (!f.facts.commit_min || !f.facts.commit_max) continue;
    if (version && *f.facts.commit_min > *version) continue;
    const std::uint64_t v = version ? std::min(*f.facts.commit_max, *version) : *f.facts.commit_max;
    out = out ? std::max(*out, v) : v;
  }
  return out;
}

// Empty stands for no reachable version, so it loses to any value and is returned only when both
// sides are empty.
std::optional<std::uint64_t> max_opt(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Always holds a value, which inherited_version_bound relies on when it dereferences the result. A
// timestamp target is still capped at the fork version here; the timestamp itself goes into the
// layer's probe separately.
std::optional<std::uint64_t> layer_bound(const InheritedLayer& layer, ReadTarget target) {
  if (target.kind == ReadTargetKind::Version) return std::min(target.value, layer.fork_version);
  return layer.fork_version;
}

// The newest commit version table `t` can hold within `version`.
std::optional<std::uint64_t> table_ceiling(const TableDescriptor& t, std::optional<std::uint64_t> version) {
  // A table whose oldest row is already past the bound cannot answer. For versions 10 to 30, a
  // bound of 5 gives nothing, 20 gives 20, and no bound gives 30.
  if (version && t.commit_min > *version) return std::nullopt;
  return version ? std::min(t.commit_max, *version) : t.commit_max;
}

// The newest commit version tables[from..] can hold within `version`.
std::optional<std::uint64_t> level_tables_ceiling(const std::vector<TableDescriptor>& tables, std::size_t from,
                                                  std::optional<std::uint64_t> version) {
  std::optional<std::uint64_t> out;
  for (std::size_t i = from; i < tables.size(); ++i) out = max_opt(out, table_ceiling(tables[i], version));
  return out;
}

// Starts loading what a probe of each level-0 table whose range holds the
// key reads first. With random keys that is every level-0 table, and their
// misses then overlap one another (and the active table's search, when
// this comes before it) instead of following one after another.
void prefetch_level_zero(const TableLevels& levels, BytesView physical, const PointLookupRequest& request) {
  if (levels.empty()) return;
  for (const TableDescriptor& t : levels[0]) {
    // Uses the same range test as probe_levels, so nothing is loaded for a table that the probe
    // would pass over.
    if (!physical_key_outside_range(physical, t.first_key, t.last_key)) t.source->prefetch_point(request);
  }
}

// Probes the tables of `levels` (level 0: every table; deeper: the one table
// whose range holds the key). With `stop_between_levels` (the same levels,
// with their version ceilings) the walk ends once no later level can beat the
// candidate.
std::expected<void, BranchRuntimeError> probe_levels(const TableLevels& levels, BytesView physical,
                                                     const PointLookupRequest& request, PointSearch& search,
                                                     const ViewLevels* stop_between_levels,
                                                     const std::optional<std::pair<std::uint64_t, BranchId>>& layer) {
  for (std::size_t n = 0; n < levels.size(); ++n) {
    const auto& tables = levels[n];
    auto offer = [&](std::size_t i) -> std::expected<void, BranchRuntimeError> {
      auto hit = tables[i].source->point_read(request);
      if (!hit) return std::unexpected(B{B::TableRuntime{hit.error()}});
      if (!*hit) return {};
      PointCandidate c;
      c.owned = std::move(**hit);
      // Rows from a layer are tagged with the layer's position and source branch instead of their
      // level and table. The `from_inherited` flag later tells `finish` to rewrite the key.
      if (layer) {
        c.source = RowSource::inherited(layer->first, layer->second);
        c.from_inherited = true;
      } else {
        c.source = RowSource::level_table(static_cast<BranchLevel>(tables[i].level), i);
      }
      search.offer(std::move(c));
      return {};
    };
    if (n == 0) {
      for (std::size_t i = 0; i < tables.size(); ++i) {
        // Level-0 tables come newest first and a tie goes to the earlier
        // one, so once no table from here on can hold a newer version than
        // the candidate, their filters need no probe either.
        if (stop_between_levels && i > 0 &&
            search.stop([&] { return level_tables_ceiling(tables, i, request.max_version); })) {
          break;
        }
        // The descriptor's range sits in the level list itself, so a key
        // outside it costs no visit to the table's reader. A table without
        // a usable range is asked anyway; its reader checks its own.
        if (physical_key_outside_range(physical, tables[i].first_key, tables[i].last_key)) continue;
        if (auto r = offer(i); !r) return r;
      }
    } else if (!tables.empty()) {
      auto found = find_level_table(tables, physical);
      if (!found) return std::unexpected(found.error());
      // Every version is kept, so a key overwritten now and then has rows in
      // many levels, and each of their filters lets the probe through to a
      // data block. A deeper level's ceiling is that of its newest table,
      // which a recent compaction keeps high; the one table holding the key
      // is usually far older than the candidate, and then its block need
      // not be read.
      const bool cannot_win = *found && stop_between_levels &&
                              search.stop([&] { return table_ceiling(tables[**found], request.max_version); });
      // No table found means the key falls outside the ranges on this level, which is an ordinary
      // miss; the walk goes on to the next level.
      if (*found && !cannot_win) {
        if (auto r = offer(**found); !r) return r;
      }
    }
    if (stop_between_levels && n + 1 < levels.size()) {
      bool later_tables = false;
      // When the deeper levels are all empty there is nothing to save, so the ceiling is not asked
      // for and the loop runs out by itself.
      for (std::size_t k = n + 1; k < levels.size(); ++k) later_tables = later_tables || !levels[k].empty();
      if (later_tables &&
          search.stop([&] { return stop_between_levels->version_ceiling(n + 1, request.max_version); })) {
        break;
      }
    }
  }
  return {};
}

// The newest version that the layers from `from` onward could offer, by table facts alone.
// Unreadable layers are left out, as they are in the lookup, so they cannot keep the search going.
// With a fork at 30, a table spanning 20 to 45 counts as 30 and one starting at 31 is ignored.
std::optional<std::uint64_t> inherited_version_bound(const std::vector<InheritedLayer>& layers, std::size_t from,
                                                     ReadTarget target) {
  std::optional<std::uint64_t> out;
  for (std::size_t l = from; l < layers.size(); ++l) {
    const auto& layer = layers[l];
    if (!inherited_layer_readable(layer.status)) continue;
    const std::uint64_t e = *layer_bound(layer, target);
    for (const auto& level : layer.levels) {
      for (const auto& t : level) {
        if (t.commit_min > e) continue;
        out = max_opt(out, std::min(e, t.commit_max));
      }
    }
  }
  return out;
}

// Only the winner is rewritten to the reading branch, so candidates that lost cost no rewrite. The
// row is moved out of `search`, which must not be used for its best row afterwards.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> finish(const ReadView& view, PointSearch& search) {
  if (!search.best) return std::optional<SourcedRow>();
  PointCandidate& c = *search.best;
  if (c.from_inherited) {
    auto row = rewrite_row_for_branch(c.row(), c.source.source_branch, view.branch);
    if (!row) return std::unexpected(B{B::InvalidInheritedLayer{"inherited row branch rewrite failed"}});
    return SourcedRow{std::move(*row), c.source};
  }
  return SourcedRow{std::move(c.owned), c.source};
}

// An expiry of 0 means the row never expires. The end is inclusive: a row with expiry 100 is live
// at 99 and expired at 100. Tombstones are never reported as expired, so callers must test for
// them separately.
bool expired_at(const StorageRow& row, std::uint64_t t) { return !row.is_tombstone && row.expiry != 0 && row.expiry <= t; }

}  // namespace

// Binary search by physical key, so `tables` must be in key order. Both ends of a table's range
// count as inside it. Level 0 is not searched this way, since its tables are listed newest first
// and their ranges may overlap.
std::expected<std::optional<std::size_t>, BranchRuntimeError> find_level_table(
    const std::vector<TableDescriptor>& tables, BytesView physical_key) {
  std::size_t low = 0;
  std::size_t high = tables.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    // Level ranges were checked when their tables were read or built; a
    // probe only needs them present and long enough to hold a physical part.
    const TableDescriptor& table = tables[mid];
    if (!table.first_key || !table.last_key || table.first_key->size() < kMinInternalKeyLen ||
        table.last_key->size() < kMinInternalKeyLen) {
      // Asks the full range check for its more exact error. Should that check accept the range
      // after all, a general range error is returned, so the search never compares against a
      // missing or too short key.
      auto range = table_physical_range_view(table);
      return std::unexpected(range ? B{B::TableRuntime{TableRuntimeError{TableRuntimeError::InvalidRange{"key_range"}}}}
                                   : range.error());
    }
    if (compare_bytes(physical_key, internal_key_physical_part(*table.first_key)) < 0) {
      high = mid;
    } else if (compare_bytes(physical_key, internal_key_physical_part(*table.last_key)) > 0) {
      low = mid + 1;
    } else {
      return std::optional<std::size_t>(mid);
    }
  }
  // The key lies before, after or between the tables' ranges, or the list is empty. That is not an
  // error.
  return std::optional<std::size_t>();
}

LogicalKey logical_key_of(const PhysicalKey& key) {
  return LogicalKey{key.branch_id, key.space, key.storage_space, key.user_key};
}

std::expected<PhysicalKey, BranchRuntimeError> physical_key_of(const LogicalKey& key) {
  auto pk = new_physical_key(key.branch, key.space, key.storage_space, key.user_key);
  if (!pk) return std::unexpected(B{B::InvalidReadBound{"read key is invalid"}});
  return std::move(*pk);
}

// Does not check the view's branch or the timestamp floor; callers do that first. A winning
// tombstone is returned as a row, because dropping it inside the search would let an older value
// show through: a tombstone at 9 has to beat a value at 5.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> branch_point_lookup(const ReadView& view,
                                                                                 const PhysicalKey& key,
                                                                                 ReadTarget target,
                                                                                 bool with_value,
                                                                                 bool search_active) {
  const VersionBound bound = version_bound_for(target);
  PointLookupRequest probe = new_point_lookup_request(key, bound.upper_version, bound.upper_timestamp);
  // The probe's key is never changed below, so this view of it stays valid.
  const BytesView physical = internal_key_physical_part(probe.lookup_key);
  probe.with_value = with_value;
  // The probe holds a pointer to the caller's key, so `key` has to outlive every use of the probe.
  probe.known_key = &key;
  PointSearch search;

  prefetch_level_zero(view.levels, physical, probe);
  if (search_active) {
    if (auto hit = mutable_table_point_lookup(view.active, probe); hit.row) {
      search.offer(PointCandidate{std::move(*hit.row), RowSource::active(), false});
    }
  }

  const bool any_level = level_table_count(view.levels) > 0;
  const bool any_frozen = !view.frozen.empty();
  const auto reach_levels = [&] { return view.levels.version_ceiling(0, bound.upper_version); };
  bool skip_own = false;
  // One test covers the frozen tables and the levels together. With an active hit at 50, frozen
  // tables reaching 45 and levels reaching 48, neither can win and both are skipped.
  if ((any_frozen || any_level) &&
      search.stop([&] { return max_opt(frozen_version_ceiling(view.frozen, bound.upper_version), reach_levels()); })) {
    skip_own = true;
  }
  if (!skip_own) {
    // No early stop between frozen tables: each is asked, and `offer` sorts out which hit is
    // newest.
    for (std::size_t i = 0; i < view.frozen.size(); ++i) {
      if (auto hit = frozen_table_point_lookup(view.frozen[i], probe); hit.row) {
        search.offer(PointCandidate{std::move(*hit.row), RowSource::frozen(i), false});
      }
    }
    // Tested again because a frozen hit may have raised the best row. If the frozen tables yield
    // version 55 and the levels reach only 48, the levels are now skipped although the test above
    // let them through.
    if (!(any_level && search.stop(reach_levels))) {
      if (auto r = probe_levels(view.levels, physical, probe, search, &view.levels, std::nullopt); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  const auto readable = std::any_of(view.inherited.begin(), view.inherited.end(),
                                    [](const InheritedLayer& l) { return inherited_layer_readable(l.status); });
  // Inherited rows are capped at the fork version, so a newer row of the branch itself rules them
  // out: with one layer forked at 30, a best row at 42 means the layer is not touched.
  if (readable && !search.stop([&] { return inherited_version_bound(view.inherited, 0, target); })) {
    for (std::size_t l = 0; l < view.inherited.size(); ++l) {
      const auto& layer = view.inherited[l];
      if (!inherited_layer_readable(layer.status)) continue;
      auto source_key = rewrite_physical_key_branch(key, layer.source_branch);
      if (!source_key) return std::unexpected(B{B::InvalidInheritedLayer{"inherited point key rewrite failed"}});
      const Bytes source_physical = encode_physical_key(*source_key);
      std::optional<std::uint64_t> ts;
      if (target.kind == ReadTargetKind::Timestamp) ts = target.value;
      PointLookupRequest layer_probe = point_lookup_request_from_physical(source_physical, layer_bound(layer, target), ts);
      // No ceilings are passed, so the walk inside a layer does not stop early. Stopping is
      // decided between layers, below.
      if (auto r = probe_levels(layer.levels, source_physical, layer_probe, search, nullptr,
                                std::make_pair(static_cast<std::uint64_t>(l), layer.source_branch));
          !r) {
        return std::unexpected(r.error());
      }
      bool later_readable = false;
      for (std::size_t k = l + 1; k < view.inherited.size(); ++k) {
        later_readable = later_readable || inherited_layer_readable(view.inherited[k].status);
      }
      // Only the layers after this one count towards the reach, since this one has already made
      // its offers.
      if (later_readable && search.stop([&] { return inherited_version_bound(view.inherited, l + 1, target); })) {
        break;
      }
    }
  }
  return finish(view, search);
}

namespace {

// The branch and floor checks come before the key is built, so a wrong branch is reported ahead of
// an invalid key.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> checked_lookup(const ReadView& view,
                                                                            const LogicalKey& key,
                                                                            ReadTarget target,
                                                                            bool with_value = true) {
  if (auto r = check_read_target(view, key.branch); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  auto pk = physical_key_of(key);
  if (!pk) return std::unexpected(pk.error());
  return branch_point_lookup(view, *pk, target, with_value);
}

}  // namespace

// Gives the caller only a live row: a tombstone reads as not found. Expiry is judged only for a
// timestamp target, where the target supplies the time to compare with; for other targets an
// expired row is returned as it is.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_get(const ReadView& view,
                                                                           const LogicalKey& key,
                                                                           ReadTarget target) {
  auto found = checked_lookup(view, key, target);
  if (!found || !*found) return found;
  const StorageRow& row = (*found)->row;
  if (row.is_tombstone) return std::optional<SourcedRow>();
  if (target.kind == ReadTargetKind::Timestamp && expired_at(row, target.value)) return std::optional<SourcedRow>();
  return found;
}

namespace {

// Passes errors and misses through untouched and hides only rows that expired by the target time.
// Tombstones stay visible, which is how read_view_lookup differs from read_view_get.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> unexpired(
    std::expected<std::optional<SourcedRow>, BranchRuntimeError> found, ReadTarget target) {
  if (!found || !*found) return found;
  if (target.kind == ReadTargetKind::Timestamp && expired_at((*found)->row, target.value)) {
    return std::optional<SourcedRow>();
  }
  return found;
}

}  // namespace

std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_lookup(const ReadView& view,
                                                                              const PhysicalKey& key,
                                                                              ReadTarget target,
                                                                              bool with_value) {
  if (auto r = check_read_target(view, key.branch_id); !r) return std::unexpected(r.error());
  if (auto r = check_timestamp_floor(view, target); !r) return std::unexpected(r.error());
  return unexpired(branch_point_lookup(view, key, target, with_value), target);
}

// Takes the same checks as the overload above from checked_lookup, which also validates the
// logical key while turning it into a physical one.
std::expected<std::optional<SourcedRow>, BranchRuntimeError> read_view_lookup(const ReadView& view,
                                                                              const LogicalKey& key,
                                                                              ReadTarget target,
                                                                              bool with_value) {
  return unexpired(checked_lookup(view, key, target, with_value), target);
}

// Asks whether this very row is stored, not what a read would see. The probe is bounded at the
// row's own commit version, so a source with versions 15 and 9 answers 9 when asked about 12, and
// that does not match. Inherited layers are not searched.
std::expected<RowPresenceOutcome, BranchRuntimeError> read_view_row_presence(const ReadView& view,
                                                                             const StorageRow& row) {
  if (auto r = check_read_target(view, row.key.branch_id); !r) return std::unexpected(r.error());
  const Bytes physical = encode_physical_key(row.key);
  PointLookupRequest probe = point_lookup_request_from_physical(physical, row.commit_version, std::nullopt);
  RowPresenceOutcome out;
  bool divergent = false;
  // A row with the same key and version but other contents is only noted. The search goes on,
  // because a later source may still hold an identical copy, and that outranks the mismatch.
  auto judge = [&](const StorageRow* found) -> bool {
    if (!found || found->commit_version != row.commit_version) return false;
    if (table_row_eq(*found, row)) return true;
    divergent = true;
    return false;
  };
  out.sources_probed = 1;
  if (auto hit = mutable_table_point_lookup(view.active, probe); judge(hit.row ? &*hit.row : nullptr)) {
    out.presence = RowPresence::Identical;
    return out;
  }
  for (const auto& f : view.frozen) {
    out.sources_probed = saturating_add(out.sources_probed, 1);
    if (auto hit = frozen_table_point_lookup(f, probe); judge(hit.row ? &*hit.row : nullptr)) {
      out.presence = RowPresence::Identical;
      return out;
    }
  }
  for (std::size_t n = 0; n < view.levels.size(); ++n) {
    const auto& tables = view.levels[n];
    std::vector<std::size_t> candidates;
    if (n == 0) {
      for (std::size_t i = 0; i < tables.size(); ++i) candidates.push_back(i);
    } else if (!tables.empty()) {
      // A deeper level counts as one source even if none of its tables holds the key, while level
      // 0 counts each table. With 2 frozen tables, 3 level-0 tables and 2 filled deeper levels, a
      // full search reports 1 + 2 + 3 + 2 = 8.
      out.sources_probed = saturating_add(out.sources_probed, 1);
      auto found = find_level_table(tables, physical);
      if (!found) return std::unexpected(found.error());
      if (*found) candidates.push_back(**found);
    }
    for (std::size_t i : candidates) {
      if (n == 0) out.sources_probed = saturating_add(out.sources_probed, 1);
      auto hit = tables[i].source->point_read(probe);
      if (!hit) return std::unexpected(B{B::TableRuntime{hit.error()}});
      if (judge(*hit ? &**hit : nullptr)) {
        out.presence = RowPresence::Identical;
        return out;
      }
    }
  }
  // Reached only after all the sources were asked without an identical row turning up.
  out.presence = divergent ? RowPresence::Divergent : RowPresence::Absent;
  return out;
}

}  // namespace velmor::storage
