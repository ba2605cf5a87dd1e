#include "engine/data/graph/analytics/edge_row_parts.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/plain_run.h"
#include "core/json/writer.h"
#include "engine/codec/record_envelope.h"

namespace velmor::engine {

namespace {

std::string_view as_text(storage::BytesView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<EdgeKeyParts> split_edge_key(storage::BytesView key, std::size_t prefix_size) {
  if (key.size() < prefix_size) return std::nullopt;
  std::string_view rest = as_text(key).substr(prefix_size);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    if (rest.size() < 2) return std::nullopt;
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(rest[0])) << 8) | static_cast<unsigned char>(rest[1]);
    if (rest.size() - 2 < length) return std::nullopt;
    part = rest.substr(2, length);
    rest.remove_prefix(2 + length);
  }
  if (!rest.empty()) return std::nullopt;
  return EdgeKeyParts{parts[0], parts[1], parts[2]};
}

namespace {

// The text after the weight's members and the weight, as encoded_edge_weight
// reads them: none when the value has another form.
struct WeightAt {
  double weight = 0;
  std::string_view rest;  // from the weight's text on
};

// The text from the weight on, after the members before it as
// read_edge_weight reads them: none when the value has another form.
std::optional<std::string_view> after_edge_names(storage::BytesView value, std::string_view graph,
                                                 const EdgeKeyParts& key, bool unescaped_names) {
  std::string_view rest = as_text(value);
  auto take = [&](std::string_view expected) {
    if (!rest.starts_with(expected)) return false;
    rest.remove_prefix(expected.size());
    return true;
  };
  // A name with a quote or a backslash is written escaped; those rows take
  // the full decoder. (Names are short: a plain loop, not a search per byte.)
  // Every byte the writer escapes is refused when the exact form is asked.
  auto plain = [&](std::string_view name) {
    if (unescaped_names) return json::plain_run(name) == name.size();
    for (const char c : name) {
      if (c == '"' || c == '\\') return false;
    }
    return true;
  };
  auto take_name = [&](std::string_view name) { return plain(name) && take(name) && take("\""); };
  if (rest.empty() || static_cast<std::uint8_t>(rest[0]) != kRecordFormatV1) return std::nullopt;
  rest.remove_prefix(1);
  if (!(take("{\"graph\":\"") && take_name(graph) && take(",\"src\":\"") && take_name(key.src) &&
        take(",\"edge_type\":\"") && take_name(key.edge_type) && take(",\"dst\":\"") && take_name(key.dst) &&
        take(",\"weight\":"))) {
    return std::nullopt;
  }
  return rest;
}

// The weight at the start of `rest` and what follows it.
std::optional<WeightAt> weight_from(std::string_view rest) {
  double weight = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), weight);
  if (error != std::errc{} || end == rest.data() + rest.size() || (*end != ',' && *end != '}')) return std::nullopt;
  if (!std::isfinite(weight)) return std::nullopt;
  return WeightAt{weight, rest};
}

std::optional<WeightAt> read_edge_weight(storage::BytesView value, std::string_view graph, const EdgeKeyParts& key,
                                         bool unescaped_names) {
  const std::optional<std::string_view> rest = after_edge_names(value, graph, key, unescaped_names);
  if (!rest) return std::nullopt;
  return weight_from(*rest);
}

}  // namespace

// The weight of a stored edge whose value has the exact form the edge
// encoder writes: the format byte, then {"graph":G,"src":S,"edge_type":T,
// "dst":D,"weight":W, ...} with the texts equal to the row's own names,
// written without escapes. Anything else (an escaped name, another field
// order, a damaged value) gives none, and the caller decodes the row in full,
// which then answers exactly as the full decoder does.
std::optional<double> encoded_edge_weight(storage::BytesView value, std::string_view graph, const EdgeKeyParts& key) {
  const auto read = read_edge_weight(value, graph, key, false);
  if (!read) return std::nullopt;
  return read->weight;
}

std::optional<double> written_edge_weight(storage::BytesView value, std::string_view graph, const EdgeKeyParts& key) {
  // Edges read one after another mostly share their weight: a tail equal to
  // the last one accepted is that weight again, neither parsed nor written.
  thread_local std::string accepted;
  thread_local double accepted_weight = 0;
  const std::optional<std::string_view> rest = after_edge_names(value, graph, key, true);
  if (!rest) return std::nullopt;
  if (!accepted.empty() && *rest == accepted) return accepted_weight;
  const auto read = weight_from(*rest);
  if (!read) return std::nullopt;
  // The weight in the writer's own text, then no properties and the end.
  thread_local std::string text;
  text.clear();
  json::write_f64(text, read->weight);
  text += ",\"properties\":null}";
  if (read->rest != text) return std::nullopt;
  accepted = text;
  accepted_weight = read->weight;
  return read->weight;
}

WrittenEdgeWeights::WrittenEdgeWeights(std::string_view graph)
    : graph_(graph), graph_plain_(json::plain_run(graph) == graph.size()) {
  head_.push_back(static_cast<char>(kRecordFormatV1));
  head_ += "{\"graph\":\"";
  head_ += graph;
  head_ += "\",\"src\":\"";
}

std::optional<double> WrittenEdgeWeights::weight(storage::BytesView value, const EdgeKeyParts& key) {
  if (!graph_plain_) return written_edge_weight(value, graph_, key);
  // A name the writer would escape is never written as it stands.
  const auto plain = [](std::string_view name, std::string& known) {
    if (name == known) return true;
    if (json::plain_run(name) != name.size()) return false;
    known.assign(name);
    return true;
  };
  if (!plain(key.src, plain_src_) || !plain(key.edge_type, plain_type_) || json::plain_run(key.dst) != key.dst.size()) {
    return std::nullopt;
  }
  constexpr std::string_view kAfterSrc = "\",\"edge_type\":\"";
  constexpr std::string_view kAfterType = "\",\"dst\":\"";
  constexpr std::string_view kAfterDst = "\",\"weight\":";
  constexpr std::string_view kTail = ",\"properties\":null}";
  const std::string_view text = as_text(value);
  const std::size_t fixed = head_.size() + key.src.size() + kAfterSrc.size() + key.edge_type.size() +
                            kAfterType.size() + key.dst.size() + kAfterDst.size() + kTail.size();
  if (text.size() <= fixed) return std::nullopt;
  // Each piece in turn at `at` (the size check leaves room for all of them);
  // the fixed ones are compared at their known sizes.
  const char* at = text.data();
  const auto take = [&at](std::string_view piece) {
    const bool same = std::memcmp(at, piece.data(), piece.size()) == 0;
    at += piece.size();
    return same;
  };
  if (!take(head_) || !take(key.src) || std::memcmp(at, kAfterSrc.data(), kAfterSrc.size()) != 0) return std::nullopt;
  at += kAfterSrc.size();
  if (!take(key.edge_type) || std::memcmp(at, kAfterType.data(), kAfterType.size()) != 0) return std::nullopt;
  at += kAfterType.size();
  if (!take(key.dst) || std::memcmp(at, kAfterDst.data(), kAfterDst.size()) != 0) return std::nullopt;
  at += kAfterDst.size();
  const std::string_view weight_text(at, text.size() - fixed);
  if (std::memcmp(at + weight_text.size(), kTail.data(), kTail.size()) != 0) return std::nullopt;
  if (weight_text == weight_text_) return weight_;
  // The weight as the writer writes it: finite, and read back to its text.
  double weight = 0;
  const auto [end, error] = std::from_chars(weight_text.data(), weight_text.data() + weight_text.size(), weight);
  if (error != std::errc{} || end != weight_text.data() + weight_text.size() || !std::isfinite(weight)) {
    return std::nullopt;
  }
  std::string written;
  json::write_f64(written, weight);
  if (written != weight_text) return std::nullopt;
  weight_text_ = std::move(written);
  weight_ = weight;
  return weight;
}

}  // namespace velmor::engine
