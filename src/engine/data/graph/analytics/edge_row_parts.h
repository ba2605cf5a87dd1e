#pragma once
// Reading an outgoing-edge row without decoding it in full: the key split
// into its three names, and the weight taken from a value in the exact form
// the edge encoder writes. Both answer nothing for anything else, and the
// caller then decodes the row in full, so a damaged row still meets the full
// decoder and its error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::engine {

// The components of an outgoing-edge key after the graph's own prefix.
struct EdgeKeyParts {
  std::string_view src;
  std::string_view edge_type;
  std::string_view dst;
};

// Source, type and target after the first `prefix_size` bytes (which the
// caller has matched): each a big-endian u16 length and its bytes, and
// nothing after them.
std::optional<EdgeKeyParts> split_edge_key(storage::BytesView key, std::size_t prefix_size);

// The weight of a value that reads {"graph":G,"src":S,"edge_type":T,
// "dst":D,"weight":W,...} after the format byte, with the texts equal to the
// row's own names and written without escapes, and W finite.
std::optional<double> encoded_edge_weight(storage::BytesView value, std::string_view graph, const EdgeKeyParts& key);

// The weight of a value that is byte for byte what the edge encoder writes
// for an edge of these names, this weight and no properties (a name that
// the writer would escape gives none).
std::optional<double> written_edge_weight(storage::BytesView value, std::string_view graph, const EdgeKeyParts& key);

// written_edge_weight for the rows of one graph, one after another: the
// graph's part of the value is compared as one piece, and a source or type
// that repeats is not looked at again for bytes the writer would escape.
// The same answer as written_edge_weight for every row.
class WrittenEdgeWeights {
 public:
  explicit WrittenEdgeWeights(std::string_view graph);
  std::optional<double> weight(storage::BytesView value, const EdgeKeyParts& key);

 private:
  std::string graph_;
  bool graph_plain_ = false;
  std::string head_;  // the format byte and {"graph":"G","src":"
  std::string plain_src_;
  std::string plain_type_;
  std::string weight_text_;  // the last weight read, as written
  double weight_ = 0;
};

}  // namespace velmor::engine
