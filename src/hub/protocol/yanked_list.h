/*
 * Declares the decoded records and their one entry point, which returns either a complete list or
 * a WireError.
 */
#pragma once
// Refs a hub has withdrawn, with the reason for each.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/rfc3339.h"
#include "hub/protocol/content_hash.h"
#include "hub/protocol/wire_decoder.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::hub::protocol {

struct YankedEntry {
  std::string dataset;
  std::string branch;
  ContentHash manifest_hash;
  time::DateTime yanked_at;
  // Only a starting value: the parser requires the reason key, so a parsed entry carries what the
  // hub sent.
  YankReason reason = YankReason::Other;
  bool operator==(const YankedEntry&) const = default;
};

struct YankedList {
  time::DateTime generated_at;
  // Read from its own key, not computed from items.
  std::uint64_t total = 0;
  std::vector<YankedEntry> items;
  bool operator==(const YankedList&) const = default;
};

WireResult<YankedList> parse_yanked_list(std::string_view body);

}  // namespace velmor::hub::protocol
