#pragma once
// The order in which a run of edges' rows are committed: by the key bytes of
// their outgoing rows, or of their reverse rows. The keys of one graph share
// a long prefix (family, space, graph) and then hold each name as a
// big-endian 16-bit length and its bytes, so the order is found from the
// names themselves, without building or comparing the keys.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/graph/graph_service.h"

namespace velmor::engine {

// Positions into `edges` in the key order of their outgoing rows (source,
// type, target) or, with `reverse`, of their reverse rows (target, type,
// source). Of several edges with one key only the last in `edges` is kept,
// as a commit keeps the last write to a row.
std::vector<std::uint32_t> edge_row_order(std::span<const GraphBulkEdge> edges, bool reverse);

}  // namespace velmor::engine
