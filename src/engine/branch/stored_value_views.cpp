/*
 * Reads just enough of a stored record to answer three questions: a JSON document's value as text,
 * whether two stored rows hold the same value, and whether a graph's metadata marks it as being
 * deleted. The functions share no state and write nothing. A decoding failure goes back to the
 * caller as an error, not as a false or empty answer.
 */
#include "engine/branch/stored_value_views.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_records.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"

namespace velmor::engine {
namespace {

constexpr std::array<std::uint8_t, 1> kStoredVersionOne = {kRecordFormatV1};

storage::Bytes bytes_of_text(const std::string& text) { return storage::Bytes(text.begin(), text.end()); }

}  // namespace

std::expected<storage::Bytes, EngineError> json_document_value_text(storage::BytesView stored) {
  auto text = decode_json_diff_value(stored);
  if (!text) return std::unexpected(std::move(text.error()));
  return bytes_of_text(*text);
}

std::expected<bool, EngineError> same_written_value(BranchCapability capability, storage::BytesView a,
                                                    storage::BytesView b) {
  // Byte equality is tested first for every capability, so two identical documents are equal
  // without being decoded. Unequal bytes are final except for Json, where the decoded texts
  // decide.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
  if (capability != BranchCapability::Json) return false;
  auto text_a = decode_json_diff_value(a);
  if (!text_a) return std::unexpected(std::move(text_a.error()));
  auto text_b = decode_json_diff_value(b);
  if (!text_b) return std::unexpected(std::move(text_b.error()));
  return *text_a == *text_b;
}

// Only `deleting` reaches the result. The other four members are read along with it and their
// values dropped.
std::expected<bool, EngineError> graph_metadata_deleting(storage::BytesView stored) {
  std::string graph;
  json::Value created;
  json::Value counts;
  std::optional<bool> deleting;
  std::optional<bool> importing;
  const std::array<RecordField, 5> fields = {
      text_field("graph", graph),
      RecordField{"created", true, dynamic_field("created", created).read, &created},
      RecordField{"counts", true, dynamic_field("counts", counts).read, &counts},
      optional_bool_field("deleting", deleting),
      optional_bool_field("importing", importing),
  };
  auto decoded = decode_record_value(kGraphMetadataRecord, stored, kStoredVersionOne, [&](RecordReader& reader) {
    return reader.read_record("StoredGraphMetadata", fields, 0);
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return deleting.value_or(false);
}

}  // namespace velmor::engine
