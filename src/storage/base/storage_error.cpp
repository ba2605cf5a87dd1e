/*
 * Flattens an error and its sources into one string, outermost first.
 */
#include "storage/base/storage_error.h"

namespace velmor::storage {

std::string error_chain_text(const StorageError& error) {
  std::string out = error.message();
  // Ends only at a null source(), so a chain must not loop.
  for (const StorageError* e = error.source(); e != nullptr; e = e->source()) {
    out += "; caused by: ";
    out += e->message();
  }
  return out;
}

}  // namespace velmor::storage
