#pragma once
// ScanRange: the key range a scan or a bounded cursor walks. Three forms,
// each answering: its start key, whether an InternalKey lies inside, and
// (through ScanEnd) whether it lies beyond the end, so a sorted walk can stop.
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
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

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

// Where a range ends, as one bound a sorted walk tests each key against: an
// InternalKey past it lies beyond the range, and so does every key after.
// A prefix ends where its successor begins, so a prefix and an upper bound
// make one bound, the lower of the two. Built once per walk, it costs each
// key one comparison.
class ScanEnd {
 public:
  ScanEnd() = default;  // no end: no key lies past it
  explicit ScanEnd(const ScanRange& range);

  bool passed_by(BytesView internal_key) const {
    if (on_ == On::None) return false;
    const int order = compare_bytes(on_ == On::PhysicalPart ? internal_key_physical_part(internal_key) : internal_key,
                                    key_);
    return included_ ? order > 0 : order >= 0;
  }

 private:
  enum class On : std::uint8_t { None, PhysicalPart, WholeKey };
  On on_ = On::None;
  bool included_ = false;  // the bound's key itself lies inside
  Bytes key_;
};

// The same range over another branch: the leading branch bytes of the prefix
// and of every bound that begins with `from` are replaced by `to`.
ScanRange scan_range_for_branch(const ScanRange& range, const BranchId& from, const BranchId& to);

// The smallest byte string greater than every string beginning with
// `prefix`: the prefix without its trailing 0xFF bytes, last byte + 1. None
// for an empty prefix or one made only of 0xFF bytes.
std::optional<Bytes> prefix_successor(BytesView prefix);

}  // namespace velmor::storage
