/*
 * Turns a table runtime error into text for people, text for debugging, and a pointer to the lower
 * error beneath it. The three methods each dispatch with std::visit on the alternative the variant
 * holds, and none changes the object. The two texts treat keys differently: the message passes
 * them through format_bytes_preview, while the debug form lists each byte.
 */
#include "storage/errors/table_runtime_error.h"

#include "storage/base/debug_writer.h"
#include "storage/base/bytes_preview.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(TableRuntimeError)
namespace {

using display_text::s;

// Key bytes debug as a bracketed list of decimal byte values.
void append_key_debug(std::string& out, const Bytes& key) {
  out += '[';
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The separator goes before each byte but the first, so bytes 7 and 255 give [7, 255] and an
    // empty key gives [].
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  out += ']';
}

}  // namespace

// There is one handler per alternative and no generic fallback, so a type added to Variant needs
// its own text here. SourceRead writes just its reason; the error it holds is reached through
// source().
std::string TableRuntimeError::message() const {
  return std::visit(
      Overloaded{
          [](const OutputSinkFailed&) { return std::string("compaction output sink refused an output"); },
          [](const InvalidConfig& v) {
            return "table configuration field " + s(v.field) + " is invalid: " + s(v.reason);
          },
          [](const InvalidRowOrder& v) {
            return "table rows are out of order: previous key " + format_bytes_preview(v.previous) +
                   " sorts after current key " + format_bytes_preview(v.current);
          },
          [](const DuplicateInternalKey& v) {
            return "table row key " + format_bytes_preview(v.key) + " is duplicated";
          },
          [](const InvalidRange& v) { return "table range field " + s(v.field) + " is invalid"; },
          [](const BuildFormat& v) { return "failed to build immutable table bytes: " + v.source.message(); },
          [](const DecodeFormat& v) { return "failed to decode immutable table bytes: " + v.source.message(); },
          [](const SourceRead& v) { return "failed to read table source: " + s(v.reason); },
          [](const Cache& v) { return "table cache operation failed: " + s(v.reason); },
          [](const CompactionPolicy& v) { return "table compaction policy failed: " + s(v.reason); },
          [](const LazyMaterializationDenied& v) { return "lazy table full materialization denied: " + s(v.reason); },
      },
      variant());
}

std::string TableRuntimeError::debug_string() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const OutputSinkFailed&) { out += "OutputSinkFailed"; },
          [&](const InvalidConfig& v) { DebugStruct(out, "InvalidConfig").field("field", v.field).field("reason", v.reason); },
          [&](const InvalidRowOrder& v) {
            // Braces are written by hand because the keys go through append_key_debug: a previous
            // key of byte 2 and a current key of byte 1 give InvalidRowOrder { previous: [2],
            // current: [1] }.
            out += "InvalidRowOrder { previous: ";
            append_key_debug(out, v.previous);
            out += ", current: ";
            append_key_debug(out, v.current);
            out += " }";
          },
          [&](const DuplicateInternalKey& v) {
            out += "DuplicateInternalKey { key: ";
            append_key_debug(out, v.key);
            out += " }";
          },
          [&](const InvalidRange& v) { DebugStruct(out, "InvalidRange").field("field", v.field); },
          [&](const BuildFormat& v) { DebugStruct(out, "BuildFormat").field("source", v.source); },
          [&](const DecodeFormat& v) { DebugStruct(out, "DecodeFormat").field("source", v.source); },
          [&](const SourceRead& v) { DebugStruct(out, "SourceRead").field("reason", v.reason).field("source", v.source); },
          [&](const Cache& v) { DebugStruct(out, "Cache").field("reason", v.reason); },
          [&](const CompactionPolicy& v) { DebugStruct(out, "CompactionPolicy").field("reason", v.reason); },
          [&](const LazyMaterializationDenied& v) {
            DebugStruct(out, "LazyMaterializationDenied").field("reason", v.reason);
          },
      },
      variant());
  return out;
}

// The returned pointer is borrowed: for BuildFormat and DecodeFormat it points into this error's
// own variant, so it must not outlive this object. The generic handler takes the remaining
// alternatives, so a new one that carries a source would still compile without a handler here and
// report nullptr.
const StorageError* TableRuntimeError::source() const {
  return std::visit(Overloaded{
                        [](const BuildFormat& v) -> const StorageError* { return &v.source; },
                        [](const DecodeFormat& v) -> const StorageError* { return &v.source; },
                        [](const SourceRead& v) -> const StorageError* { return v.source.get(); },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
