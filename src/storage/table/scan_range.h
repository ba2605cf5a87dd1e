#pragma once
// ScanRange: the key range a scan or a bounded cursor walks. Three forms,
// each answering: its start key, whether an InternalKey lies inside, and
// whether it lies beyond the end (so a sorted walk can stop).
//
// - PhysicalKeyRange: tests the key's physical part (the InternalKey less its
//   8-byte version suffix) against a prefix and two bounds; seeking to a
//   physical key lands on its newest version.
// - InternalKeyRange: bounds over whole InternalKeys.
// - InternalKeyPrefix: a prefix over whole InternalKeys.

#include <cstdint>
#include <optional>
#include <variant>

#include <expected>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

struct ScanBound {
  enum class Kind : std::uint8_t { Unbounded = 0, Included = 1, Excluded = 2 };
  Kind kind = Kind::Unbounded;
  Bytes key;

  static ScanBound unbounded() { return {}; }
  static ScanBound included(Bytes key) { return {Kind::Included, std::move(key)}; }
  static ScanBound excluded(Bytes key) { return {Kind::Excluded, std::move(key)}; }
  bool present() const { return kind != Kind::Unbounded; }
  friend bool operator==(const ScanBound&, const ScanBound&) = default;
};

struct PhysicalKeyRange {
  Bytes prefix;
  ScanBound lower;
  ScanBound upper;
  friend bool operator==(const PhysicalKeyRange&, const PhysicalKeyRange&) = default;
};
struct InternalKeyRange {
  ScanBound lower;
  ScanBound upper;
  friend bool operator==(const InternalKeyRange&, const InternalKeyRange&) = default;
};
struct InternalKeyPrefix {
  Bytes prefix;
  friend bool operator==(const InternalKeyPrefix&, const InternalKeyPrefix&) = default;
};

using ScanRange = std::variant<PhysicalKeyRange, InternalKeyRange, InternalKeyPrefix>;

// A scan range together with the branch it reads; every key of the range
// begins with that branch's 16 bytes.
struct BranchScanRange {
  BranchId branch;
  ScanRange range;
};

bool scan_range_contains(const ScanRange& range, BytesView internal_key);
// The key a walk starts from; none means "from the first key".
std::optional<Bytes> scan_range_start_key(const ScanRange& range);
bool key_beyond_scan_end(const ScanRange& range, BytesView internal_key);

// The same range over another branch: the leading branch bytes of the prefix
// and of every bound that begins with `from` are replaced by `to`.
ScanRange scan_range_for_branch(const ScanRange& range, const BranchId& from, const BranchId& to);

// The smallest byte string greater than every string beginning with
// `prefix`: the prefix without its trailing 0xFF bytes, last byte + 1. None
// for an empty prefix or one made only of 0xFF bytes.
std::optional<Bytes> prefix_successor(BytesView prefix);

}  // namespace velmor::storage
