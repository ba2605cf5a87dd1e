#pragma once
// The nested records (batch entries, filters, requests, ...) each reader
// file defines, by file, for the command reference.

#include <span>

#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

using NestedRecords = std::span<const RecordSpec* const>;

NestedRecords event_nested_records();
NestedRecords graph_analytics_nested_records();
NestedRecords graph_batch_nested_records();
NestedRecords graph_binding_nested_records();
NestedRecords graph_bulk_nested_records();
NestedRecords inference_nested_records();
NestedRecords json_batch_nested_records();
NestedRecords kv_batch_nested_records();
NestedRecords vector_nested_records();

}  // namespace velmor::executor::readers
