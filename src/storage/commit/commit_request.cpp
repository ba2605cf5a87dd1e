/*
 * Checks a commit request and turns its mutations into storage rows. check_commit_request goes
 * from limits and counts to branches, spaces, duplicates and encoded size, stops at the first
 * failure, and on success stores the size in the request; prepare_commit_request does the same for
 * a request passed by value. build_commit_rows belongs after that, once a stamp exists: it moves
 * keys and values out of the request, so whatever still needs the mutations must run before it.
 */
#include "storage/commit/commit_request.h"

#include <algorithm>
#include <optional>

#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

// Applies to the internal key size computed in estimate_commit_record_size, so the space and the
// escaped user key together may take at most 65536 - 8 - 20 = 65508 bytes.
constexpr std::uint64_t kMaxCommitKeyLen = 65536;
constexpr std::uint64_t kMaxCommitRowLen = 16777216;
constexpr std::uint64_t kRecordEnvelope = 61;

bool same_key(const PhysicalKey& a, const PhysicalKey& b) {
  return a.branch_id == b.branch_id && a.user_key == b.user_key && a.storage_space == b.storage_space &&
         a.space == b.space;
}

// Any strict total order serves to prove a batch free of duplicates; this one
// looks at the field most likely to differ first.
int compare_keys(const PhysicalKey& a, const PhysicalKey& b) {
  // Each field that same_key compares must take part here as well: a result of 0 is reported as a
  // duplicate, so a field left out would refuse batches whose keys differ only there.
  if (int c = compare_bytes(a.user_key, b.user_key); c != 0) return c;
  if (a.storage_space != b.storage_space) return a.storage_space < b.storage_space ? -1 : 1;
  if (int c = a.space.compare(b.space); c != 0) return c;
  // Mutations reaching this from check_commit_request already share the request's branch, so for
  // equal keys the comparison ends here without ordering the id bytes.
  if (a.branch_id == b.branch_id) return 0;
  return compare_bytes(BytesView(a.branch_id.bytes()), BytesView(b.branch_id.bytes()));
}

// Compares each fact with all earlier ones, so the work grows with the square of the count: 8
// facts take up to 28 comparisons. The two callers pass one list each, which lets the same key
// appear once as a read fact and once as a CAS fact.
std::expected<void, CommitRuntimeError> check_duplicate_facts(const std::vector<CommitFact>& facts,
                                                              StaticText reason) {
  for (std::size_t i = 1; i < facts.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_key(facts[i].key, facts[j].key)) return std::unexpected(C{C::InvalidValidationFacts{reason}});
    }
  }
  return {};
}

}  // namespace

std::expected<void, CommitRuntimeError> check_duplicate_mutation_keys(const std::vector<StampedMutation>& mutations) {
  if (mutations.size() < 2) return {};
  // A batch in ascending key order has no duplicate: one pass, no table.
  bool ascending = true;
  for (std::size_t i = 1; i < mutations.size() && ascending; ++i) {
    // Equal neighbours compare as 0, not below 0, so they also end the pass and go to the sort.
    ascending = compare_keys(mutations[i - 1].key, mutations[i].key) < 0;
  }
  if (ascending) return {};
  // Positions sorted by key, equal keys in batch order: the repeat reported
  // is the first mutation, in batch order, whose key an earlier one holds.
  std::vector<std::size_t> order(mutations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return compare_keys(mutations[a].key, mutations[b].key) < 0;
  });
  // Example: keys b, a, b, a sort to positions 1, 3, 0, 2. The equal neighbours give repeats 3 and
  // 2, and the smaller, 2, is reported. This needs the stable sort: with equal keys out of batch
  // order, the first holder of a key could be taken for its repeat.
  std::optional<std::size_t> first_repeat;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (compare_keys(mutations[order[i - 1]].key, mutations[order[i]].key) == 0) {
      first_repeat = first_repeat ? std::min(*first_repeat, order[i]) : order[i];
    }
  }
  if (first_repeat) {
    return std::unexpected(C{C::DuplicateMutationKey{StorageSpaceId{mutations[*first_repeat].key.storage_space}}});
  }
  return {};
}

std::expected<void, CommitRuntimeError> check_duplicate_read_facts(const std::vector<CommitFact>& facts) {
  return check_duplicate_facts(facts, "duplicate read fact");
}

std::expected<void, CommitRuntimeError> check_duplicate_cas_facts(const std::vector<CommitFact>& facts) {
  return check_duplicate_facts(facts, "duplicate cas fact");
}

std::expected<void, CommitRuntimeError> check_observed_versions(const std::vector<CommitFact>& read_facts,
                                                                const std::vector<CommitFact>& cas_facts) {
  for (const auto* list : {&read_facts, &cas_facts}) {
    for (const auto& f : *list) {
      // A key with no version has one form only, the absent one; a present version of 0 is refused
      // so that the two cannot be mixed.
      if (f.observed.present && f.observed.version.value == 0) {
        return std::unexpected(C{C::InvalidValidationFacts{"missing observed version must use Missing"}});
      }
    }
  }
  return {};
}

// Adds up the encoded size without encoding anything. There are two ways to fail: an oversized key
// or row sets error, while a total too large for 64 bits only clears fits and sets the estimate to
// UINT64_MAX.
CommitRecordEstimate estimate_commit_record_size(const std::vector<StampedMutation>& mutations) {
  CommitRecordEstimate out;
  out.estimate = 12;
  for (const auto& m : mutations) {
    // Counted a word at a time, as the key's encoding counts them.
    const std::uint64_t escaped = escaped_user_key_size(m.key.user_key);
    // Example: a 3-byte space and a 10-byte escaped key give physical 33 and internal 41. A Put
    // with a 100-byte value then makes a row of 33 + 38 + 100 = 171 and adds 175, so a batch of
    // just that row is estimated at 12 + 175 = 187.
    const std::uint64_t physical = saturating_add(saturating_add(16 + 2 + 2, m.key.space.size()), escaped);
    const std::uint64_t internal = saturating_add(physical, 8);
    // Tested before the value is counted, so a mutation with both an oversized key and an
    // oversized row is reported for its key.
    if (internal > kMaxCommitKeyLen) {
      out.fits = false;
      out.error = C{C::MutationKeyTooLarge{internal, kMaxCommitKeyLen}};
      return out;
    }
    std::uint64_t row = saturating_add(physical, 38);
    if (m.kind == StampedMutation::Kind::Put) row = saturating_add(row, m.value.size());
    if (row > kMaxCommitRowLen) {
      out.fits = false;
      out.error = C{C::MutationTooLarge{row, kMaxCommitRowLen}};
      return out;
    }
    const std::uint64_t add = saturating_add(row, 4);
    if (saturating_add(out.estimate, add) > UINT64_MAX - 4) {
      out.fits = false;
      out.estimate = UINT64_MAX;
      return out;
    }
    // A plain addition cannot wrap here, since the test above returned for sums beyond UINT64_MAX
    // - 4.
    out.estimate += add;
  }
  return out;
}

// An overflow without an error becomes UINT64_MAX, which check_commit_encodable then compares with
// the record limit like any other size. The 187 from the example above becomes 187 + 61 = 248.
std::expected<std::uint64_t, CommitRuntimeError> commit_record_size(const std::vector<StampedMutation>& mutations) {
  CommitRecordEstimate e = estimate_commit_record_size(mutations);
  if (e.error) return std::unexpected(std::move(*e.error));
  if (!e.fits) return UINT64_MAX;
  return saturating_add(e.estimate, kRecordEnvelope);
}

std::expected<std::uint64_t, CommitRuntimeError> check_commit_encodable(const std::vector<StampedMutation>& mutations) {
  auto size = commit_record_size(mutations);
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxCommitRecordLen) return std::unexpected(C{C::CommitRecordTooLarge{*size, kMaxCommitRecordLen}});
  return *size;
}

std::expected<CommitRequest, CommitRuntimeError> prepare_commit_request(const CommitLimits& limits,
                                                                        CommitRequest request) {
  if (auto ok = check_commit_request(limits, request); !ok) return std::unexpected(std::move(ok.error()));
  return request;
}

std::expected<void, CommitRuntimeError> check_commit_request(const CommitLimits& limits, CommitRequest& request) {
  if (auto r = validate_commit_limits(limits); !r) return std::unexpected(r.error());
  const std::uint64_t t = request.mutations.size();
  if (!request.read_only && t == 0) {
    return std::unexpected(C{C::InvalidBatch{"mutating batch must contain at least one mutation"}});
  }
  if (!request.read_only && t > limits.max_mutations_per_batch) {
    return std::unexpected(C{C::InvalidBatch{"mutation count exceeds configured limit"}});
  }
  if (request.read_only && t > 0) {
    return std::unexpected(C{C::InvalidBatch{"read-only diagnostic batch must not contain mutations"}});
  }
  const std::uint64_t facts = request.read_facts.size() + request.cas_facts.size();
  // The count limits come before the duplicate checks, so the sort and the pairwise fact
  // comparison run on bounded lists.
  if (facts > limits.max_validation_facts_per_batch) {
    return std::unexpected(C{C::InvalidValidationFacts{"validation fact count exceeds configured limit"}});
  }
  if (t > limits.max_commit_rows_per_batch) {
    return std::unexpected(C{C::InvalidBatch{"stamped row count exceeds configured limit"}});
  }
  // Most commits carry no facts: their checks, which could refuse nothing,
  // are passed over (the checks that remain keep their order).
  const bool with_facts = facts != 0;
  auto branch_check = [&](const PhysicalKey& k) -> std::expected<void, CommitRuntimeError> {
    if (k.branch_id != request.branch) return std::unexpected(C{C::BranchMismatch{request.branch, k.branch_id}});
    return {};
  };
  // Branches are checked for all mutations and facts before any space is looked at, so a foreign
  // branch in the last fact is reported ahead of a refused space in the first mutation.
  for (const auto& m : request.mutations) {
    if (auto r = branch_check(m.key); !r) return std::unexpected(r.error());
  }
  if (with_facts) {
    for (const auto* list : {&request.read_facts, &request.cas_facts}) {
      for (const auto& f : *list) {
        if (auto r = branch_check(f.key); !r) return std::unexpected(r.error());
      }
    }
  }
  auto space_check = [](const PhysicalKey& k) -> std::expected<void, CommitRuntimeError> {
    if (k.storage_space < StorageSpaceId::kFirstEngineSpace) {
      return std::unexpected(C{C::StorageOwnedMutationSpace{StorageSpaceId{k.storage_space}}});
    }
    return {};
  };
  for (const auto& m : request.mutations) {
    if (auto r = space_check(m.key); !r) return std::unexpected(r.error());
  }
  if (with_facts) {
    for (const auto* list : {&request.read_facts, &request.cas_facts}) {
      for (const auto& f : *list) {
        if (auto r = space_check(f.key); !r) return std::unexpected(r.error());
      }
    }
  }
  if (auto r = check_duplicate_mutation_keys(request.mutations); !r) return std::unexpected(r.error());
  if (with_facts) {
    if (auto r = check_duplicate_read_facts(request.read_facts); !r) return std::unexpected(r.error());
    if (auto r = check_duplicate_cas_facts(request.cas_facts); !r) return std::unexpected(r.error());
    if (auto r = check_observed_versions(request.read_facts, request.cas_facts); !r) return std::unexpected(r.error());
  }
  auto size = check_commit_encodable(request.mutations);
  if (!size) return std::unexpected(size.error());
  // Written only when every check has passed. A read-only request has no rows and gets 12 + 61 =
  // 73.
  request.encoded_record_size = *size;
  return {};
}

// Gives every row the same version and timestamp and keeps the batch order. Only the read-only
// flag and the branch are tested again; limits and duplicates are left to check_commit_request.
std::expected<std::vector<StorageRow>, CommitRuntimeError> build_commit_rows(CommitRequest& request,
                                                                             const CommitStamp& stamp) {
  if (request.read_only) return std::unexpected(C{C::InvalidBatch{"read-only diagnostic batch cannot stamp rows"}});
  if (stamp.branch != request.branch) return std::unexpected(C{C::BranchMismatch{request.branch, stamp.branch}});
  std::vector<StorageRow> rows;
  rows.reserve(request.mutations.size());
  for (auto& m : request.mutations) {
    StorageRow row;
    // From here the request's keys and values are being emptied, and a refusal at a later mutation
    // does not put them back. The request must not be used for another attempt.
    row.key = std::move(m.key);
    row.commit_version = stamp.commit_version.value;
    row.timestamp = stamp.timestamp.value;
    if (m.kind == StampedMutation::Kind::Put) {
      row.value = std::move(m.value);
      if (m.ttl_micros) {
        // An expiry of 0 means "never": a row that would expire at the epoch is refused.
        row.expiry = saturating_add(stamp.timestamp.value, *m.ttl_micros);
        // The sum is 0 only when both the timestamp and the ttl are 0. A very long ttl stops at
        // the largest value instead of wrapping round to an early expiry.
        if (row.expiry == 0) return std::unexpected(C{C::InvalidMutation{"expiry at epoch is reserved as no expiry"}});
      }
    } else {
      // A delete carries no value or expiry: both keep the new row's defaults, even if the
      // mutation has a ttl.
      row.is_tombstone = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velmor::storage
