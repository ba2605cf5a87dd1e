#pragma once
// Refs: a dataset branch resolved to the content hash of its manifest, and
// the list of a dataset's refs.

#include <string>
#include <string_view>
#include <vector>

#include "core/time/rfc3339.h"
#include "hub/protocol/content_hash.h"
#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol {

struct Ref {
  std::string dataset;
  std::string branch;
  ContentHash manifest_hash;
  time::DateTime last_updated;
  bool operator==(const Ref&) const = default;
};

struct RefEntry {
  std::string branch;
  ContentHash manifest_hash;
  time::DateTime last_updated;
  bool operator==(const RefEntry&) const = default;
};

struct RefList {
  std::string dataset;
  std::string default_branch;
  std::vector<RefEntry> refs;
  bool operator==(const RefList&) const = default;
};

WireResult<Ref> parse_ref(std::string_view body);
WireResult<RefList> parse_ref_list(std::string_view body);

}  // namespace velmor::hub::protocol
