#pragma once
// Tables seeded through the real flush, for the tests of what reads,
// rewrites or records them.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "storage/flush/durable_flush.h"
#include "storage/flush/flush_drain.h"
#include "storage/manifest/table_manifest_catalog.h"

namespace velmor::storage::flush_test {

// Flushes the oldest frozen table of `state` to `backend` and installs it;
// with a `catalog`, also records each output there as the durable runtime
// does. Answers false (with the failure reported) when a step failed, so a
// caller draining the frozen tables stops.
inline bool flush_oldest_frozen(BranchState& state, const BackendHandle& backend,
                                TableManifestCatalog* catalog = nullptr, const std::string& seed = "seed") {
  FlushTableRequest request{std::nullopt, seed, "obj", state.branch_id, 0};
  auto flushed = flush_frozen_table(state, DurableFlushSettings{backend, nullptr, nullptr, std::nullopt, false}, request);
  EXPECT_TRUE(flushed.has_value()) << (flushed ? "" : flushed.error().message());
  if (!flushed || !flushed->has_value()) {
    ADD_FAILURE() << "the frozen table was not flushed";
    return false;
  }
  FlushInstallReport report = install_flush_result(state, std::move(**flushed));
  EXPECT_TRUE(report.installed);
  if (!report.installed) return false;
  if (catalog == nullptr) return true;
  for (const OutputSummary& o : report.outputs) {
    auto recorded = record_durable_table_identity(
        *catalog, o.identity, *o.object_name,
        DurableTableFacts{o.byte_count, o.row_count, o.commit_min, o.commit_max, o.data_block_count}, {});
    EXPECT_TRUE(recorded.has_value()) << (recorded ? "" : recorded.error().message());
    if (!recorded) return false;
  }
  return true;
}

}  // namespace velmor::storage::flush_test
