/*
 * Fixes the sentences of storage format errors and object name errors as exact strings. The format
 * cases sit in one table that is also checked against the variant order and count, so adding or
 * moving a variant requires a matching change there. The name tests go from bare rule violations
 * to the errors that wrap them, comparing message text with debug text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/names/object_name_error.h"
#include "storage/errors/storage_format_error.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

TEST(StorageFormatErrorText, EveryVariantWritesItsSentence) {
  // Row order must match the order of the alternatives in F::Variant, because the loop compares
  // the row number with index(). Hex fields are padded to their width: checksum 26 is 1a and
  // prints as 0x0000001a, flags 0x10 as 0x00000010, and space id 7 as 0x07. Version, codec and
  // boolean values stay decimal.
  const std::vector<std::pair<StorageFormatError, std::string>> cases = {
      {F::InsufficientBytes{"internal_key", 28, 12}, "internal_key needs 28 bytes; found 12"},
      {F::InvalidEscape{"user_key"}, "user_key has invalid escape bytes"},
      {F::MissingTerminator{"space"}, "space is not terminated"},
      {F::InvalidUtf8{"codec_id"}, "codec_id is not valid UTF-8"},
      {F::InvalidLength{"codec_id"}, "codec_id length is invalid"},
      {F::InvalidValue{"object_id"}, "object_id value is invalid"},
      {F::InvalidMagic{"wal"}, "wal magic is invalid"},
      {F::InvalidVersion{"row", 9}, "row version 9 is unsupported"},
      {F::PreV1Format{"manifest", 0}, "manifest version 0 is pre-V1"},
      {F::FutureFormat{"manifest", 4, 3}, "manifest version 4 is newer than supported version 3"},
      {F::InvalidBool{"flag", 2}, "flag has invalid boolean byte 2"},
      {F::ChecksumMismatch{"wal", 26, 0xdeadbeef}, "wal checksum mismatch: expected 0x0000001a, computed 0xdeadbeef"},
      {F::UnsupportedFlags{"block", 0x10}, "block flags 0x00000010 are unsupported"},
      {F::UnsupportedCompression{"block", 7}, "block compression codec 7 is unsupported"},
      {F::CompressionFailed{"block"}, "block compression failed"},
      {F::DecompressionFailed{"block"}, "block decompression failed"},
      {F::InvalidTombstonePayload{"value"}, "tombstone row must not carry value"},
      {F::InvalidStorageSpaceId{7}, "storage space id 0x07 is invalid"},
      {F::StorageReservedSpaceId{0}, "storage space id 0x00 is reserved for storage"},
      {F::InvalidSpace{"name is empty"}, "physical key space name is empty"},
      {F::TrailingData{"manifest", 3}, "manifest has 3 trailing bytes"},
  };
  // The variant's size is taken from the type, so a new alternative without a row stops the test
  // here, before the loop runs.
  ASSERT_EQ(cases.size(), std::variant_size_v<F::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index check catches two swapped rows or a reordered variant even when both sentences are
    // right.
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
    // Format errors sit at the bottom of a source chain, so none of these variants reports a lower
    // error.
    EXPECT_EQ(cases[i].first.source(), nullptr);
  }
}

TEST(StorageFormatErrorDebug, NamesFieldsInOrder) {
  // String fields are quoted and numbers are bare, with needed before actual.
  EXPECT_EQ(StorageFormatError(F::InsufficientBytes{"internal_key", 28, 12}).debug_string(),
            "InsufficientBytes { format: \"internal_key\", needed: 28, actual: 12 }");
}

TEST(ObjectNameViolationText, EveryRuleHasItsSentence) {
  EXPECT_EQ(ObjectNameViolation::empty().message(), "object name is empty");
  // The actual length comes first and the limit second; swapping the arguments would still compile
  // but claim 1024 bytes against a maximum of 1100.
  EXPECT_EQ(ObjectNameViolation::too_long(1100, 1024).message(), "object name is 1100 bytes; maximum is 1024 bytes");
  EXPECT_EQ(ObjectNameViolation::absolute().message(), "object name must be database-relative");
  EXPECT_EQ(ObjectNameViolation::empty_component().message(), "object name contains an empty component");
  EXPECT_EQ(ObjectNameViolation::traversal_component().message(), "object name contains a traversal component");
  EXPECT_EQ(ObjectNameViolation::trailing_slash().message(), "object name must not end with '/'");
  EXPECT_EQ(ObjectNameViolation::invalid_byte(0x20).message(), "object name contains invalid byte 0x20");
  // The debug form prints the byte in decimal, while the message uses two hex digits.
  EXPECT_EQ(ObjectNameViolation::invalid_byte(7).debug_string(), "InvalidByte(7)");
}

TEST(ObjectNameErrorText, WrapsViolationsAndNamesRolesAndFamilies) {
  using N = ObjectNameError;
  EXPECT_EQ(ObjectNameError(N::InvalidObjectName{ObjectNameViolation::too_long(1100, 1024)}).message(),
            "invalid object name: object name is 1100 bytes; maximum is 1024 bytes");
  // Debug strings nest: the wrapper puts the violation's own debug form in parentheses rather than
  // its sentence.
  EXPECT_EQ(ObjectNameError(N::InvalidObjectName{ObjectNameViolation::too_long(1100, 1024)}).debug_string(),
            "InvalidObjectName(TooLong { actual: 1100, max: 1024 })");
  EXPECT_EQ(ObjectNameError(N::EmptyComponent{"object-name"}).message(), "object-name component is empty");
  EXPECT_EQ(ObjectNameError(N::ComponentContainsSeparator{"branch"}).message(),
            "branch component must not contain '/'");
  const ObjectNameError invalid = N::InvalidComponent{"table", ObjectNameViolation::traversal_component()};
  EXPECT_EQ(invalid.message(), "table component is invalid: object name contains a traversal component");
  EXPECT_EQ(invalid.source(), nullptr);  // the violation is a field, not a source
  // Level 10000 is the first value past the maximum of 9999.
  EXPECT_EQ(ObjectNameError(N::LevelOutOfRange{10000, 9999}).message(), "table level 10000 exceeds maximum 9999");
  EXPECT_EQ(ObjectNameError(N::InvalidObjectShape{ObjectFamily::Timeline, "x"}).message(),
            "invalid timeline object shape: x");
  // The family's printed name is not always its enumerator in lower case: Timeline gives timeline,
  // but Temporary gives tmp.
  EXPECT_EQ(ObjectNameError(N::InvalidObjectShape{ObjectFamily::Temporary, "y"}).message(),
            "invalid tmp object shape: y");
}

}  // namespace
}  // namespace velmor::storage
