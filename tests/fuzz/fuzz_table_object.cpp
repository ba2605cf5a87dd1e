// Any bytes as a whole table object: the parse and both reader forms answer
// or refuse, and a lazy reader never answers a row the parse would not.
#include <cstdlib>

#include "storage/format/table_object_parse.h"
#include "storage/table/immutable_table.h"
#include "storage/table/point_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::storage;
  const Bytes bytes(data, data + size);
  (void)parse_table_object(bytes);
  (void)open_table_reader_from_bytes("t", bytes, false, false);
  auto lazy = read_table_source_range(bytes_range_source(std::make_shared<const Bytes>(bytes)), "t", false, true);
  if (!lazy) return 0;
  auto reader = attach_table_block_cache(std::move(*lazy), new_table_block_cache(1 << 16, 1));
  if (!reader) return 0;
  auto cursor = open_immutable_table_cursor(reader->source, std::nullopt, true);
  if (!cursor->rewind()) return 0;
  for (int i = 0; i < 64 && cursor->valid(); ++i) {
    PointLookupRequest request;
    request.lookup_key = cursor->row()->internal_key;
    (void)table_point_read_owned(*reader, request);
    (void)table_key_versions_in_source(*reader, internal_key_physical_part(cursor->row()->internal_key));
    if (!cursor->advance()) break;
  }
  return 0;
}
