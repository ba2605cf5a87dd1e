/*
 * Turns the failures of the commit runtime into text and gives access to the error beneath them.
 * message() builds a sentence for display and debug_string() writes the alternative's name with
 * its fields. Both visit the same variant with one lambda per alternative and no catch-all, so a
 * new alternative does not compile until each of them handles it. source() does have a catch-all,
 * so a new alternative that carries a source has to be added there by hand. The smaller types
 * above them, the observed version and the conflict, render themselves, and the visitors reuse
 * that text.
 */
#include "storage/errors/commit_runtime_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/hex_text.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(CommitRuntimeError)
namespace {

// Both tables are indexed by the numeric value of CommitLowerLayer, so their order must follow the
// enumerators: WalFormat is 2 and picks the third entry of each. A new layer needs an entry in
// both tables and a larger array size.
constexpr std::array<std::string_view, 4> kCommitLayerDebug = {"BranchRuntime", "StorageBudget", "WalFormat", "WalService"};
// Lower-case words, because they stand in the middle of a sentence: layer 2 gives "commit lower
// layer wal format failed: " and then the reason.
constexpr std::array<std::string_view, 4> kCommitLayerDisplay = {"branch runtime", "storage budget", "wal format",
                                                           "wal service"};

using display_text::s;
using display_text::d;
using display_text::b;
// The messages write the 0x in front of this text themselves, so a prefix added here would show up
// twice.
std::string space(StorageSpaceId id) { return hex_fixed(id.value, 2); }

}  // namespace

// Whatever is not ReadSet comes out as "Cas", so a third kind would carry the wrong label until
// this test is extended. The name also appears in the display text of a conflict, not just in
// debug output.
std::string_view debug_name(CommitConflictKind kind) { return kind == CommitConflictKind::ReadSet ? "ReadSet" : "Cas"; }
// The enum value is the index and is not range-checked, here or in display_name: the caller must
// pass one of the four enumerators, never a number cast from elsewhere.
std::string_view debug_name(CommitLowerLayer layer) { return kCommitLayerDebug[static_cast<std::size_t>(layer)]; }
std::string_view display_name(CommitLowerLayer layer) { return kCommitLayerDisplay[static_cast<std::size_t>(layer)]; }

// The version counts only while present is true. A missing one still holds a default version,
// which is left out so that nobody takes it for a real one.
std::string ObservedVersion::to_string() const {
  return present ? "present(" + d(version.value) + ")" : std::string("missing");
}

// Uses the version's own debug form, so the type name shows inside the parentheses, where
// to_string() prints the bare number.
std::string ObservedVersion::debug_string() const {
  return present ? "Present(" + version.debug_string() + ")" : std::string("Missing");
}

// Adds to the end of out and leaves what is already there, so the text can be built up inside a
// larger one.
void append_debug(std::string& out, const ObservedVersion& v) { out += v.debug_string(); }

// message() returns this sentence unchanged for the alternative that wraps a conflict, so an edit
// here alters that error's display text too. Sixteen hex digits are enough for the whole 64-bit
// fingerprint. A compare-and-set on a 12-byte key that expected no version but met version 7 ends
// in "user key bytes 12: expected missing, actual present(7)".
std::string CommitConflict::to_string() const {
  return "commit " + std::string(debug_name(kind)) + " conflict for branch " + b(branch_id) + " storage space 0x" +
         space(storage_space_id) + " key fingerprint 0x" + hex_fixed(key_fingerprint, 16) + " user key bytes " +
         d(user_key_len) + ": expected " + expected.to_string() + ", actual " + actual.to_string();
}

std::string CommitConflict::debug_string() const {
  std::string out;
  // The writer is a temporary that is destroyed at the semicolon, so it has finished with out
  // before out is returned. The names are plain strings: renaming a member does not change them.
  DebugStruct(out, "CommitConflict")
      .field("kind", kind)
      .field("branch_id", branch_id)
      .field("storage_space_id", storage_space_id)
      .field("key_fingerprint", key_fingerprint)
      .field("user_key_len", user_key_len)
      .field("expected", expected)
      .field("actual", actual);
  return out;
}

void append_debug(std::string& out, const CommitConflict& c) { out += c.debug_string(); }

// The lambdas capture nothing: each builds its sentence from the alternative alone. Inside this
// class the plain name CommitConflict means the nested wrapper, not the namespace-level struct it
// holds.
std::string CommitRuntimeError::message() const {
  using E = CommitRuntimeError;
  // std::visit requires the same return type from every lambda, here std::string. One that
  // returned a bare literal would not compile beside the others.
  return std::visit(
      Overloaded{
          [](const E::InvalidConfig& v) {
            // The helper s() yields a std::string, which is what lets the literal on its left be
            // joined with +.
            return "commit runtime configuration field " + s(v.field) + " is invalid: " + s(v.reason);
          },
          [](const E::InvalidCommitState& v) { return "commit state is invalid: " + s(v.reason); },
          [](const E::InvalidCommitPhase& v) { return "commit phase is invalid: " + s(v.reason); },
          [](const E::InvalidVisibilityFacts& v) { return "commit visibility facts are invalid: " + s(v.reason); },
          [](const E::InvalidBatch& v) { return "commit batch is invalid: " + s(v.reason); },
          [](const E::InvalidMutation& v) { return "commit mutation is invalid: " + s(v.reason); },
          [](const E::MutationTooLarge& v) {
            // Both numbers come from the error, so the text shows the limit that was reported with
            // the failure, not a constant kept here. A row_len of 70000 with a max_row_len of
            // 65536 reads "commit mutation encodes to 70000 bytes, above the 65536-byte row
            // limit".
            return "commit mutation encodes to " + d(v.row_len) + " bytes, above the " + d(v.max_row_len) +
                   "-byte row limit";
          },
          [](const E::MutationKeyTooLarge& v) {
            // Concerns the encoded key, where the case above concerns the encoded row.
            return "commit mutation key encodes to " + d(v.key_len) + " bytes, above the " + d(v.max_key_len) +
                   "-byte key limit";
          },
          [](const E::CommitRecordTooLarge& v) {
            // The limit here is on the WAL record of the whole batch, so a batch can be reported
            // although no single mutation is named as too large.
            return "commit batch encodes to a " + d(v.record_len) + "-byte WAL record, above the " +
                   d(v.max_record_len) + "-byte record limit";
          },
          [](const E::InvalidValidationFacts& v) { return "commit validation facts are invalid: " + s(v.reason); },
          [](const E::InvalidTimelineFact& v) { return "commit timeline fact is invalid: " + s(v.reason); },
          [](const E::TimelineConflict& v) { return "commit timeline facts conflict: " + s(v.reason); },
          [](const E::DuplicateMutationKey& v) {
            // Names the space but not the key, since the error carries nothing else.
            return "commit mutation has a duplicate physical key in storage space 0x" + space(v.space_id);
          },
          [](const E::BranchMismatch& v) {
            return "commit branch mismatch: expected " + b(v.expected) + ", actual " + b(v.actual);
          },
          [](const E::BranchAlreadyExists& v) { return "commit branch " + b(v.branch_id) + " already exists"; },
          [](const E::BranchNotFound& v) { return "commit branch " + b(v.branch_id) + " was not found"; },
          [](const E::BranchNotWritable& v) {
            return "commit branch " + b(v.branch_id) + " is not writable: " + s(v.reason);
          },
          [](const E::BranchGenerationMismatch& v) {
            // With expected 3 and actual 4 the sentence ends in "generation mismatch: expected 3,
            // actual 4".
            return "commit branch " + b(v.branch_id) + " generation mismatch: expected " + d(v.expected) +
                   ", actual " + d(v.actual);
          },
          [](const E::BranchGenerationExhausted& v) {
            return "commit branch " + b(v.branch_id) + " generation is exhausted at " + d(v.generation);
          },
          [](const E::BranchGuardUnavailable& v) {
            return "commit branch " + b(v.branch_id) + " guard is unavailable: " + s(v.reason);
          },
          [](const E::CommitQuiesceUnavailable& v) { return "commit quiesce is unavailable: " + s(v.reason); },
          [](const E::CommitConflict& v) { return v.conflict.to_string(); },
          [](const E::DurabilityUncertain& v) {
            // This and the other three outcomes tied to a commit version name the version first
            // and then the branch, while debug_string() lists branch_id first. The source is not
            // part of the sentence; a caller who needs it has to ask source().
            return "commit version " + d(v.commit_version.value) + " for branch " + b(v.branch_id) +
                   " has uncertain durability: " + s(v.reason);
          },
          [](const E::DurableButNotVisible& v) {
            return "commit version " + d(v.commit_version.value) + " for branch " + b(v.branch_id) +
                   " is durable but not visible: " + s(v.reason);
          },
          [](const E::UnresolvedDurableCommit& v) {
            // Unlike the two outcomes above, this one and the next hold no source, so the reason
            // is all they tell about the cause.
            return "commit version " + d(v.commit_version.value) + " for branch " + b(v.branch_id) +
                   " is unresolved and blocks mutating commits: " + s(v.reason);
          },
          [](const E::AppliedButNotVisible& v) {
            return "commit version " + d(v.commit_version.value) + " for branch " + b(v.branch_id) +
                   " was applied but not made visible: " + s(v.reason);
          },
          [](const E::StorageOwnedMutationSpace& v) {
            return "commit caller key targets storage-owned space 0x" + space(v.space_id);
          },
          [](const E::BranchUnavailable& v) { return "commit branch is unavailable: " + s(v.reason); },
          [](const E::DurabilityUnavailable& v) { return "commit durability is unavailable: " + s(v.reason); },
          [](const E::VersionAllocatorOverflow& v) {
            // The number is the last version that was allocated, not the one that could not be.
            return "commit version allocator overflowed after version " + d(v.last_allocated.value);
          },
          [](const E::TimestampUnavailable& v) { return "commit timestamp is unavailable: " + s(v.reason); },
          [](const E::InvalidTimestampPolicy& v) { return "commit timestamp policy is invalid: " + s(v.reason); },
          [](const E::LowerLayer& v) {
            // display_name() returns a string_view, which + does not join to a literal, hence the
            // explicit std::string.
            return "commit lower layer " + std::string(display_name(v.layer)) + " failed: " + s(v.reason);
          },
      },
      variant());
}

// The lambdas capture out by reference and return nothing, because the writer appends straight to
// it. Alternative and field names are string literals, so renaming a struct or member in the
// header means editing them here as well.
std::string CommitRuntimeError::debug_string() const {
  using E = CommitRuntimeError;
  std::string out;
  std::visit(
      Overloaded{
          [&](const E::InvalidConfig& v) { DebugStruct(out, "InvalidConfig").field("field", v.field).field("reason", v.reason); },
          [&](const E::InvalidCommitState& v) { DebugStruct(out, "InvalidCommitState").field("reason", v.reason); },
          [&](const E::InvalidCommitPhase& v) { DebugStruct(out, "InvalidCommitPhase").field("reason", v.reason); },
          [&](const E::InvalidVisibilityFacts& v) { DebugStruct(out, "InvalidVisibilityFacts").field("reason", v.reason); },
          [&](const E::InvalidBatch& v) { DebugStruct(out, "InvalidBatch").field("reason", v.reason); },
          [&](const E::InvalidMutation& v) { DebugStruct(out, "InvalidMutation").field("reason", v.reason); },
          [&](const E::MutationTooLarge& v) {
            DebugStruct(out, "MutationTooLarge").field("row_len", v.row_len).field("max_row_len", v.max_row_len);
          },
          [&](const E::MutationKeyTooLarge& v) {
            DebugStruct(out, "MutationKeyTooLarge").field("key_len", v.key_len).field("max_key_len", v.max_key_len);
          },
          [&](const E::CommitRecordTooLarge& v) {
            DebugStruct(out, "CommitRecordTooLarge").field("record_len", v.record_len).field("max_record_len", v.max_record_len);
          },
          [&](const E::InvalidValidationFacts& v) { DebugStruct(out, "InvalidValidationFacts").field("reason", v.reason); },
          [&](const E::InvalidTimelineFact& v) { DebugStruct(out, "InvalidTimelineFact").field("reason", v.reason); },
          [&](const E::TimelineConflict& v) { DebugStruct(out, "TimelineConflict").field("reason", v.reason); },
          [&](const E::DuplicateMutationKey& v) { DebugStruct(out, "DuplicateMutationKey").field("space_id", v.space_id); },
          [&](const E::BranchMismatch& v) {
            DebugStruct(out, "BranchMismatch").field("expected", v.expected).field("actual", v.actual);
          },
          [&](const E::BranchAlreadyExists& v) { DebugStruct(out, "BranchAlreadyExists").field("branch_id", v.branch_id); },
          [&](const E::BranchNotFound& v) { DebugStruct(out, "BranchNotFound").field("branch_id", v.branch_id); },
          [&](const E::BranchNotWritable& v) {
            DebugStruct(out, "BranchNotWritable").field("branch_id", v.branch_id).field("reason", v.reason);
          },
          [&](const E::BranchGenerationMismatch& v) {
            DebugStruct(out, "BranchGenerationMismatch")
                .field("branch_id", v.branch_id)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const E::BranchGenerationExhausted& v) {
            DebugStruct(out, "BranchGenerationExhausted").field("branch_id", v.branch_id).field("generation", v.generation);
          },
          [&](const E::BranchGuardUnavailable& v) {
            DebugStruct(out, "BranchGuardUnavailable").field("branch_id", v.branch_id).field("reason", v.reason);
          },
          [&](const E::CommitQuiesceUnavailable& v) {
            DebugStruct(out, "CommitQuiesceUnavailable").field("reason", v.reason);
          },
          [&](const E::CommitConflict& v) { DebugStruct(out, "CommitConflict").field("conflict", v.conflict); },
          [&](const E::DurabilityUncertain& v) {
            // Passes the source to the writer too, which message() leaves out. The same holds for
            // the other three alternatives that have one.
            DebugStruct(out, "DurabilityUncertain")
                .field("branch_id", v.branch_id)
                .field("commit_version", v.commit_version)
                .field("reason", v.reason)
                .field("source", v.source);
          },
          [&](const E::DurableButNotVisible& v) {
            DebugStruct(out, "DurableButNotVisible")
                .field("branch_id", v.branch_id)
                .field("commit_version", v.commit_version)
                .field("reason", v.reason)
                .field("source", v.source);
          },
          [&](const E::UnresolvedDurableCommit& v) {
            DebugStruct(out, "UnresolvedDurableCommit")
                .field("branch_id", v.branch_id)
                .field("commit_version", v.commit_version)
                .field("reason", v.reason);
          },
          [&](const E::AppliedButNotVisible& v) {
            DebugStruct(out, "AppliedButNotVisible")
                .field("branch_id", v.branch_id)
                .field("commit_version", v.commit_version)
                .field("reason", v.reason);
          },
          [&](const E::StorageOwnedMutationSpace& v) {
            DebugStruct(out, "StorageOwnedMutationSpace").field("space_id", v.space_id);
          },
          [&](const E::BranchUnavailable& v) { DebugStruct(out, "BranchUnavailable").field("reason", v.reason); },
          [&](const E::DurabilityUnavailable& v) { DebugStruct(out, "DurabilityUnavailable").field("reason", v.reason); },
          [&](const E::VersionAllocatorOverflow& v) {
            DebugStruct(out, "VersionAllocatorOverflow").field("last_allocated", v.last_allocated);
          },
          [&](const E::TimestampUnavailable& v) {
            DebugStruct(out, "TimestampUnavailable").field("reason", v.reason).field("source", v.source);
          },
          [&](const E::InvalidTimestampPolicy& v) { DebugStruct(out, "InvalidTimestampPolicy").field("reason", v.reason); },
          [&](const E::LowerLayer& v) {
            // Hands over the enum value itself rather than the display words that message() uses.
            DebugStruct(out, "LowerLayer").field("layer", v.layer).field("reason", v.reason).field("source", v.source);
          },
      },
      variant());
  return out;
}

// The pointer is borrowed from the error, so the caller must not delete it or rely on it once the
// error is gone. failure_cause() follows it from error to error until it gets null, so a source
// left out here would cut that chain short.
const StorageError* CommitRuntimeError::source() const {
  using E = CommitRuntimeError;
  // The explicit return types are needed: the last lambda would otherwise return nullptr_t and
  // std::visit would reject the mix. Overload resolution prefers the four exact lambdas to the
  // generic one, which takes the alternatives without a source.
  return std::visit(Overloaded{
                        [](const E::DurabilityUncertain& v) -> const StorageError* { return v.source.get(); },
                        [](const E::DurableButNotVisible& v) -> const StorageError* { return v.source.get(); },
                        [](const E::TimestampUnavailable& v) -> const StorageError* { return v.source.get(); },
                        [](const E::LowerLayer& v) -> const StorageError* { return v.source.get(); },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
