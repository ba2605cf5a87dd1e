/*
 * Builds the debug text of a timestamp, so 7 gives Timestamp(7).
 */
#include "storage/ids/timestamp.h"

namespace velmor::storage {

std::string Timestamp::debug_string() const { return "Timestamp(" + std::to_string(value) + ")"; }

}  // namespace velmor::storage
