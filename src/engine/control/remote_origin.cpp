/*
 * Converts the provenance record of a cloned database to JSON text and back. Encoding writes the
 * members one after another through nested object and array writers. Decoding hands the text to a
 * record reader, which fills one RemoteOrigin through field tables that refer to its members, and
 * then checks the record version. The member names appear in both the writer calls and the field
 * tables, so a change to one side must be made to the other.
 */
#include "engine/control/remote_origin.h"

#include <array>
#include <limits>
#include <utility>

#include "core/json/value.h"
#include "core/panic.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kOriginControlPlaneCode = "data_loss.engine.control_plane";

// Writer failures are defects: every field is a text or an integer.
constexpr RecordKind kRemoteOriginRecord{"control_plane", "remote origin record serializes", "remote origin record"};

// record_version is an unsigned 32-bit integer.
ReadResult read_u32(RecordReader& reader, int depth, std::uint32_t& target) {
  // Read as a value of unknown type first, so that the error can describe what was really found.
  auto value = reader.read_dynamic(depth);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Value v = std::move(*value);
  // 4294967295 is the largest number accepted. 4294967296 is an integer out of range and gives
  // "invalid value" below, while a text such as "1" gives "invalid type".
  if (v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
    target = static_cast<std::uint32_t>(v.as_u64());
    return {};
  }
  if (v.is_u64() || v.is_i64()) {
    return std::unexpected(
        reader.error_after_value("invalid value: " + json::describe_unexpected(v) + ", expected u32"));
  }
  return std::unexpected(reader.error_after_value("invalid type: " + json::describe_unexpected(v) + ", expected u32"));
}

ReadResult read_frontier_entry(RecordReader& reader, int depth, RemoteOriginFrontierEntry& entry) {
  const std::array<RecordField, 3> fields = {
      text_field("branch", entry.branch),
      text_field("base", entry.base),
      optional_u64_field("local_version", entry.local_version),
  };
  return reader.read_record("RemoteOriginFrontierEntry", fields, depth);
}

ReadResult read_origin(RecordReader& reader, RemoteOrigin& origin) {
  auto version = [&](RecordReader& r, int depth) { return read_u32(r, depth, origin.record_version); };
  auto frontier = [&](RecordReader& r, int depth) {
    return r.read_list(
        [&](RecordReader& inner, int element_depth) {
          // A fresh entry for each element, so that an absent local_version cannot take over the
          // one before it. An entry that fails to read is never appended.
          RemoteOriginFrontierEntry entry;
          if (auto read = read_frontier_entry(inner, element_depth, entry); !read) return read;
          origin.base_frontier.push_back(std::move(entry));
          return ReadResult{};
        },
        depth);
  };
  const std::array<RecordField, 7> fields = {
      custom_field("record_version", version),
      text_field("remote_url", origin.remote_url),
      text_field("dataset", origin.dataset),
      text_field("branch", origin.branch),
      text_field("manifest_hash", origin.manifest_hash),
      u64_field("fetched_at_micros", origin.fetched_at_micros),
      custom_field("base_frontier", frontier),
  };
  return reader.read_record("RemoteOrigin", fields, 0);
}

}  // namespace

storage::Bytes encode_remote_origin(const RemoteOrigin& origin) {
  // No version is written ahead of the object, because the version is its first member.
  RecordWriter writer = RecordWriter::without_version();
  RecordObjectWriter object = writer.object();
  object.u64("record_version", origin.record_version);
  object.text("remote_url", origin.remote_url);
  object.text("dataset", origin.dataset);
  object.text("branch", origin.branch);
  object.text("manifest_hash", origin.manifest_hash);
  object.u64("fetched_at_micros", origin.fetched_at_micros);
  RecordArrayWriter frontier = object.array("base_frontier");
  for (const RemoteOriginFrontierEntry& entry : origin.base_frontier) {
    RecordObjectWriter member = frontier.object();
    member.text("branch", entry.branch);
    member.text("base", entry.base);
    // Without a local version the entry holds just branch and base; the member is left out, not
    // written as null.
    if (entry.local_version) member.u64("local_version", *entry.local_version);
    member.finish();
  }
  // Writers are finished from the inside out: each entry, then the array, then the object around
  // it.
  frontier.finish();
  object.finish();
  return std::move(writer).finish_or_panic(kRemoteOriginRecord);
}

std::expected<RemoteOrigin, EngineError> decode_remote_origin(storage::BytesView value) {
  RemoteOrigin origin;
  // A new RemoteOrigin starts at the supported version 1. Zero makes sure that the check below
  // passes only on a version read from the text.
  origin.record_version = 0;
  auto parsed = parse_record_body(storage::text_of(value),
                                  [&](RecordReader& reader) { return read_origin(reader, origin); });
  if (!parsed) {
    return std::unexpected(
        EngineError::new_error(kOriginControlPlaneCode, "remote origin record failed to decode: " + parsed.error().message));
  }
  // Checked only after the whole body has parsed, so a record of another version whose body does
  // not fit these fields reports the decode failure instead.
  if (origin.record_version != kRemoteOriginRecordVersion) {
    return std::unexpected(EngineError::new_error(kOriginControlPlaneCode, "remote origin record version is not supported"));
  }
  return origin;
}

}  // namespace velmor::engine
