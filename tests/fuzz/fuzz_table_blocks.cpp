// Any bytes as a block frame and as the payloads inside it: data, index,
// properties and filter blocks decode or refuse, and the two data block
// readers agree on the entries they accept.
#include <cstdlib>

#include "storage/format/table_blocks.h"
#include "storage/format/table_filter.h"
#include "storage/format/table_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::storage;
  const BytesView bytes(data, size);
  for (BlockKind kind : {BlockKind::Data, BlockKind::Index, BlockKind::Filter, BlockKind::Properties}) {
    (void)decode_block_frame(bytes, kind);
    (void)decode_block_frame_unverified(bytes, kind);
  }
  (void)decode_filter_block(bytes);
  (void)decode_table_index(bytes, 1);
  (void)decode_table_properties(bytes);
  auto rows = verify_data_block_rows(bytes);
  auto offsets = data_block_entry_offsets(bytes);
  if (rows && (!offsets || offsets->size() != rows->size())) std::abort();
  if (rows && !rows->empty()) {
    const KeyedRow& r = rows->front();
    const DataBlockProbe probe{r.internal_key, internal_key_physical_part(r.internal_key), std::nullopt, std::nullopt};
    auto found = find_in_data_block_by_offsets(bytes, *offsets, probe);
    if (!found || !found->row || !(*found->row == r.row)) std::abort();
  } else if (offsets && !offsets->empty()) {
    const DataBlockProbe probe{bytes.first(std::min<std::size_t>(size, 30)), bytes.first(std::min<std::size_t>(size, 22)),
                               std::nullopt, std::nullopt};
    (void)find_in_data_block_by_offsets(bytes, *offsets, probe);
  }
  return 0;
}
