// Any bytes as a table manifest, a snapshot container (and its sections), a
// timeline segment and a quarantine inventory: each decodes or refuses, and
// what decodes encodes back to the same bytes.
#include <cstdlib>

#include "storage/format/quarantine_inventory_codec.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/table_manifest.h"
#include "storage/format/timeline_segment.h"

namespace {
template <typename T, typename Enc>
void same_bytes(const T& decoded, Enc encode, velmor::storage::BytesView input) {
  auto again = encode(decoded);
  if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::storage;
  const BytesView bytes(data, size);
  if (auto m = decode_table_manifest(bytes)) same_bytes(*m, encode_table_manifest, bytes);
  if (auto c = decode_snapshot_container(bytes)) {
    same_bytes(*c, encode_snapshot_container, bytes);
    for (const auto& section : c->sections) (void)decode_timeline_segments_section(section.payload);
  }
  (void)decode_timeline_segments_section(bytes);
  if (auto s = decode_timeline_segment_bytes(bytes)) {
    auto again = encode_timeline_segment(s->entries);
    // A stored committed_at of 0 reads back absent and is written as 0 again.
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
  }
  if (auto q = decode_quarantine_inventory(bytes)) same_bytes(*q, encode_quarantine_inventory, bytes);
  return 0;
}
