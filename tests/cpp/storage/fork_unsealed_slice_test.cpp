// The unsealed slice of a durable fork: the source's rows still in memory
// at the fork written into one table object under the source branch, read
// back, recorded in the durable catalog, and refused when it passes the
// generated-artifact pool or the configured block target is 0.

#include <filesystem>

#include "directory_test_support.h"
#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/storage_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/durable/fork_unsealed_slice.h"
#include "storage/manifest/table_manifest_catalog.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Both tests get their runtime from open(), so they run under the same durable options.
class ForkUnsealedSlice : public DurableDirectoryTest {
 protected:
  OpenedRuntime open() { return open_durable(durable_options(4ull << 20)); }
};

// Row i has the key k plus i padded to six digits, so key order is row order up to 999,999:
// k000002 sorts before k000010, where k2 would sort after k10. The seven characters and their
// terminator fit the 16-byte buffer.
std::vector<KeyedRow> slice_rows(int count, std::size_t value_bytes) {
  std::vector<KeyedRow> rows;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    rows.push_back(table_test::make_row(key, 5, std::string(value_bytes, 'v')));
  }
  return rows;
}

TEST_F(ForkUnsealedSlice, WritesReadsBackAndRecordsOneSharedTableUnderTheSource) {
  OpenedRuntime rt = open();
  const BranchId source = table_test::test_branch();
  auto shell = rt.runtime->shell();
  // An ASSERT_ that fails in here returns from this lambda, not from the test body, so anything
  // added after the call would still run.
  with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) {
    auto outputs = std::make_shared<ForkSliceOutputs>();
    ForkFlushHook build = fork_unsealed_slice_artifact_builder(*durable, core, source, branch_of(0x44), outputs);
    // An empty slice is a success that yields no table, rather than an error or a table of zero
    // rows.
    auto none = build({}, 7);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    std::vector<KeyedRow> rows = slice_rows(300, 40);
    // The digest covers the first and last internal keys; the row count enters the identity
    // separately. The expected name is put together by hand, so a change to its format fails here.
    const std::uint64_t digest = fork_slice_digest(rows.front().internal_key, rows.back().internal_key);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    const std::string identity = "fork-" + source.to_string() + "-7-300-" + hex;
    auto built = build(rows, 7);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(built->size(), 1u);
    const TableDescriptor& table = built->front();
    EXPECT_EQ(std::string(table.identity.begin(), table.identity.end()), identity);
    // The table belongs to the source, not to branch_of(0x44), which the builder was also given.
    EXPECT_EQ(table.source_branch, source);
    EXPECT_EQ(table.level, 0u);
    EXPECT_EQ(table.row_count, 300u);
    ASSERT_EQ(outputs->installed.size(), 1u);
    // Read back from the stored object, row for row.
    auto cursor = open_table_cursor(*table.source, std::nullopt);
    ASSERT_TRUE(cursor->rewind());
    std::size_t read = 0;
    for (; cursor->valid(); (void)cursor->advance()) {
      EXPECT_EQ(cursor->row()->internal_key, rows[read].internal_key);
      ++read;
    }
    // The loop alone would pass on a cursor that ends early, so this count is what proves that no
    // row is missing.
    EXPECT_EQ(read, 300u);
    auto recorded = durable->table_catalog.identities.find(identity);
    ASSERT_NE(recorded, durable->table_catalog.identities.end());
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(recorded->second.table_object.rfind("tables/" + source.to_string() + "/l0000/", 0), 0u)
        << recorded->second.table_object;
    EXPECT_TRUE(durable_table_identities(durable->table_catalog).contains(bytes_of(identity)));
    // One extra character must miss: membership is an exact match, not a prefix match.
    EXPECT_FALSE(table_name_member(durable_table_identities(durable->table_catalog), bytes_of(identity + "x")));

    // A second fork at the same point over the same rows shares the table.
    auto again = build(rows, 7);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->front().identity, table.identity);
    // Another first or last key changes the digest digits only.
    std::vector<KeyedRow> fewer(rows.begin(), rows.end() - 1);
    // Dropping k000299 also takes the count field from 300 to 299. The prefix compared below stops
    // before the digest digits.
    auto other = build(fewer, 7);
    ASSERT_TRUE(other);
    const std::string other_identity(other->front().identity.begin(), other->front().identity.end());
    EXPECT_EQ(other_identity.rfind("fork-" + source.to_string() + "-7-299-", 0), 0u);
  });
}

TEST_F(ForkUnsealedSlice, RefusesASliceOverTheArtifactPoolAndABlockTargetOfZero) {
  OpenedRuntime rt = open();
  const BranchId source = table_test::test_branch();
  auto shell = rt.runtime->shell();
  with_runtime_parts(*shell, [&](DurableRuntime* durable, CacheRuntime& core) {
    ForkFlushHook build =
        fork_unsealed_slice_artifact_builder(*durable, core, source, branch_of(0x44), std::make_shared<ForkSliceOutputs>());
    const std::uint64_t pool = core.ledger->budget().generated_artifact_bytes;
    // The values alone pass the pool. With a pool of 1,000,500 bytes this makes 1000 + 50 rows, or
    // 1,050,000 value bytes; the division loses at most 999 bytes and the extra rows add 50,000.
    auto over = build(slice_rows(static_cast<int>(pool / 1000) + 50, 1000), 9);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("fork unsealed slice exceeds generated artifact budget"), std::string::npos)
        << over.error().message();

    const std::optional<std::uint32_t> configured = core.facts.config.data_block_bytes;
    // This sets the optional to a present 0, which is not the same as leaving it unset. The saved
    // value goes back before the first assertion, because a failing ASSERT_ would otherwise leave
    // the runtime configured with 0.
    core.facts.config.data_block_bytes = 0;
    auto zero = build(slice_rows(3, 10), 9);
    core.facts.config.data_block_bytes = configured;
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().is<LifecycleError::InvalidConfig>());
    EXPECT_NE(zero.error().message().find("table builder rejected the configured block byte target"), std::string::npos)
        << zero.error().message();
    // Nothing of either was recorded.
    EXPECT_TRUE(std::none_of(durable->table_catalog.identities.begin(), durable->table_catalog.identities.end(),
                             [](const auto& e) { return e.first.rfind("fork-", 0) == 0; }));
  });
}

}  // namespace
}  // namespace velmor::storage
