// Kept apart from engine_error.cpp so that code which never wraps a storage
// error does not pull the storage runtime's error family into its link.

#include "engine/error/engine_error.h"
#include "storage/errors/storage_api_error.h"

namespace velmor::engine {

EngineError EngineError::with_storage_source(std::string_view code, std::string message,
                                             std::vector<ErrorDetail> details,
                                             std::vector<std::string> hints,
                                             storage::StorageApiError error) {
  return with_details(code, std::move(message), std::move(details), std::move(hints),
                      storage_error_cause(storage::share_error(std::move(error))));
}

}  // namespace velmor::engine
