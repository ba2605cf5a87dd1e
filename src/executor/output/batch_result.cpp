/*
 * Supplies the non-template parts of the batch payloads: the words for their enumerations and the
 * error member of an item.
 */
#include "executor/output/batch_result.h"

#include <array>

#include "core/json/writer.h"

namespace velmor::executor {

// The enumerator's number is the index, so Itemwise, with value 1, gives "itemwise". Reordering
// the enumeration means reordering the table.
std::string_view wire_name(BatchMode value) {
  static constexpr std::array<std::string_view, 2> kNames = {"atomic", "itemwise"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(BatchStatus value) {
  static constexpr std::array<std::string_view, 3> kNames = {"ok", "partial", "error"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(BatchItemStatus value) {
  static constexpr std::array<std::string_view, 3> kNames = {"ok", "miss", "error"};
  return kNames[static_cast<std::size_t>(value)];
}

void write_item_error(std::string& out, const std::optional<ExecutorError>& error) {
  if (error) {
    error->serialize(out);
  } else {
    json::write_null(out);
  }
}

}  // namespace velmor::executor
