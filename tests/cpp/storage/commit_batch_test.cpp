/*
 * Checks what can refuse a commit before it is executed: a faulty mutation batch, a faulty request
 * or unusable limits. A table feeds ordered and unordered batches to validate_commit_batch and
 * compares the reported field and reason. The request tests alter an otherwise valid request, pass
 * it to prepare_commit_request and, for expiry, go on to build_commit_rows with a stamp. The
 * refusal test reuses one limits object and changes it on the way, so the order of its sections
 * matters.
 */
#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "storage/commit/commit_batch.h"
#include "storage/commit/commit_request.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// The space byte is part of the key's identity, so the same k under 0x20 and 0x21 makes two
// different keys, which several cases below rely on.
CommitMutation p(std::string_view k, std::optional<CommitTtl> ttl = {}, std::uint8_t space = 0x20) {
  return CommitMutation::put(Bytes{space}, bytes_of(k), bytes_of("v"), ttl);
}
CommitMutation d(std::string_view k, std::uint8_t space = 0x20) { return CommitMutation::del(Bytes{space}, bytes_of(k)); }

TEST(CommitBatchValidation, FirstShapeFaultWins) {
  struct Case {
    std::vector<CommitMutation> mutations;
    const char* field;  // nullptr: valid
    const char* reason;
  };
  const CommitTtl zero{0, 0};
  const CommitTtl one_ns{0, 1};
  std::vector<Case> cases;
  cases.push_back({{}, "mutations", "commit batch must contain at least one mutation"});
  cases.push_back({{d("k")}, nullptr, nullptr});
  cases.push_back({{p("k"), d("k")}, "mutations", "commit batch must not contain duplicate keys"});
  cases.push_back({{p("k"), d("k", 0x21)}, nullptr, nullptr});
  cases.push_back({{p("k", one_ns)}, nullptr, nullptr});
  // The first mutation has the zero duration and the second repeats the key, so the duration is
  // reported. In the next case the second mutation has both faults and the duration is still
  // reported: within one mutation it takes precedence over the duplicate.
  cases.push_back({{p("k", zero), p("k")}, "ttl", "ttl duration must be greater than zero"});
  cases.push_back({{p("k"), p("k", zero)}, "ttl", "ttl duration must be greater than zero"});
  // In key order the batch is checked in one pass; out of order from any
  // point, duplicates are found anywhere and the first fault still wins.
  const char* kDup = "commit batch must not contain duplicate keys";
  cases.push_back({{p("a"), p("b"), d("c"), p("a", {}, 0x21)}, nullptr, nullptr});
  // Order breaks at the fourth mutation, whose twin is the second one and not a neighbour, so
  // comparing adjacent keys alone would miss it.
  cases.push_back({{p("a"), p("b"), p("c"), d("b")}, "mutations", kDup});
  cases.push_back({{p("a"), p("b"), p("b")}, "mutations", kDup});
  cases.push_back({{p("c"), p("a"), p("b"), p("c")}, "mutations", kDup});
  // The zero duration at index 1 comes before the repeated a at index 2, so it wins. The next case
  // turns this round: b repeats at index 2, ahead of the zero duration at index 3.
  cases.push_back({{p("a"), p("b", zero), p("a")}, "ttl", "ttl duration must be greater than zero"});
  cases.push_back({{p("b"), p("a"), p("b"), p("c", zero)}, "mutations", kDup});
  cases.push_back({{p("b"), p("a"), p("c", zero), p("a")}, "ttl", "ttl duration must be greater than zero"});
  cases.push_back({{p("d"), p("a"), p("c"), p("a"), p("d")}, "mutations", kDup});
  cases.push_back({{p("a"), p("b"), p("c", zero), p("b")}, "ttl", "ttl duration must be greater than zero"});
  cases.push_back({{p("a", {}, 0x21), p("b", {}, 0x20)}, nullptr, nullptr});
  for (auto& c : cases) {
    const std::size_t n = c.mutations.size();
    auto r = validate_commit_batch(branch(1), std::move(c.mutations), CommitBatchHeader{7, 99, 0, 0});
    if (!c.field) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->mutations.size(), n);
      EXPECT_TRUE(r->cas_facts.empty());
      EXPECT_EQ(r->branch_generation, 7u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    auto* arg = r.error().get_if<StorageApiError::InvalidArgument>();
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(arg->field.view(), c.field);
    EXPECT_EQ(arg->reason.view(), c.reason);
  }
}

CommitRequest req_with(std::vector<Op> ops) { return request(branch(1), ops, 1); }

TEST(CommitRequestPreparation, RefusalsInOrder) {
  CommitLimits limits;
  limits.max_mutations_per_batch = 2;
  limits.max_commit_rows_per_batch = 2;
  limits.max_validation_facts_per_batch = 1;
  // Reduces an outcome to text, either ok or the error message. limits is captured by reference,
  // so later changes to it apply to later calls; the request is taken by value, so the caller's
  // copy survives.
  auto reason = [&](CommitRequest r) -> std::string {
    auto out = prepare_commit_request(limits, std::move(r));
    return out ? "ok" : out.error().message();
  };
  EXPECT_EQ(reason(req_with({put("a", "1"), put("b", "1")})), "ok");
  EXPECT_EQ(reason(req_with({put("a", "1"), put("b", "1"), put("c", "1")})),
            "commit batch is invalid: mutation count exceeds configured limit");
  EXPECT_EQ(reason(req_with({})), "commit batch is invalid: mutating batch must contain at least one mutation");

  // An empty request passes preparation once it is marked read-only, unlike the one above.
  // Building rows from it still fails, so a prepared request does not always have rows to write.
  CommitRequest read_only = req_with({});
  read_only.read_only = true;
  EXPECT_EQ(reason(read_only), "ok");
  EXPECT_FALSE(build_commit_rows(read_only, CommitStamp{}).has_value());

  CommitRequest facts = req_with({put("a", "1")});
  facts.cas_facts = {CommitFact{ObservedVersion::missing(), pkey(branch(1), "a")},
                     CommitFact{ObservedVersion::missing(), pkey(branch(1), "b")}};
  EXPECT_NE(reason(facts).find("validation fact count exceeds configured limit"), std::string::npos);

  CommitRequest other = req_with({put("a", "1")});
  other.mutations[0].key.branch_id = branch(2);
  auto mismatch = prepare_commit_request(limits, other);
  EXPECT_TRUE(mismatch.error().get_if<CommitRuntimeError::BranchMismatch>());

  CommitRequest reserved = req_with({put("a", "1")});
  reserved.mutations[0].key.storage_space = 0x1f;
  auto owned = prepare_commit_request(limits, reserved);
  EXPECT_EQ(owned.error().get_if<CommitRuntimeError::StorageOwnedMutationSpace>()->space_id.value, 0x1f);

  CommitRequest twice = req_with({put("a", "1"), del("a")});
  EXPECT_TRUE(prepare_commit_request(limits, twice).error().get_if<CommitRuntimeError::DuplicateMutationKey>());
  // Found in and out of key order, whichever field tells the keys apart.
  for (auto ops : std::vector<std::vector<Op>>{{put("a", "1"), put("b", "1"), del("a")},
                                               {put("b", "1"), put("a", "1"), put("b", "2")},
                                               {put("a", "1"), put("b", "1"), put("b", "2")}}) {
    CommitRequest dup = req_with(ops);
    // At a limit of 2, three mutations are refused for their count, as shown above, and the
    // duplicate would go unreported. Both limits stay at 3 until they are set back further down.
    limits.max_mutations_per_batch = limits.max_commit_rows_per_batch = 3;
    EXPECT_TRUE(prepare_commit_request(limits, dup).error().get_if<CommitRuntimeError::DuplicateMutationKey>());
  }
  CommitRequest ascending = req_with({put("a", "1"), put("b", "1"), put("c", "1")});
  EXPECT_TRUE(prepare_commit_request(limits, ascending).has_value());
  CommitRequest by_space = req_with({put("b", "1"), put("a", "1"), put("b", "1")});
  by_space.mutations[2].key.storage_space = 0x21;
  EXPECT_TRUE(prepare_commit_request(limits, by_space).has_value());
  CommitRequest by_name = req_with({put("a", "1"), put("a", "1")});
  // Branch, storage space and user key are equal here; the space name alone keeps the two keys
  // apart.
  by_name.mutations[1].key.space = "apj";
  EXPECT_TRUE(prepare_commit_request(limits, by_name).has_value());
  limits.max_mutations_per_batch = limits.max_commit_rows_per_batch = 2;
  CommitRequest spaces = req_with({put("a", "1"), del("a")});
  spaces.mutations[1].key.storage_space = 0x21;
  EXPECT_TRUE(prepare_commit_request(limits, spaces).has_value());

  CommitRequest zero = req_with({put("a", "1")});
  // An observation marked present at version 0 is refused, so absence has a single form,
  // ObservedVersion::missing().
  zero.cas_facts = {CommitFact{ObservedVersion{true, CommitVersion{0}}, pkey(branch(1), "a")}};
  EXPECT_NE(reason(zero).find("missing observed version must use Missing"), std::string::npos);

  // Facts are checked whichever list holds them, read facts alone too.
  limits.max_validation_facts_per_batch = 2;
  auto fact = [](int b, const char* key) { return CommitFact{ObservedVersion::missing(), pkey(branch(b), key)}; };
  CommitFact owned_fact = fact(1, "a");
  owned_fact.key.storage_space = 0x1f;
  // refusal selects the check: ok, branch and storage-owned stand for typed outcomes, and other
  // text is searched for in the error message.
  struct FactCase {
    std::vector<CommitFact> read, cas;
    std::string refusal;
  };
  const FactCase fact_cases[] = {
      {{fact(1, "a"), fact(1, "b")}, {}, "ok"},
      {{fact(2, "a")}, {}, "branch"},
      {{}, {fact(2, "a")}, "branch"},
      {{owned_fact}, {}, "storage-owned"},
      {{fact(1, "a"), fact(1, "a")}, {}, "duplicate read fact"},
      {{}, {fact(1, "b"), fact(1, "b")}, "duplicate cas fact"},
  };
  for (const FactCase& c : fact_cases) {
    CommitRequest r = req_with({put("a", "1")});
    r.read_facts = c.read;
    r.cas_facts = c.cas;
    auto out = prepare_commit_request(limits, r);
    if (c.refusal == "ok") {
      EXPECT_TRUE(out.has_value()) << out.error().message();
    } else if (c.refusal == "branch") {
      EXPECT_TRUE(out.error().get_if<CommitRuntimeError::BranchMismatch>()) << out.error().message();
    } else if (c.refusal == "storage-owned") {
      EXPECT_TRUE(out.error().get_if<CommitRuntimeError::StorageOwnedMutationSpace>()) << out.error().message();
    } else {
      EXPECT_NE(out.error().message().find(c.refusal), std::string::npos) << out.error().message();
    }
  }

  // The expiry is relative to the commit timestamp: only a row that would expire at the epoch is refused.
  CommitRequest ttl = req_with({Op{"a", "1", 0}});
  EXPECT_EQ(reason(ttl), "ok");
  CommitStamp at_epoch;
  at_epoch.allocated = true;
  at_epoch.branch = branch(1);
  CommitRequest refused = ttl;
  // With the stamp's timestamp left at its default, a duration of 0 gives an expiry at the epoch,
  // a value reserved for rows without expiry. At timestamp 5 the same duration gives 5 + 0 = 5 and
  // is accepted.
  auto epoch = build_commit_rows(refused, at_epoch);
  EXPECT_EQ(epoch.error().message(), "commit mutation is invalid: expiry at epoch is reserved as no expiry");
  at_epoch.timestamp = Timestamp{5};
  EXPECT_EQ(build_commit_rows(ttl, at_epoch)->at(0).expiry, 5u);
}

TEST(CommitRequestPreparation, RecordSizeLimitIsInclusive) {
  // The record is 12 + the rows (physical key + 38 + value + 4 each) + 61 bytes. A single
  // row may not exceed 16 MiB, so the bytes are spread over several rows.
  auto sized = [&](std::uint64_t total) {
    // Builds a request whose rows take up total bytes. Each row uses its overhead plus a value of
    // at most 16,000,000 bytes, below the 16,777,216 of 16 MiB, and left shrinks by both until it
    // is 0. The inner min keeps the unsigned subtraction from wrapping. The sum is exact when the
    // last remainder covers its row's overhead.
    CommitRequest q;
    q.branch = branch(1);
    std::uint64_t left = total;
    for (int i = 0; left > 0; ++i) {
      StampedMutation m;
      // Counting from 100 keeps the names at equal length (k100, k101), so they are distinct and
      // ascend in byte order.
      m.key = pkey(branch(1), "k" + std::to_string(100 + i));
      const std::uint64_t overhead = 38 + 4 + encode_physical_key(m.key).size();
      const std::uint64_t value = std::min<std::uint64_t>(left - std::min(left, overhead), 16000000);
      m.value.assign(value, 'x');
      left -= std::min(left, overhead + value);
      q.mutations.push_back(std::move(m));
    }
    return q;
  };
  // Taking off the fixed 12 and 61 bytes leaves the room for rows, so the record lands exactly on
  // kMaxCommitRecordLen and is accepted. One more row byte gives kMaxCommitRecordLen + 1 and is
  // refused.
  CommitRequest at = sized(kMaxCommitRecordLen - 12 - 61);
  auto ok = prepare_commit_request(CommitLimits{}, at);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->encoded_record_size, kMaxCommitRecordLen);
  CommitRequest over = sized(kMaxCommitRecordLen - 12 - 61 + 1);
  auto too_large = prepare_commit_request(CommitLimits{}, over);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().get_if<CommitRuntimeError::CommitRecordTooLarge>()->record_len, kMaxCommitRecordLen + 1);
}

TEST(CommitLimitsValidation, NamesTheOffendingKey) {
  CommitLimits rows_below;
  // The row limit may not lie below the mutation limit: 10 against 11 is refused, and the error
  // names the row limit.
  rows_below.max_commit_rows_per_batch = 10;
  rows_below.max_mutations_per_batch = 11;
  auto r = validate_commit_limits(rows_below);
  EXPECT_EQ(r.error().get_if<CommitRuntimeError::InvalidConfig>()->field.view(), "max_commit_rows_per_batch");
  CommitLimits zero_optional;
  zero_optional.maintenance_bytes = 0;
  EXPECT_EQ(validate_commit_limits(zero_optional).error().get_if<CommitRuntimeError::InvalidConfig>()->reason.view(),
            "must be nonzero when configured");
  EXPECT_TRUE(validate_commit_limits(CommitLimits{}).has_value());
}

}  // namespace
}  // namespace velmor::storage
