/*
 * Compares the versions a commit observed with those one read view yields at one version, and
 * turns the first mismatch into a conflict error. Each fact's key goes through the lookup; on a
 * difference the conflict is built from the key's hash and length beside the expected and actual
 * versions. Nothing is kept between calls, so the verdict holds only for the view and version
 * passed in.
 */
#include "storage/commit/fact_conflicts.h"

#include "core/hash_mix.h"
#include "storage/read/point_read.h"

namespace velmor::storage {

namespace {

constexpr std::uint64_t kFingerprintStart = 0x987468c2d70edbd5ull;

struct FactFingerprintHash {
  std::uint64_t h = kFingerprintStart;
  void byte(std::uint8_t b) { h = (h ^ b) * kFnv64Prime; }
  // Shifts instead of copying memory, so the bytes come in the same order on every host: 1 feeds
  // 01 and then seven zero bytes.
  void u64_le(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace

std::uint64_t physical_key_fingerprint(const PhysicalKey& key) {
  FactFingerprintHash f;
  for (auto b : key.branch_id.bytes()) f.byte(b);
  f.byte(key.storage_space);
  // The length goes in ahead of the bytes to keep the field borders apart: space "a" with key "bc"
  // would otherwise feed the same bytes as space "ab" with key "c".
  f.u64_le(key.space.size());
  for (char c : key.space) f.byte(static_cast<std::uint8_t>(c));
  f.u64_le(key.user_key.size());
  for (auto b : key.user_key) f.byte(b);
  return f.h;
}

CommitConflict mutation_fingerprint(CommitConflictKind kind, const PhysicalKey& key, ObservedVersion expected,
                                    ObservedVersion actual) {
  CommitConflict c;
  c.kind = kind;
  c.branch_id = key.branch_id;
  c.storage_space_id = StorageSpaceId{key.storage_space};
  c.key_fingerprint = physical_key_fingerprint(key);
  c.user_key_len = key.user_key.size();
  c.expected = expected;
  c.actual = actual;
  return c;
}

std::expected<std::optional<CommitVersion>, CommitRuntimeError> conflict_read_view_lookup(const ReadView& view,
                                                                                         std::uint64_t version,
                                                                                         const PhysicalKey& key) {
  auto found = read_view_get(view, logical_key_of(key), ReadTarget::at_version(version));
  if (!found) {
    return std::unexpected(CommitRuntimeError{CommitRuntimeError::LowerLayer{
        CommitLowerLayer::BranchRuntime, "conflict read view lookup failed", share_error(std::move(found.error()))}});
  }
  // Finding no row is a successful answer, kept apart from a failed lookup.
  if (!*found) return std::optional<CommitVersion>();
  return std::optional<CommitVersion>(CommitVersion{(*found)->row.commit_version});
}

std::expected<FactCheckSummary, CommitRuntimeError> check_commit_read_facts(const CommitRequest& request,
                                                                            const ReadView& view,
                                                                            std::uint64_t version) {
  // Bypassed checks report skipped = true; a request that merely has no facts reports false with
  // zero counts.
  if (request.read_only || request.skip_fact_validation) return FactCheckSummary{0, 0, true};
  if (request.read_facts.empty() && request.cas_facts.empty()) return FactCheckSummary{0, 0, false};
  auto check = [&](const CommitFact& fact, CommitConflictKind kind) -> std::expected<void, CommitRuntimeError> {
    auto current = conflict_read_view_lookup(view, version, fact.key);
    if (!current) return std::unexpected(current.error());
    // Absence is a value like any other: a fact observed as missing passes while the key is still
    // missing and conflicts once it has a version.
    const ObservedVersion actual = *current ? ObservedVersion::at(**current) : ObservedVersion::missing();
    if (fact.observed == actual) return {};
    return std::unexpected(CommitRuntimeError{
        CommitRuntimeError::CommitConflict{mutation_fingerprint(kind, fact.key, fact.observed, actual)}});
  };
  for (const auto& f : request.read_facts) {
    if (auto r = check(f, CommitConflictKind::ReadSet); !r) return std::unexpected(r.error());
  }
  for (const auto& f : request.cas_facts) {
    if (auto r = check(f, CommitConflictKind::Cas); !r) return std::unexpected(r.error());
  }
  return FactCheckSummary{request.read_facts.size(), request.cas_facts.size(), false};
}

}  // namespace velmor::storage
