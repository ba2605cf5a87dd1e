/*
 * Answers for each of the three range forms where a walk starts, whether a key lies inside and
 * where the walk may stop. A walk seeks to scan_range_start_key, which may lie before the first
 * row inside, skips ahead with scan_range_contains and ends when ScanEnd::passed_by holds.
 * Physical ranges are compared without the version suffix, the other two on whole keys.
 */
#include "storage/table/scan_range.h"

#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

namespace velmor::storage {

namespace {

bool above_lower(BytesView k, const ScanBound& lower) {
  switch (lower.kind) {
    case ScanBound::Kind::Unbounded: return true;
    case ScanBound::Kind::Included: return compare_bytes(k, lower.key) >= 0;
    case ScanBound::Kind::Excluded: return compare_bytes(k, lower.key) > 0;
  }
  return true;
}

bool below_upper(BytesView k, const ScanBound& upper) {
  switch (upper.kind) {
    case ScanBound::Kind::Unbounded: return true;
    case ScanBound::Kind::Included: return compare_bytes(k, upper.key) <= 0;
    case ScanBound::Kind::Excluded: return compare_bytes(k, upper.key) < 0;
  }
  return true;
}

// The lower of the bound a prefix sets (its successor, excluded) and an
// upper bound. Every key above the prefix that does not begin with it sorts
// at or above the successor, and none at or above it begins with the prefix:
// the successor marks where the prefix's keys end, exactly.
ScanBound end_of(BytesView prefix, const ScanBound& upper) {
  ScanBound end;
  if (std::optional<Bytes> successor = prefix_successor(prefix)) end = ScanBound::excluded(std::move(*successor));
  // On a tie the successor stays, since it excludes its key and so is at least as tight. Prefix
  // "ab" with an upper bound of "abz" ends at "abz"; with "b" it ends at "ac".
  if (upper.present() && (!end.present() || compare_bytes(upper.key, end.key) < 0)) end = upper;
  return end;
}

void rebranch(Bytes& key, const BranchId& from, const BranchId& to) {
  // Both ids have the same length, so the rest of the key stays in place. The empty key of an
  // unbounded bound fails the size test and is left alone.
  if (key.size() >= BranchId::kSize && bytes_start_with(key, from.bytes())) {
    std::copy(to.bytes().begin(), to.bytes().end(), key.begin());
  }
}

}  // namespace

bool scan_range_contains(const ScanRange& range, BytesView key) {
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range)) {
    const BytesView p = internal_key_physical_part(key);
    return bytes_start_with(p, r->prefix) && above_lower(p, r->lower) && below_upper(p, r->upper);
  }
  if (const auto* r = std::get_if<InternalKeyRange>(&range)) {
    return above_lower(key, r->lower) && below_upper(key, r->upper);
  }
  return bytes_start_with(key, std::get<InternalKeyPrefix>(range).prefix);
}

ScanEnd::ScanEnd(const ScanRange& range) {
  ScanBound end;
  On on = On::WholeKey;
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range)) {
    end = end_of(r->prefix, r->upper);
    on = On::PhysicalPart;
  } else if (const auto* r = std::get_if<InternalKeyRange>(&range)) {
    end = r->upper;
  } else {
    end = end_of(std::get<InternalKeyPrefix>(range).prefix, ScanBound::unbounded());
  }
  // Without an end on_ stays None, and passed_by is false for every key.
  if (!end.present()) return;
  on_ = on;
  included_ = end.kind == ScanBound::Kind::Included;
  key_ = std::move(end.key);
}

std::optional<Bytes> scan_range_start_key(const ScanRange& range) {
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range)) {
    // An excluded bound also starts at its own key; scan_range_contains then rejects that key's
    // rows. The bound wins over the prefix even when it sorts lower.
    if (r->lower.present()) return r->lower.key;
    if (!r->prefix.empty()) return r->prefix;
    return std::nullopt;
  }
  if (const auto* r = std::get_if<InternalKeyRange>(&range)) {
    if (r->lower.present()) return r->lower.key;
    return std::nullopt;
  }
  const auto& prefix = std::get<InternalKeyPrefix>(range).prefix;
  if (!prefix.empty()) return prefix;
  return std::nullopt;
}

ScanRange scan_range_for_branch(const ScanRange& range, const BranchId& from, const BranchId& to) {
  ScanRange out = range;
  if (auto* r = std::get_if<PhysicalKeyRange>(&out)) {
    rebranch(r->prefix, from, to);
    rebranch(r->lower.key, from, to);
    rebranch(r->upper.key, from, to);
  } else if (auto* r = std::get_if<InternalKeyRange>(&out)) {
    rebranch(r->lower.key, from, to);
    rebranch(r->upper.key, from, to);
  } else {
    rebranch(std::get<InternalKeyPrefix>(out).prefix, from, to);
  }
  return out;
}

std::optional<Bytes> prefix_successor(BytesView prefix) {
  Bytes out(prefix.begin(), prefix.end());
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  // The last byte is below 0xFF here, so it cannot wrap: 61 FF becomes 62.
  ++out.back();
  return out;
}

}  // namespace velmor::storage
