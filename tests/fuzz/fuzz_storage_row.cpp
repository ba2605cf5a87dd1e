// Any bytes: the row decoder answers a row or an error; a decoded row
// re-encodes to exactly the input.
#include <cstdlib>

#include "storage/format/storage_row_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::storage;
  const BytesView bytes(data, size);
  auto row = decode_storage_row(bytes);
  if (!row) return 0;
  auto again = encode_storage_row_owned(*row);
  if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
  return 0;
}
