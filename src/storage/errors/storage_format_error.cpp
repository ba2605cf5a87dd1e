/*
 * Renders the errors of the storage byte codecs in two forms: a sentence for display and a
 * structured dump for debugging. Both methods visit the same variant with one lambda per
 * alternative and build a new string from the stored names and numbers. Neither visitor has a
 * catch-all, so a new alternative must get both texts before the code compiles. The sentences also
 * fix how numbers look, with counts and versions in decimal and checksums, flags and space ids in
 * padded hexadecimal.
 */
#include "storage/errors/storage_format_error.h"

#include "storage/base/debug_writer.h"
#include "storage/base/hex_text.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(StorageFormatError)
namespace {

using display_text::s;
using display_text::d;

}  // namespace

std::string StorageFormatError::message() const {
  // Most sentences begin with the stored format or field name, so that name has to read well as a
  // subject, as in "internal_key magic is invalid". All lambdas return std::string, as std::visit
  // requires.
  return std::visit(
      Overloaded{
          [](const InsufficientBytes& v) {
            // The first number is the size required and the second the size present: needed 16 and
            // actual 9 give "needs 16 bytes; found 9". Nothing compares them here.
            return s(v.format) + " needs " + d(v.needed) + " bytes; found " + d(v.actual);
          },
          [](const InvalidEscape& v) { return s(v.field) + " has invalid escape bytes"; },
          [](const MissingTerminator& v) { return s(v.field) + " is not terminated"; },
          [](const InvalidUtf8& v) { return s(v.field) + " is not valid UTF-8"; },
          [](const InvalidLength& v) { return s(v.field) + " length is invalid"; },
          [](const InvalidValue& v) { return s(v.field) + " value is invalid"; },
          [](const InvalidMagic& v) { return s(v.format) + " magic is invalid"; },
          [](const InvalidVersion& v) { return s(v.format) + " version " + d(v.version) + " is unsupported"; },
          [](const PreV1Format& v) { return s(v.format) + " version " + d(v.version) + " is pre-V1"; },
          [](const FutureFormat& v) {
            // Differs from InvalidVersion and PreV1Format by also naming the highest readable
            // version, so version 3 with max_supported 2 shows both numbers.
            return s(v.format) + " version " + d(v.version) + " is newer than supported version " +
                   d(v.max_supported);
          },
          [](const InvalidBool& v) { return s(v.field) + " has invalid boolean byte " + d(v.value); },
          [](const ChecksumMismatch& v) {
            // The width of 8 covers a full 32-bit value and keeps leading zeros, so both sums line
            // up: 0x1a2b is printed as 0x00001a2b. The expected value comes first, then the one
            // computed from the data.
            return s(v.format) + " checksum mismatch: expected 0x" + hex_fixed(v.expected, 8) + ", computed 0x" +
                   hex_fixed(v.computed, 8);
          },
          [](const UnsupportedFlags& v) { return s(v.format) + " flags 0x" + hex_fixed(v.flags, 8) + " are unsupported"; },
          [](const UnsupportedCompression& v) {
            // The codec is a one-byte number printed in decimal, unlike the flags above, which are
            // printed in hexadecimal.
            return s(v.format) + " compression codec " + d(v.codec) + " is unsupported";
          },
          [](const CompressionFailed& v) { return s(v.format) + " compression failed"; },
          [](const DecompressionFailed& v) { return s(v.format) + " decompression failed"; },
          [](const InvalidTombstonePayload& v) { return "tombstone row must not carry " + s(v.field); },
          [](const InvalidStorageSpaceId& v) { return "storage space id 0x" + hex_fixed(v.raw, 2) + " is invalid"; },
          [](const StorageReservedSpaceId& v) {
            // Two digits are enough for the one-byte id, so 7 is shown as 0x07. The text shares
            // its start with InvalidStorageSpaceId, and only the ending tells a reserved id from
            // an invalid one.
            return "storage space id 0x" + hex_fixed(v.raw, 2) + " is reserved for storage";
          },
          [](const InvalidSpace& v) { return "physical key space " + s(v.reason); },
          [](const TrailingData& v) { return s(v.format) + " has " + d(v.remaining) + " trailing bytes"; },
      },
      variant());
}

std::string StorageFormatError::debug_string() const {
  std::string out;
  // The lambdas write into out by reference and return void. Fields are added in the order in
  // which the structs declare them.
  std::visit(
      Overloaded{
          [&](const InsufficientBytes& v) {
            // The fields are passed as stored, without the wording of message(), so the dump still
            // shows which alternative was held.
            DebugStruct(out, "InsufficientBytes").field("format", v.format).field("needed", v.needed).field("actual", v.actual);
          },
          [&](const InvalidEscape& v) { DebugStruct(out, "InvalidEscape").field("field", v.field); },
          [&](const MissingTerminator& v) { DebugStruct(out, "MissingTerminator").field("field", v.field); },
          [&](const InvalidUtf8& v) { DebugStruct(out, "InvalidUtf8").field("field", v.field); },
          [&](const InvalidLength& v) { DebugStruct(out, "InvalidLength").field("field", v.field); },
          [&](const InvalidValue& v) { DebugStruct(out, "InvalidValue").field("field", v.field); },
          [&](const InvalidMagic& v) { DebugStruct(out, "InvalidMagic").field("format", v.format); },
          [&](const InvalidVersion& v) {
            DebugStruct(out, "InvalidVersion").field("format", v.format).field("version", v.version);
          },
          [&](const PreV1Format& v) {
            DebugStruct(out, "PreV1Format").field("format", v.format).field("version", v.version);
          },
          [&](const FutureFormat& v) {
            DebugStruct(out, "FutureFormat")
                .field("format", v.format)
                .field("version", v.version)
                .field("max_supported", v.max_supported);
          },
          [&](const InvalidBool& v) { DebugStruct(out, "InvalidBool").field("field", v.field).field("value", v.value); },
          [&](const ChecksumMismatch& v) {
            // Passes the sums as plain integers; the 0x prefix and the padding to eight digits
            // belong to message() alone.
            DebugStruct(out, "ChecksumMismatch")
                .field("format", v.format)
                .field("expected", v.expected)
                .field("computed", v.computed);
          },
          [&](const UnsupportedFlags& v) {
            DebugStruct(out, "UnsupportedFlags").field("format", v.format).field("flags", v.flags);
          },
          [&](const UnsupportedCompression& v) {
            DebugStruct(out, "UnsupportedCompression").field("format", v.format).field("codec", v.codec);
          },
          [&](const CompressionFailed& v) { DebugStruct(out, "CompressionFailed").field("format", v.format); },
          [&](const DecompressionFailed& v) { DebugStruct(out, "DecompressionFailed").field("format", v.format); },
          [&](const InvalidTombstonePayload& v) { DebugStruct(out, "InvalidTombstonePayload").field("field", v.field); },
          [&](const InvalidStorageSpaceId& v) { DebugStruct(out, "InvalidStorageSpaceId").field("raw", v.raw); },
          [&](const StorageReservedSpaceId& v) { DebugStruct(out, "StorageReservedSpaceId").field("raw", v.raw); },
          [&](const InvalidSpace& v) { DebugStruct(out, "InvalidSpace").field("reason", v.reason); },
          [&](const TrailingData& v) {
            // remaining counts the bytes left over after decoding, the opposite case to
            // InsufficientBytes, where the input was too short.
            DebugStruct(out, "TrailingData").field("format", v.format).field("remaining", v.remaining);
          },
      },
      variant());
  return out;
}

}  // namespace velmor::storage
