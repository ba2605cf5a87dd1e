/*
 * Checks the exact text and source links of branch and table runtime errors. Variant values are
 * converted to the error type, then read back through message(), debug_string() and source(). The
 * message is a sentence for people, while the debug string shows variant and field names with raw
 * values. Wrapped errors are followed down the source chain, where pointer equality shows that the
 * shared lower error itself is reachable.
 */
#include <gtest/gtest.h>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/errors/table_runtime_error.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

TEST(BranchRuntimeErrorText, InsufficientTimestampHistoryWithAndWithoutEarliest) {
  using B = BranchRuntimeError;
  // The requested time 100 lies before the earliest kept time 250, so the sentence can name both.
  const BranchRuntimeError with = B::InsufficientTimestampHistory{sample_branch(), Timestamp{100}, Timestamp{250},
                                                                  TimestampHistorySource::InheritedState};
  EXPECT_EQ(with.message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff has insufficient timestamp history for requested timestamp "
            "Timestamp(100); earliest available timestamp is Timestamp(250) from InheritedState");
  // With no earliest time, the whole clause after the semicolon goes, but the history source stays
  // and attaches straight to the requested timestamp.
  const BranchRuntimeError without = B::InsufficientTimestampHistory{sample_branch(), Timestamp{100}, std::nullopt,
                                                                     TimestampHistorySource::InheritedState};
  EXPECT_EQ(without.message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff has insufficient timestamp history for requested timestamp "
            "Timestamp(100) from InheritedState");
  // The debug form writes the id as decimal bytes, so hex 11 appears as 17 and ff as 255. An
  // absent optional prints as None here, although the message leaves it out.
  EXPECT_EQ(without.debug_string(),
            "InsufficientTimestampHistory { branch_id: BranchId([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, "
            "204, 221, 238, 255]), requested_timestamp: Timestamp(100), earliest_available_timestamp: None, source: "
            "InheritedState }");
}

TEST(BranchRuntimeErrorText, SimpleVariants) {
  using B = BranchRuntimeError;
  EXPECT_EQ(BranchRuntimeError(B::BranchNotFound{sample_branch()}).message(),
            "branch 00112233-4455-6677-8899-aabbccddeeff was not found");
  EXPECT_EQ(BranchRuntimeError(B::InvalidConfig{"max_level_count", "must be nonzero"}).message(),
            "branch runtime configuration field max_level_count is invalid: must be nonzero");
  // The pruning error supplies the text after the colon. A generic one gives its own string, and a
  // kind such as ProofStale gives a fixed sentence.
  EXPECT_EQ(BranchRuntimeError(B::InvalidCompaction{RowPruningError::generic("x")}).message(),
            "branch compaction request is invalid: x");
  EXPECT_EQ(BranchRuntimeError(B::InvalidCompaction{RowPruningError(RowPruningError::Kind::ProofStale)}).message(),
            "branch compaction request is invalid: row pruning proof is stale");
  EXPECT_EQ(RowPruningError::generic("x").debug_string(), "Generic(\"x\")");
  EXPECT_EQ(RowPruningError(RowPruningError::Kind::CandidateMissingTable).message(),
            "row pruning candidate references missing table");
}

TEST(TableRuntimeErrorText, KeyPreviewsInRowOrderMessages) {
  using T = TableRuntimeError;
  // Twenty bytes is long enough to be shortened: the first 16 appear as 32 hex digits, then the
  // full length. The three-byte previous key prints whole.
  Bytes current(20, 0x00);
  const TableRuntimeError order = T::InvalidRowOrder{Bytes{0x01, 0x02, 0xff}, current};
  EXPECT_EQ(order.message(),
            "table rows are out of order: previous key 0102ff sorts after current key "
            "00000000000000000000000000000000...(20 bytes)");
  // Sixteen bytes still print in full, which pins the edge of the preview. The debug string below
  // uses decimal bytes instead of hex.
  EXPECT_EQ(TableRuntimeError(T::DuplicateInternalKey{Bytes(16, 0xab)}).message(),
            "table row key abababababababababababababababab is duplicated");
  EXPECT_EQ(TableRuntimeError(T::DuplicateInternalKey{Bytes{1, 2}}).debug_string(),
            "DuplicateInternalKey { key: [1, 2] }");
}

TEST(ErrorSourceChains, TableRuntimeInsideBranchRuntime) {
  using B = BranchRuntimeError;
  const BranchRuntimeError wrapped = B::TableRuntime{TableRuntimeError::OutputSinkFailed{}};
  EXPECT_EQ(wrapped.message(), "table runtime operation failed: compaction output sink refused an output");
  const StorageError* source = wrapped.source();
  ASSERT_NE(source, nullptr);
  EXPECT_NE(error_as<TableRuntimeError>(source), nullptr);
  // The table error is the end of the chain here, so a walk that follows source() stops on null.
  EXPECT_EQ(source->source(), nullptr);
  // cause() and source() must give the same object, not two equal ones.
  EXPECT_EQ(wrapped.cause(), source);

  // Publish and SourceRead print only their reason; the shared source is
  // reachable through source() alone.
  const SharedError lower = share_error(TableRuntimeError(TableRuntimeError::Cache{"evicted"}));
  const BranchRuntimeError publish = B::Publish{"manifest slot busy", lower};
  EXPECT_EQ(publish.message(), "branch table publication failed: manifest slot busy");
  EXPECT_EQ(publish.source(), lower.get());
  const TableRuntimeError read = TableRuntimeError::SourceRead{"short read", lower};
  EXPECT_EQ(read.message(), "failed to read table source: short read");
  EXPECT_EQ(read.source(), lower.get());
  // Unlike SourceRead, DecodeFormat takes no separate reason, so its message ends with the text of
  // the format error it holds.
  const TableRuntimeError decode = TableRuntimeError::DecodeFormat{StorageFormatError::InvalidMagic{"table"}};
  EXPECT_EQ(decode.message(), "failed to decode immutable table bytes: table magic is invalid");
  EXPECT_NE(error_as<StorageFormatError>(decode.source()), nullptr);
}

}  // namespace
}  // namespace velmor::storage
