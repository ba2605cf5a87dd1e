/*
 * Renders WAL service failures as a message or a debug string and exposes the lower error behind
 * them. In each of the three methods std::visit picks the handler for the held alternative, and
 * the error itself is not changed. Messages about an operation take their wording from the display
 * table, so its phrases are parts of the sentences built further down.
 */
#include "storage/errors/wal_service_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(WalServiceError)
namespace {

// Indexed by the numeric value of WalOperation, so entries must stay in enumerator order: Repair
// is 4 and finds the fifth entry. A new operation needs an entry at the same index in both tables
// and a larger array size.
constexpr std::array<std::string_view, 8> kOpDebug = {"Open", "CreateSegment", "Append", "Sync",
                                                       "Repair", "List", "Read", "Flush"};
// Each phrase starts with a bare verb because it is placed after "failed to ": Append becomes
// "failed to append WAL record". Rewording an entry changes the Backend, Publish and Format
// messages together.
constexpr std::array<std::string_view, 8> kOpDisplay = {
    "open WAL",           "create WAL segment", "append WAL record", "sync WAL segment",
    "repair WAL segment", "list WAL segments",  "read WAL segment",  "flush WAL append buffer"};

using display_text::d;
std::string op(WalOperation o) { return std::string(display_name(o)); }

}  // namespace

// The argument must be a declared enumerator, since its value is used directly as the index. The
// returned view refers to a string literal, so it stays valid for the whole run.
std::string_view debug_name(WalOperation o) { return kOpDebug[static_cast<std::size_t>(o)]; }
std::string_view display_name(WalOperation o) { return kOpDisplay[static_cast<std::size_t>(o)]; }

// Every alternative has its own handler, with no fallback, so extending Variant also means writing
// a sentence here. The text of a held lower error goes last, after a colon, so nested failures
// read from the outermost to the innermost.
std::string WalServiceError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidConfig& v) { return "invalid WAL config field " + std::string(v.field.view()); },
          [](const UnsupportedCapability& v) {
            return "backend does not support WAL capability " + std::string(display_name(v.capability));
          },
          [](const InvalidSegmentId& v) { return "WAL segment id " + d(v.segment_id) + " is invalid"; },
          [](const Layout& v) { return "failed to build WAL object name: " + v.source.message(); },
          [](const Backend& v) {
            // For Sync on an object named x whose source text is e, this gives "failed to sync WAL
            // segment at x: e".
            return "failed to " + op(v.operation) + " at " + v.object.text() + ": " + v.source.message();
          },
          [](const List& v) { return "failed to list WAL segments: " + v.source.message(); },
          [](const Publish& v) { return "failed to " + op(v.operation) + ": " + v.source.message(); },
          [](const Format& v) {
            // The added word "bytes" tells a format failure apart from a Backend failure of the
            // same operation: Read gives "failed to read WAL segment bytes at ...".
            return "failed to " + op(v.operation) + " bytes at " + v.object.text() + ": " + v.source.message();
          },
          [](const DatabaseMismatch& v) {
            return "WAL segment " + d(v.segment_id) + " at " + v.object.text() + " belongs to a different database";
          },
          [](const RecordTooLarge& v) {
            return "WAL record frame of " + d(v.bytes) + " bytes exceeds segment size " + d(v.segment_size);
          },
          [](const SegmentIdOverflow& v) { return "WAL segment id overflow after " + d(v.segment_id); },
          [](const TruncationSegmentMismatch& v) {
            return "WAL truncation fact for segment " + d(v.segment_id) + " does not match active segment " +
                   d(v.active_segment_id);
          },
          [](const InvalidTruncation& v) {
            // The stated bound is strict: a valid_end_offset of 512 in an object of 512 bytes
            // breaks it too, since nothing would be cut off.
            return "invalid WAL truncation fact for segment " + d(v.segment_id) + ": valid_end_offset " +
                   d(v.valid_end_offset) + " must be strictly less than object_size " + d(v.object_size);
          },
          [](const RepairUncertain& v) {
            return "WAL segment " + d(v.segment_id) + " repair durability is uncertain; reopen before appending";
          },
          [](const UnexpectedAppendOffset& v) {
            // Both numbers have the same type, so swapping them would compile silently. With
            // expected 100 and actual 80 the text reads "started at offset 80, expected 100".
            return "WAL append at " + v.object.text() + " started at offset " + d(v.actual) + ", expected " +
                   d(v.expected);
          },
          [](const UnexpectedAppendLength& v) {
            return "WAL append at " + v.object.text() + " wrote " + d(v.actual) + " bytes, expected " + d(v.expected);
          },
          [](const UnexpectedObjectSize& v) {
            return "WAL object " + v.object.text() + " has size " + d(v.actual) + ", expected " + d(v.expected);
          },
          [](const SegmentInventoryGap& v) {
            return "WAL segment " + d(v.missing_segment) + " is missing from an otherwise contiguous log";
          },
          [](const ActiveObjectLost& v) {
            return "active WAL segment " + d(v.segment_id) +
                   " vanished under a live writer; the log cannot be synced again";
          },
      },
      variant());
}

// The handlers append to one local string captured by reference. Field names are passed as
// literals, so renaming a member does not rename it in the output.
std::string WalServiceError::debug_string() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const InvalidConfig& v) { DebugStruct(out, "InvalidConfig").field("field", v.field); },
          [&](const UnsupportedCapability& v) {
            DebugStruct(out, "UnsupportedCapability").field("capability", v.capability);
          },
          [&](const InvalidSegmentId& v) { DebugStruct(out, "InvalidSegmentId").field("segment_id", v.segment_id); },
          [&](const Layout& v) { DebugStruct(out, "Layout").field("source", v.source); },
          [&](const Backend& v) {
            DebugStruct(out, "Backend").field("operation", v.operation).field("object", v.object).field("source", v.source);
          },
          [&](const List& v) { DebugStruct(out, "List").field("source", v.source); },
          [&](const Publish& v) { DebugStruct(out, "Publish").field("operation", v.operation).field("source", v.source); },
          [&](const Format& v) {
            DebugStruct(out, "Format").field("operation", v.operation).field("object", v.object).field("source", v.source);
          },
          [&](const DatabaseMismatch& v) {
            DebugStruct(out, "DatabaseMismatch").field("object", v.object).field("segment_id", v.segment_id);
          },
          [&](const RecordTooLarge& v) {
            DebugStruct(out, "RecordTooLarge").field("bytes", v.bytes).field("segment_size", v.segment_size);
          },
          [&](const SegmentIdOverflow& v) { DebugStruct(out, "SegmentIdOverflow").field("segment_id", v.segment_id); },
          [&](const TruncationSegmentMismatch& v) {
            DebugStruct(out, "TruncationSegmentMismatch")
                .field("segment_id", v.segment_id)
                .field("active_segment_id", v.active_segment_id);
          },
          [&](const InvalidTruncation& v) {
            DebugStruct(out, "InvalidTruncation")
                .field("segment_id", v.segment_id)
                .field("valid_end_offset", v.valid_end_offset)
                .field("object_size", v.object_size);
          },
          [&](const RepairUncertain& v) { DebugStruct(out, "RepairUncertain").field("segment_id", v.segment_id); },
          [&](const UnexpectedAppendOffset& v) {
            // Here expected comes before actual, as in the struct and in reverse of the message
            // text.
            DebugStruct(out, "UnexpectedAppendOffset")
                .field("object", v.object)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const UnexpectedAppendLength& v) {
            DebugStruct(out, "UnexpectedAppendLength")
                .field("object", v.object)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const UnexpectedObjectSize& v) {
            DebugStruct(out, "UnexpectedObjectSize")
                .field("object", v.object)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const SegmentInventoryGap& v) {
            DebugStruct(out, "SegmentInventoryGap").field("missing_segment", v.missing_segment);
          },
          [&](const ActiveObjectLost& v) { DebugStruct(out, "ActiveObjectLost").field("segment_id", v.segment_id); },
      },
      variant());
  return out;
}

// Handlers take the alternative by const reference, so the address is that of the error stored in
// this object and is valid only as long as it is; a by-value parameter would leave a dangling
// pointer. The generic handler is chosen only where no exact one exists, so a new alternative with
// a source must be named here to be reported.
const StorageError* WalServiceError::source() const {
  return std::visit(Overloaded{
                        [](const Layout& v) -> const StorageError* { return &v.source; },
                        [](const Backend& v) -> const StorageError* { return &v.source; },
                        [](const List& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return &v.source; },
                        [](const Format& v) -> const StorageError* { return &v.source; },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
