/*
 * Joins the bytes as decimal numbers, writing the separator before every byte but the first.
 */
#include "storage/ids/database_id.h"

namespace velmor::storage {

std::string database_id_text(const DatabaseId& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  out += ']';
  return out;
}

}  // namespace velmor::storage
