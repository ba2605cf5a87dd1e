// Node listing, node sample, neighbour listing with the state of each
// neighbour's bound entity, the bindings lookup and whole-graph iteration.

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <utility>

#include "core/json/writer.h"
#include "engine/codec/canonical_json.h"
#include "engine/codec/record_envelope.h"
#include "engine/control/database.h"
#include "engine/data/graph/analytics/edge_row_parts.h"
#include "engine/data/graph/graph_node_texts.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/ordered_scan.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {

namespace {

// Stands for "no limit" in the listings. with_lookahead passes it on unchanged, and NeighborWalk
// hands it to its scans as it is instead of subtracting the items it already holds.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Joins the parts of a neighbour cursor and of the sort text in find_bindings_for_entity, which
// also serves as that listing's cursor. Changing it invalidates cursors that callers still hold.
constexpr char kUnitSeparator = '\x1f';

// One row beyond the limit tells whether more follow; the largest limit has
// no bound, so limit + 1 never wraps.
std::uint64_t with_lookahead(std::uint64_t limit) { return limit == kNoLimit ? kNoLimit : limit + 1; }

EngineError cursor_error(std::string_view message) {
  return EngineError::new_error("invalid_argument.engine.graph_cursor", std::string(message));
}

// The position after which a neighbour listing resumes: the leg, edge type and neighbour id of the
// last item on the page before. The three follow the walk's own order, leg first, then edge type,
// then neighbour.
struct NeighborCursor {
  GraphDirection leg = GraphDirection::Outgoing;
  std::string edge_type;
  std::string neighbor;
};

// Splits the text written at the end of list_graph_neighbors and checks each part before the walk
// uses it as a scan position. Cursors come back from the caller, so a bad one is answered with an
// error rather than with an empty page.
std::expected<NeighborCursor, EngineError> parse_neighbor_cursor(std::string_view cursor) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = cursor.find(kUnitSeparator, start);
    parts.push_back(cursor.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // N separators give N + 1 parts, empty parts included. An empty cursor therefore yields one
  // empty part and is refused here, while "o", "likes", "m", "m" joined by three separators
  // passes.
  if (parts.size() != 4) {
    return std::unexpected(cursor_error("graph neighbor cursor does not have the four components this listing produces"));
  }
  NeighborCursor parsed;
  if (parts[0] == "o") {
    parsed.leg = GraphDirection::Outgoing;
  } else if (parts[0] == "i") {
    parsed.leg = GraphDirection::Incoming;
  } else {
    return std::unexpected(cursor_error("graph neighbor cursor names a direction this listing never produces"));
  }
  // The fourth part is the edge's destination id. It has to be a valid node id but is not kept,
  // since leg, type and neighbour already fix the place to resume.
  if (auto valid = validate_node_id_str(parts[3]); !valid) return std::unexpected(std::move(valid.error()));
  auto edge_type = validate_graph_edge_type_str(parts[1]);
  if (!edge_type) return std::unexpected(std::move(edge_type.error()));
  auto neighbor = validate_node_id_str(parts[2]);
  if (!neighbor) return std::unexpected(std::move(neighbor.error()));
  parsed.edge_type = std::move(*edge_type);
  parsed.neighbor = std::move(*neighbor);
  return parsed;
}

// Must agree with the order of the leg loop in list_graph_neighbors, incoming before outgoing.
// That function compares ranks to skip a leg which the cursor has already passed.
int leg_rank(GraphDirection leg) { return leg == GraphDirection::Incoming ? 0 : 1; }

// Parses an event sequence written as decimal digits, with one optional
// leading "+".
std::optional<std::uint64_t> parse_event_sequence(std::string_view text) {
  // One sign is dropped, so "+7" and "7" name the same sequence. A lone "+" is empty after this
  // and gives none, and "++7" fails in the loop on its second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: after
    // 1844674407370955161 a 5 still fits, since (max - 5) / 10 is that same number, but for a 6
    // the quotient is one less and the text is refused.
    if (value > (kNoLimit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One neighbour listing: its fixed arguments and what it has collected.
class NeighborWalk {
 public:
  // Keeps references to scope and branch and views of the two names, so the caller must keep these
  // alive for as long as the walk is used. `wanted` already includes the lookahead row.
  NeighborWalk(const DataScope& scope, const BranchRecord& branch, std::string_view graph, std::string_view node_id,
               AsOfPoint at, std::uint64_t wanted)
      : scope_(scope), branch_(branch), graph_(graph), node_id_(node_id), at_(at), wanted_(wanted) {}

  // Being full means one item more than the caller's limit was found, which is how
  // list_graph_neighbors learns that another page follows. Without a limit, the walk ends when its
  // scans run out instead.
  bool full() const { return items_.size() >= wanted_; }
  std::vector<GraphNeighborItem>& items() { return items_; }

  // Lists one leg; `resume` names the edge type and neighbour to resume
  // after when the cursor's leg is this one.
  std::expected<void, EngineError> walk_leg(GraphDirection leg, std::optional<std::string_view> filter,
                                            const NeighborCursor* resume) {
    if (filter) {
      std::optional<std::string_view> after;
      if (resume) {
        // Groups come in edge type order, so a filter that sorts before the cursor's type names a
        // group the listing has already passed, and nothing is left on this leg. A filter that
        // sorts after it is listed from its start.
        if (*filter < std::string_view(resume->edge_type)) return {};
        if (*filter == resume->edge_type) after = resume->neighbor;
      }
      return list_group(leg, *filter, after);
    }
    // Without a filter the leg is walked in two levels: this scan finds the edge types under the
    // node, and list_group then lists the neighbours of each type found.
    const OrderedScan types = type_scan(leg);
    std::optional<std::string> from;
    bool inclusive = false;
    if (resume) {
      // The cursor's type is included in the scan because its group may have been cut in the
      // middle by the page limit. The neighbours already returned are skipped further down through
      // `after`.
      from = resume->edge_type;
      inclusive = true;
    }
    while (!full()) {
      // A group normally adds at least one item, so asking for as many types as items are still
      // missing is enough. The resumed group may add none, and the loop then fetches another page
      // of types.
      const std::uint64_t asked = wanted_ == kNoLimit ? kNoLimit : wanted_ - items_.size();
      auto page = scan_ordered_page(types, from, !inclusive, asked);
      if (!page) return std::unexpected(std::move(page.error()));
      for (auto& [edge_type, row] : *page) {
        auto edge = leg == GraphDirection::Outgoing ? decode_graph_edge_row(scope_, row)
                                                    : decode_graph_reverse_edge_row(scope_, row);
        if (!edge) return std::unexpected(std::move(edge.error()));
        // The type comes out of a stored key and is about to be built into a new scan prefix, so
        // it has to pass the name rule first. A failure is reported under the key code of the
        // table being read.
        if (!validate_graph_edge_type_str(edge_type)) {
          return std::unexpected(EngineError::new_error(
              leg == GraphDirection::Outgoing ? kGraphEdgeKeyCode : kGraphReverseEdgeKeyCode,
              "stored adjacency row key names an edge type that does not validate"));
        }
        std::optional<std::string_view> after;
        // The neighbour position belongs to the cursor's own type alone. Applied to a later group,
        // it would drop neighbours whose ids sort at or before it.
        if (resume && edge_type == resume->edge_type) after = resume->neighbor;
        if (auto listed = list_group(leg, edge_type, after); !listed) return listed;
        if (full()) return {};
      }
      // A page shorter than asked means the types have run out. The test for an empty page also
      // keeps back() below from being called on nothing.
      if (page->size() < asked || page->empty()) return {};
      // Later pages start strictly after the last type seen. If the start stayed inclusive, that
      // group would be listed a second time.
      from = page->back().first;
      inclusive = false;
    }
    return {};
  }

 private:
  // Builds the scan for one leg. The prefix, the error code and the storage space must be chosen
  // for the same direction, because outgoing edges and their reverse rows are kept in separate
  // spaces.
  OrderedScan type_scan(GraphDirection leg) const {
    const bool out = leg == GraphDirection::Outgoing;
    return OrderedScan{at_,
                       out ? graph_out_edge_node_prefix(scope_.space, graph_, node_id_)
                           : graph_reverse_edge_node_prefix(scope_.space, graph_, node_id_),
                       scope_.database.storage(),
                       out ? kGraphEdgeKeyCode : kGraphReverseEdgeKeyCode,
                       branch_.storage_branch_id,
                       out ? EngineStorageSpace::GraphOutEdgeRows : EngineStorageSpace::GraphReverseEdgeRows};
  }

  // Appends the neighbours of one edge type, from after `after` until the group ends or the walk
  // is full. Callers must not call it on a full walk: the count still wanted is an unsigned
  // difference and has to be above zero.
  std::expected<void, EngineError> list_group(GraphDirection leg, std::string_view edge_type,
                                              std::optional<std::string_view> after) {
    const bool out = leg == GraphDirection::Outgoing;
    OrderedScan group = type_scan(leg);
    // Narrows the leg's scan from the whole node to one edge type. The other fields stay as
    // type_scan set them, so both levels read the same branch, space and point in time.
    group.prefix = out ? graph_out_edge_type_prefix(scope_.space, graph_, node_id_, edge_type)
                       : graph_reverse_edge_type_prefix(scope_.space, graph_, node_id_, edge_type);
    const std::uint64_t asked = wanted_ == kNoLimit ? kNoLimit : wanted_ - items_.size();
    auto rows = scan_ordered_rows(group, after, std::nullopt, asked);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const EngineRow& row : *rows) {
      auto edge = out ? decode_graph_edge_row(scope_, row) : decode_graph_reverse_edge_row(scope_, row);
      if (!edge) return std::unexpected(std::move(edge.error()));
      // The neighbour is the far end of the edge: its destination on an outgoing row, its source
      // on a reverse row. The id is copied because the edge is moved into the item further down.
      const std::string neighbor_id = out ? edge->dst : edge->src;
      auto neighbor = read_point_row(scope_.database.storage(), node_storage_row(scope_, branch_, graph_, neighbor_id),
                                     at_);
      if (!neighbor) return std::unexpected(std::move(neighbor.error()));
      // An edge whose neighbour has no live node row at this point in time is reported as data
      // loss. Skipping it would hand the caller a shortened list with no sign that the index and
      // the nodes disagree.
      if (!*neighbor || (*neighbor)->is_tombstone) {
        return std::unexpected(
            EngineError::new_error("data_loss.engine.graph_index", "stored graph edge index points at a missing node"));
      }
      auto node = read_graph_node_entry(scope_, **neighbor);
      if (!node) return std::unexpected(std::move(node.error()));
      GraphNeighborItem item;
      // A node without a binding leaves target_status as the item was created. With one, the
      // status is read at the same `at` as the edge and the node, so the item describes a single
      // point in time.
      if (node->data.binding) {
        auto status = graph_binding_target_status(scope_, branch_.storage_branch_id, node->data.binding->target, at_);
        if (!status) return std::unexpected(std::move(status.error()));
        item.target_status = *status;
      }
      // Node and edge are moved only after their last use: the binding is read above, and the
      // neighbour id was copied out before.
      item.node = std::move(*node);
      item.edge = build_graph_edge_entry(std::move(*edge), row);
      item.direction = leg;
      items_.push_back(std::move(item));
      if (full()) return {};
    }
    return {};
  }

  const DataScope& scope_;
  const BranchRecord& branch_;
  std::string_view graph_;
  std::string_view node_id_;
  AsOfPoint at_;
  std::uint64_t wanted_;
  std::vector<GraphNeighborItem> items_;
};

}  // namespace

namespace {

// The node rows of one listing page, after the graph's checks: one row past
// `limit` when there is one, so the page can tell that more follow.
std::expected<std::vector<EngineRow>, EngineError> graph_node_page_rows(const DataScope& scope, std::string_view graph,
                                                                        std::optional<std::string_view> prefix,
                                                                        std::optional<std::string_view> cursor,
                                                                        std::uint64_t limit, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  // Comes after the branch and graph checks, so a limit of zero on a graph that does not exist
  // still reports the error rather than an empty page.
  if (limit == 0) return std::vector<EngineRow>{};
  const OrderedScan scan{at, graph_node_prefix(scope.space, graph), scope.database.storage(), kGraphNodeKeyCode,
                         branch->storage_branch_id, EngineStorageSpace::GraphNodeRows};
  return scan_ordered_rows(scan, cursor, prefix, with_lookahead(limit));
}

// Cuts a page read one past `limit` back to it, and says where the next
// page begins.
template <typename Page, typename NodeIdOf>
void close_graph_node_page(Page& page, std::uint64_t limit, NodeIdOf node_id_of) {
  // With limit 2 and rows a, b, c, the page keeps a and b and its cursor is b, from which the next
  // scan continues. With two rows or fewer nothing is cut, and has_more and next_cursor keep their
  // initial values.
  if (page.nodes.size() <= limit) return;
  page.nodes.resize(static_cast<std::size_t>(limit));
  page.has_more = true;
  page.next_cursor = node_id_of(page.nodes.back());
}

}  // namespace

// Decodes the lookahead row together with the others before it is cut off, so a damaged row just
// past the page makes this page fail too.
std::expected<GraphNodePage, EngineError> list_graph_nodes(const DataScope& scope, std::string_view graph,
                                                           std::optional<std::string_view> prefix,
                                                           std::optional<std::string_view> cursor,
                                                           std::uint64_t limit, AsOfPoint at) {
  auto rows = graph_node_page_rows(scope, graph, prefix, cursor, limit, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto entries = collect_graph_node_entries(scope, *rows);
  if (!entries) return std::unexpected(std::move(entries.error()));
  GraphNodePage page;
  page.nodes = std::move(*entries);
  close_graph_node_page(page, limit, [](const GraphNodeEntry& node) { return node.node_id; });
  return page;
}

namespace {

// The properties of a node value in the writer's plain form (the form
// decode_plain_graph_node reads: no binding, no type), when they are stored
// as they are written out (compact, members in key order, within the limits
// of the full reader): "null" for none. None for a value of any other form
// or properties in any other spelling, which are then read in full.
// `scratch` is working space.
std::optional<std::string_view> plain_node_properties_text(std::string_view graph, std::string_view node_id,
                                                           storage::BytesView value, std::string& scratch) {
  constexpr std::string_view kTail = ",\"binding\":null}";
  const std::string_view text = storage::text_of(value);
  scratch.clear();
  // Rebuilds the exact bytes that must come before the properties, from the names found in the
  // row's key. A record whose own names differ from its key therefore fails the comparison and
  // goes to the full reader.
  scratch.push_back(static_cast<char>(kRecordFormatV1));
  scratch += "{\"graph\":";
  json::write_string(scratch, graph);
  scratch += ",\"node_id\":";
  json::write_string(scratch, node_id);
  scratch += ",\"properties\":";
  const std::size_t head = scratch.size();
  // The length test keeps head and tail from overlapping, which would make the subtraction below
  // wrap. For graph "g" and node "n" the head is 41 bytes and the tail 16, so a 64-byte value
  // leaves 7 bytes, such as {"a":1}.
  if (text.size() < head + kTail.size() || !text.starts_with(scratch) || !text.ends_with(kTail)) return std::nullopt;
  const std::string_view properties = text.substr(head, text.size() - head - kTail.size());
  if (properties == "null") return properties;
  // Stored form is well-formed UTF-8 within the depth and the 16 MiB the
  // full reader allows (the rest of the record is the names' own text), an
  // object's members sorted and each once, as normalizing leaves them.
  if (properties.empty() || properties.front() != '{' || !is_stored_form_json(properties, scratch)) return std::nullopt;
  return properties;
}

}  // namespace

// Gives the same nodes and cursors as list_graph_nodes, but with properties as JSON text. Plain
// nodes have that text copied straight from the stored value; the others are decoded and written
// out again.
std::expected<GraphNodeTextPage, EngineError> list_graph_node_texts(const DataScope& scope, std::string_view graph,
                                                                    std::optional<std::string_view> prefix,
                                                                    std::optional<std::string_view> cursor,
                                                                    std::uint64_t limit, AsOfPoint at) {
  auto rows = graph_node_page_rows(scope, graph, prefix, cursor, limit, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  GraphNodeTextPage page;
  page.nodes.reserve(rows->size());
  std::string scratch;
  for (const EngineRow& row : *rows) {
    GraphNodeTextEntry entry;
    auto parts = decode_graph_node_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // A plain node whose properties are stored as they are written out needs
    // no tree: the text is the answer, and the row reads as the full reader
    // would read it.
    const std::optional<std::string_view> text =
        row.value ? plain_node_properties_text(parts->graph, parts->node_id, *row.value, scratch) : std::nullopt;
    if (text) {
      // "null" leaves properties_text unset, as the full path does for a node without properties.
      // Otherwise the text is copied, since it points into a row that does not outlive this call.
      if (*text != "null") entry.properties_text.emplace(*text);
      entry.node = GraphNodeEntry{std::move(parts->graph), std::move(parts->node_id), {}, row.commit_version,
                                  row.timestamp};
    } else {
      auto node = read_graph_node_entry(scope, row);
      if (!node) return std::unexpected(std::move(node.error()));
      if (node->data.properties) {
        entry.properties_text.emplace();
        // Sorted keys give the same member order as properties taken directly from storage, so the
        // caller cannot tell which path produced the text. The tree is dropped afterwards because
        // the text replaces it.
        json::write_value(*entry.properties_text, *node->data.properties, /*sort_keys=*/true);
        node->data.properties.reset();
      }
      entry.node = std::move(*node);
    }
    page.nodes.push_back(std::move(entry));
  }
  close_graph_node_page(page, limit, [](const GraphNodeTextEntry& entry) { return entry.node.node_id; });
  return page;
}

// Copies the graph's live nodes out of one scan, sorts them by id and then calls `visit` for each.
// False means that a name or row could not be read this way; because visiting starts after the
// whole scan has succeeded, `visit` has not been called at all in that case.
std::expected<bool, EngineError> visit_graph_node_texts(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                        FunctionRef<void(const GraphNodeTextView&)> visit) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  // Every key of the scan starts with the graph's prefix and so names this
  // graph: its name is checked once.
  if (!graph_name_rule(graph)) return false;
  const RowKey prefix = graph_node_prefix(scope.space, graph);

  // The nodes copied out of the scan: ids and property texts one after
  // another in one buffer, a fixed record per node; a node read in full
  // keeps its entry aside.
  struct Held {
    // An offset into `bytes`, not a pointer or view: the buffer moves as it grows, which would
    // leave views dangling. The property text of a plain node starts right after its id, at `at` +
    // id_size.
    std::size_t at = 0;
    std::uint32_t id_size = 0;
    std::uint32_t text_size = 0;
    bool has_text = false;
    std::uint32_t full = 0;  // 1 + its place among the entries read in full, 0 for none
    std::uint64_t version = 0;
    std::uint64_t timestamp = 0;
  };
  std::string bytes;
  std::vector<Held> held;
  // Nodes that the plain form does not cover, such as those with a binding or a type. Held refers
  // to them by position, which keeps the sorted records small and cheap to swap.
  std::deque<GraphNodeTextEntry> full;
  std::string scratch;
  EngineRow copy;
  bool reads = true;
  auto scanned = visit_range_rows(
      scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::GraphNodeRows, prefix,
      key_prefix_successor(prefix), at, std::nullopt, [&](const EngineRowView& row) {
        // Tombstones are passed over before the value test below, so a deleted node without a
        // value does not make the whole call give up.
        if (row.is_tombstone) return true;
        // The id: a big-endian u16 length and its bytes, nothing after.
        const std::size_t p = prefix.size();
        if (row.key.size() < p + 2 || !row.value) return reads = false;
        // The two length bytes 0x01 and 0x2c give 256 + 44 = 300. The key must then be exactly the
        // prefix, these two bytes and 300 more, or the call ends with false.
        const std::size_t length = (std::size_t{row.key[p]} << 8) | row.key[p + 1];
        if (row.key.size() != p + 2 + length) return reads = false;
        const std::string_view id(reinterpret_cast<const char*>(row.key.data()) + p + 2, length);
        if (!node_id_rule(id)) return reads = false;
        Held& node = held.emplace_back();
        node.at = bytes.size();
        node.id_size = static_cast<std::uint32_t>(id.size());
        node.version = row.commit_version;
        node.timestamp = row.timestamp;
        bytes.append(id);
        if (const std::optional<std::string_view> text = plain_node_properties_text(graph, id, *row.value, scratch)) {
          if (*text != "null") {
            node.has_text = true;
            node.text_size = static_cast<std::uint32_t>(text->size());
            bytes.append(*text);
          }
          return true;
        }
        // The full reader takes an owning row, while the scan hands out views, so key and value
        // are copied. One `copy` serves all such rows, and its fields are set again each time.
        copy.key.assign(row.key.begin(), row.key.end());
        copy.value.emplace(row.value->begin(), row.value->end());
        copy.commit_version = row.commit_version;
        copy.timestamp = row.timestamp;
        copy.is_tombstone = false;
        auto entry = read_graph_node_entry(scope, copy);
        if (!entry) return reads = false;
        GraphNodeTextEntry& kept = full.emplace_back();
        if (entry->data.properties) {
          kept.properties_text.emplace();
          json::write_value(*kept.properties_text, *entry->data.properties, /*sort_keys=*/true);
          entry->data.properties.reset();
        }
        kept.node = std::move(*entry);
        // Stored as position plus one so that zero can mean "not read in full". The first entry
        // gets 1 and is found again at full[0].
        node.full = static_cast<std::uint32_t>(full.size());
        return true;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!reads) return false;

  // Keys order ids by length first; the listing orders them by their bytes.
  const auto id_of = [&](const Held& node) { return std::string_view(bytes).substr(node.at, node.id_size); };
  const auto id_less = [&](const Held& a, const Held& b) { return text_less(id_of(a), id_of(b)); };
  // In key order "b" comes before "aa", because its length is smaller, while the listing wants
  // "aa" first. Ids of equal length are already in order, and the check then saves the sort.
  if (!std::is_sorted(held.begin(), held.end(), id_less)) std::sort(held.begin(), held.end(), id_less);
  for (const Held& node : held) {
    // The buffers no longer change from here on, so views into them are sound. They are local to
    // this call, so a visitor that wants to keep an id, text or entry must copy it.
    GraphNodeTextView view{graph, id_of(node), std::nullopt, nullptr, node.version, node.timestamp};
    if (node.full != 0) {
      const GraphNodeTextEntry& kept = full[node.full - 1];
      view.entry = &kept.node;
      if (kept.properties_text) view.properties_text = *kept.properties_text;
    } else if (node.has_text) {
      view.properties_text = std::string_view(bytes).substr(node.at + node.id_size, node.text_size);
    }
    visit(view);
  }
  return true;
}

// Reads all live nodes at the latest state, sorts them by id and picks `count` of them at even
// steps. The choice has no randomness: the same nodes and count give the same sample. The whole
// graph is held in memory meanwhile, however small `count` is.
std::expected<GraphNodeSample, EngineError> sample_graph_nodes(const DataScope& scope, std::string_view graph,
                                                               std::uint64_t count) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  std::vector<GraphNodeEntry> entries;
  auto scanned = scan_prefix_pages(scope, *branch, EngineStorageSpace::GraphNodeRows,
                                   graph_node_prefix(scope.space, graph), AsOfPoint::latest(),
                                   [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                     for (const EngineRow& row : rows) {
                                       if (row.is_tombstone) continue;
                                       auto entry = read_graph_node_entry(scope, row);
                                       if (!entry) return std::unexpected(std::move(entry.error()));
                                       entries.push_back(std::move(*entry));
                                     }
                                     return {};
                                   });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::sort(entries.begin(), entries.end(),
            [](const GraphNodeEntry& a, const GraphNodeEntry& b) { return a.node_id < b.node_id; });
  GraphNodeSample sample;
  const std::uint64_t n = entries.size();
  // The total counts the live nodes and is set before the early return, so a count of zero still
  // reports how large the graph is.
  sample.total_count = n;
  if (count == 0 || n == 0) return sample;
  if (count >= n) {
    sample.nodes = std::move(entries);
    return sample;
  }
  // count < n here, so i * n stays below n * n and fits in 128 bits.
  for (std::uint64_t i = 0; i < count; ++i) {
    // Rounds i * n / count down. With n = 10 and count = 4 the positions are 0, 2, 5 and 7. As n
    // is greater than count, the step is above one, so no node is picked twice and the last
    // position stays below n.
    const auto position = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * n / count);
    sample.nodes.push_back(entries[position]);
  }
  return sample;
}

// Builds the storage key the target would have in its own primitive and reads that single row at
// `at`. What is wrong with the target comes back as a status; an error is returned just for a
// failed read.
std::expected<BindingTargetStatus, EngineError> graph_binding_target_status(const DataScope& scope,
                                                                            const BranchId& branch,
                                                                            const GraphBindingTarget& target,
                                                                            AsOfPoint at) {
  StorageRowKey row;
  row.branch = branch;
  switch (target.primitive) {
    case PrimitiveKind::Kv:
      // The key is built with the target's own space, not the scope's, because a binding may name
      // an entity in another space.
      row.space = EngineStorageSpace::KvRows;
      row.key = build_row_key(RowFamily::KvPair, target.space, target.key);
      break;
    case PrimitiveKind::Json:
      // A key that cannot be a document id is reported as malformed without a read, which keeps it
      // apart from a valid id that has no row.
      if (!validate_json_document_id(target.key)) return BindingTargetStatus::MalformedTarget;
      row.space = EngineStorageSpace::JsonDocumentRows;
      row.key = build_row_key(RowFamily::JsonDocument, target.space, target.key);
      break;
    case PrimitiveKind::Event: {
      // Event rows are keyed by the bytes of the sequence number, not by its text, so "7", "+7"
      // and "007" lead to the same row.
      auto sequence = parse_event_sequence(target.key);
      if (!sequence) return BindingTargetStatus::MalformedTarget;
      const auto bytes = sequence_bytes(*sequence);
      row.space = EngineStorageSpace::EventRows;
      row.key = build_row_key(RowFamily::Event, target.space, storage::BytesView(bytes.data(), bytes.size()));
      break;
    }
    case PrimitiveKind::Vector:
    case PrimitiveKind::Graph:
      return BindingTargetStatus::Unsupported;
  }
  auto found = read_point_row(scope.database.storage(), std::move(row), at);
  if (!found) return std::unexpected(std::move(found.error()));
  // No row at this point in time gives Missing, while a tombstone gives Deleted: the entity was
  // there and has been removed.
  if (!*found) return BindingTargetStatus::Missing;
  return (*found)->is_tombstone ? BindingTargetStatus::Deleted : BindingTargetStatus::Present;
}

// Lists incoming neighbours first, then outgoing ones, and within a leg by edge type and
// neighbour. The cursor depends on this order. One NeighborWalk collects both legs, so the limit
// covers them together.
std::expected<GraphNeighborPage, EngineError> list_graph_neighbors(const DataScope& scope, std::string_view graph,
                                                                   std::string_view node_id,
                                                                   GraphDirection direction,
                                                                   std::optional<std::string_view> edge_type,
                                                                   std::optional<std::string_view> cursor,
                                                                   std::uint64_t limit, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  std::optional<NeighborCursor> resume;
  // The cursor is parsed before the test for a zero limit, so a malformed one is reported even
  // when no items are asked for.
  if (cursor) {
    auto parsed = parse_neighbor_cursor(*cursor);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    resume = std::move(*parsed);
  }
  if (limit == 0) return GraphNeighborPage{};
  auto node = read_graph_node_row(scope, *branch, graph, node_id, at);
  if (!node) return std::unexpected(std::move(node.error()));
  // A node that is not there gives an empty page rather than an error, unlike a graph that is not
  // there.
  if (!*node) return GraphNeighborPage{};

  NeighborWalk walk(scope, *branch, graph, node_id, at, with_lookahead(limit));
  for (GraphDirection leg : {GraphDirection::Incoming, GraphDirection::Outgoing}) {
    if (walk.full()) break;
    if (direction != GraphDirection::Both && direction != leg) continue;
    const NeighborCursor* from = nullptr;
    if (resume) {
      // A leg before the cursor's was finished on an earlier page and is skipped. The cursor's own
      // leg resumes after its position, and a later leg starts from its beginning because `from`
      // stays null.
      if (leg_rank(leg) < leg_rank(resume->leg)) continue;
      if (leg == resume->leg) from = &*resume;
    }
    if (auto walked = walk.walk_leg(leg, edge_type, from); !walked) return std::unexpected(std::move(walked.error()));
  }

  GraphNeighborPage page;
  page.items = std::move(walk.items());
  if (page.items.size() > limit) {
    page.items.resize(static_cast<std::size_t>(limit));
    page.has_more = true;
    const GraphNeighborItem& last = page.items.back();
    std::string next(last.direction == GraphDirection::Incoming ? "i" : "o");
    // Writes the parts in the order parse_neighbor_cursor expects. For node n and type likes, an
    // outgoing edge to m gives o, likes, m, m, and an incoming edge from m gives i, likes, m, n.
    for (const std::string* part : {&last.edge.edge_type, &last.node.node_id, &last.edge.dst}) {
      next.push_back(kUnitSeparator);
      next += *part;
    }
    page.next_cursor = std::move(next);
  }
  return page;
}

// Finds the nodes bound to one entity across the graphs of the scope's space. Each call reads and
// sorts all matching bindings and cuts the page afterwards, so a small limit does not shorten the
// scan.
std::expected<GraphBindingPage, EngineError> find_bindings_for_entity(const DataScope& scope,
                                                                      const GraphBindingTarget& target,
                                                                      std::optional<std::string_view> cursor,
                                                                      std::uint64_t limit, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (limit == 0) return GraphBindingPage{};
  RowKey prefix = build_row_key(RowFamily::GraphBinding, scope.space);
  write_binding_target_components(prefix, target);

  // Remembers for each graph whether its metadata was found, so many bindings from one graph cost
  // a single metadata read.
  std::map<std::string, bool> graph_exists;
  std::vector<std::pair<std::string, GraphBindingHit>> hits;
  auto scanned = scan_prefix_pages(
      scope, *branch, EngineStorageSpace::GraphBindingRows, prefix, at,
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (row.is_tombstone) continue;
          auto parts = decode_graph_binding_row_key(scope.space, row.key);
          if (!parts) return std::unexpected(std::move(parts.error()));
          if (!row.value) {
            return std::unexpected(EngineError::new_error("data_loss.engine.graph_binding_record",
                                                          "stored graph binding row is missing a value"));
          }
          auto stored = decode_stored_graph_binding(parts->graph, parts->node_id, *row.value);
          if (!stored) return std::unexpected(std::move(stored.error()));
          // The target is stored in both the key and the value. If the two disagree, the row is
          // reported as data loss, since neither side can be taken as the right one.
          if (*stored != parts->target) {
            return std::unexpected(EngineError::new_error("data_loss.engine.graph_binding_record",
                                                          "stored graph binding target does not match its row key"));
          }
          auto known = graph_exists.find(parts->graph);
          if (known == graph_exists.end()) {
            auto metadata = read_graph_metadata_row(scope, *branch, parts->graph, at);
            if (!metadata) return std::unexpected(std::move(metadata.error()));
            known = graph_exists.emplace(parts->graph, metadata->has_value()).first;
          }
          // A binding row whose graph has no metadata at this point in time is left out instead of
          // failing the lookup.
          if (!known->second) continue;
          // Must be built before graph and node id are moved into the hit below. The same text is
          // the sort key, the value compared with the cursor and the next cursor.
          std::string order = parts->graph + kUnitSeparator + parts->node_id;
          // Keeps what sorts strictly after the cursor, so the last hit of the page before does
          // not come back. The cursor is just compared and not parsed, so no text is refused as
          // malformed here.
          if (cursor && !(*cursor < std::string_view(order))) continue;
          hits.emplace_back(std::move(order), GraphBindingHit{std::move(parts->graph), std::move(parts->node_id),
                                                              std::move(*stored), row.commit_version, row.timestamp});
        }
        return {};
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  GraphBindingPage page;
  if (hits.size() > limit) {
    hits.resize(static_cast<std::size_t>(limit));
    page.has_more = true;
    page.next_cursor = hits.back().first;
  }
  for (auto& hit : hits) page.items.push_back(std::move(hit.second));
  return page;
}

// Hands over nodes as the scan delivers them, without the sort by id that the listings promise,
// and holds no more than the scan's current page of rows.
std::expected<void, EngineError> for_each_graph_node(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                     const GraphNodeVisitor& on_node) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  return scan_prefix_pages(scope, *branch, EngineStorageSpace::GraphNodeRows, graph_node_prefix(scope.space, graph), at,
                           [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                             for (const EngineRow& row : rows) {
                               if (row.is_tombstone) continue;
                               auto node = decode_graph_node_row(scope, row);
                               if (!node) return std::unexpected(std::move(node.error()));
                               // An error from the visitor ends the iteration and becomes the
                               // result, so a visitor can use one to stop early.
                               if (auto visited = on_node(node->node_id, node->data.object_type); !visited) {
                                 return visited;
                               }
                             }
                             return {};
                           });
}

namespace {

using EdgeRowVisitor = std::function<std::expected<void, EngineError>(const EngineRow& row)>;

// Every live outgoing-edge row of the graph at `at`, in key order, once the
// graph is known to exist there.
std::expected<void, EngineError> for_each_out_edge_row(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                       const EdgeRowVisitor& on_row) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  return scan_prefix_pages(scope, *branch, EngineStorageSpace::GraphOutEdgeRows,
                           graph_out_edge_prefix(scope.space, graph), at,
                           [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                             for (const EngineRow& row : rows) {
                               if (row.is_tombstone) continue;
                               if (auto visited = on_row(row); !visited) return visited;
                             }
                             return {};
                           });
}

}  // namespace

// Reads the outgoing rows alone. The reverse rows describe the same edges from the other end, and
// reading them too would report an edge twice.
std::expected<void, EngineError> for_each_graph_edge(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                     const GraphEdgeVisitor& on_edge) {
  return for_each_out_edge_row(scope, graph, at, [&](const EngineRow& row) -> std::expected<void, EngineError> {
    auto edge = decode_graph_edge_row(scope, row);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return on_edge(edge->src, edge->dst, edge->edge_type, edge->weight);
  });
}

// Passes edges to `on_edge` as views, straight from the scan where the row has the plain written
// form and from a decoded copy otherwise. It does without the per-row copies and decoding that
// for_each_graph_edge needs.
std::expected<void, EngineError> visit_graph_edge_rows(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                       GraphEdgeRowVisitor on_edge) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  const RowKey prefix = graph_out_edge_prefix(scope.space, graph);
  // Every key of the scan starts with the graph's prefix, so its graph name
  // is the one asked for: checked once here rather than on every row.
  const bool graph_valid = graph_name_rule(graph).has_value();
  // Rows of one source come together, and their type mostly repeats: the
  // last names that passed their rule need no second check.
  std::string checked_src;
  std::string checked_type;
  auto names_valid = [&](const EdgeKeyParts& names) {
    if (names.src != checked_src) {
      if (!node_id_rule(names.src)) return false;
      // The name is remembered after it has passed its rule, so a rejected name is tested again on
      // the next row that carries it. The type below works the same way.
      checked_src.assign(names.src);
    }
    if (names.edge_type != checked_type) {
      if (!graph_edge_type_rule(names.edge_type)) return false;
      checked_type.assign(names.edge_type);
    }
    return node_id_rule(names.dst).has_value();
  };
  // The view carries a pointer to the properties, so an edge without any needs a real empty object
  // to point at. Being static, it is shared by all calls and outlives them.
  static const std::optional<json::Value> kNoProperties;
  WrittenEdgeWeights weights(graph);
  EngineRow copy;
  // The scan callback can answer just true or false, so an error from the decoder or the visitor
  // is kept here and returned once the scan is over.
  std::optional<EngineError> failure;
  auto scanned = visit_range_rows(
      scope.database.storage(), branch->storage_branch_id, EngineStorageSpace::GraphOutEdgeRows, prefix,
      key_prefix_successor(prefix), at, std::nullopt, [&](const EngineRowView& row) {
        if (row.is_tombstone) return true;
        // A row whose key splits into valid names and whose value is byte
        // for byte what the writer gives those names and a weight, without
        // properties, is read from its views; any other is decoded in full,
        // with the full decoder's answer or error.
        if (graph_valid && row.value) {
          if (const auto names = split_edge_key(row.key, prefix.size()); names && names_valid(*names)) {
            if (const std::optional<double> weight = weights.weight(*row.value, *names)) {
              auto visited = on_edge(GraphEdgeRowView{graph, names->src, names->edge_type, names->dst, *weight,
                                                      &kNoProperties, row.commit_version, row.timestamp});
              if (!visited) failure = std::move(visited.error());
              return visited.has_value();
            }
          }
        }
        copy.key.assign(row.key.begin(), row.key.end());
        if (row.value) {
          copy.value.emplace(row.value->begin(), row.value->end());
        } else {
          // `copy` is reused from row to row, so the old value has to be cleared. Otherwise a row
          // without a value would be decoded with the value of an earlier one.
          copy.value.reset();
        }
        copy.commit_version = row.commit_version;
        copy.timestamp = row.timestamp;
        copy.is_tombstone = false;
        auto edge = decode_graph_edge_row(scope, copy);
        if (!edge) {
          failure = std::move(edge.error());
          return false;
        }
        // These views point into `edge`, which is gone when the callback returns. On the short
        // path the names point into the scanned key instead, so a visitor has to copy whatever it
        // keeps.
        auto visited = on_edge(GraphEdgeRowView{edge->graph, edge->src, edge->edge_type, edge->dst, edge->weight,
                                                &edge->properties, row.commit_version, row.timestamp});
        if (!visited) failure = std::move(visited.error());
        return visited.has_value();
      });
  // An error of the scan itself is returned first. A stop asked for by the callback is not a scan
  // error, which is why `failure` is looked at separately.
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace velmor::engine
