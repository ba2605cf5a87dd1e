#pragma once
// The small enumerations that command arguments name by a word. Each value is
// numbered from 0 in the order of its words; that order is also the order in
// which refusal messages list the words, so it must never change.
//
// EnumWords<E>::words gives the words of E by value number; enum_word(e) the
// word of one value (the same word the outputs write).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inference/chat_records.h"

namespace velmor::executor {

template <class E>
struct EnumWords;  // specialised for every enumeration below

template <class E>
constexpr std::string_view enum_word(E value) {
  return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

#define VELMOR_ENUM_WORDS(E, ...)                                                    \
  template <>                                                                        \
  struct EnumWords<E> {                                                              \
    static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__});   \
  }

enum class MergeStrategy : std::uint8_t { Strict, SourceWins };
VELMOR_ENUM_WORDS(MergeStrategy, "strict", "source_wins");

enum class EventDirection : std::uint8_t { Forward, Reverse };
VELMOR_ENUM_WORDS(EventDirection, "forward", "reverse");

enum class JsonIndexType : std::uint8_t { Numeric, Tag, Text };
VELMOR_ENUM_WORDS(JsonIndexType, "numeric", "tag", "text");

enum class GraphDirection : std::uint8_t { Outgoing, Incoming, Both };
VELMOR_ENUM_WORDS(GraphDirection, "outgoing", "incoming", "both");

enum class GraphDeletePolicy : std::uint8_t { Cascade, Detach, KeepDangling };
VELMOR_ENUM_WORDS(GraphDeletePolicy, "cascade", "detach", "keep_dangling");

// The three primitive enumerations hold the same words in different orders;
// each keeps its own order.
enum class GraphBindingPrimitive : std::uint8_t { Kv, Json, Vector, Event, Graph };
VELMOR_ENUM_WORDS(GraphBindingPrimitive, "kv", "json", "vector", "event", "graph");

enum class ArrowImportTarget : std::uint8_t { Kv, Json, Vector, Graph, Event };
VELMOR_ENUM_WORDS(ArrowImportTarget, "kv", "json", "vector", "graph", "event");

enum class ArrowExportPrimitive : std::uint8_t { Kv, Json, Event, Vector, Graph };
VELMOR_ENUM_WORDS(ArrowExportPrimitive, "kv", "json", "event", "vector", "graph");

enum class ArrowFormat : std::uint8_t { Parquet, Csv, Jsonl };
VELMOR_ENUM_WORDS(ArrowFormat, "parquet", "csv", "jsonl");

enum class HubDatasetSort : std::uint8_t { Downloads, Recent, Name, Size };
VELMOR_ENUM_WORDS(HubDatasetSort, "downloads", "recent", "name", "size");

enum class VectorMetric : std::uint8_t { Cosine, Euclidean, DotProduct };
VELMOR_ENUM_WORDS(VectorMetric, "cosine", "euclidean", "dot_product");

enum class VectorFilterOp : std::uint8_t { Eq };
VELMOR_ENUM_WORDS(VectorFilterOp, "eq");

using inference::Role;
VELMOR_ENUM_WORDS(Role, "system", "user", "assistant", "tool");

using inference::EmbedInputType;
VELMOR_ENUM_WORDS(EmbedInputType, "query", "document");

using inference::Pooling;
VELMOR_ENUM_WORDS(Pooling, "mean", "cls", "last", "rank");

// Tags of the tagged records: the "type" of one graph batch operation and the
// tag of a vector scalar. They are read directly (a word or a variant index).
enum class GraphBatchOperationKind : std::uint8_t { UpsertNode, DeleteNode, UpsertEdge, DeleteEdge };
VELMOR_ENUM_WORDS(GraphBatchOperationKind, "upsert_node", "delete_node", "upsert_edge", "delete_edge");

enum class VectorScalarKind : std::uint8_t { Null, Bool, Number, String };
VELMOR_ENUM_WORDS(VectorScalarKind, "null", "bool", "number", "string");

#undef VELMOR_ENUM_WORDS

}  // namespace velmor::executor
