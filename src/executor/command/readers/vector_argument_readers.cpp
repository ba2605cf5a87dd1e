// The argument records of the vector commands and the field definitions the
// vector command readers share.

#include "executor/command/readers/nested_records.h"
#include "executor/command/readers/vector_field_defs.h"
#include "executor/command/readers/vector_readers.h"
#include "executor/command/readers/vector_scalar_reader.h"

namespace velmor::executor::readers {

namespace {

// The array form follows this order: field, op, value. All three are required, so a shorter array
// is refused at the position of the first one lacking.
constexpr FieldDef kConditionFields[] = {
    field<&VectorFilterCondition::field, &read_text>("field", Presence::Required),
    field<&VectorFilterCondition::op, &read_enum<VectorFilterOp>>("op", Presence::Required),
    field<&VectorFilterCondition::value, &read_vector_scalar>("value", Presence::Required),
};
// Skip affects object keys only: unknown ones are passed over, even when repeated, but a fourth
// array element is still refused.
constexpr RecordSpec kConditionSpec = nested_spec("VectorFilterCondition", kConditionFields, UnknownKeys::Skip);

// Each element of conditions goes through read_vector_filter_condition, so a fault inside a
// condition ends the whole filter with that condition's message. An empty list is accepted.
constexpr FieldDef kFilterFields[] = {
    field<&VectorMetadataFilter::conditions, &read_list<&read_vector_filter_condition>>("conditions",
                                                                                         Presence::Required),
};
constexpr RecordSpec kFilterSpec = nested_spec("VectorMetadataFilter", kFilterFields, UnknownKeys::Skip);

// An array of key and vector alone is complete, since metadata may be left out; a key alone is
// refused at position 1.
constexpr FieldDef kBatchEntryFields[] = {
    field<&BatchVectorEntry::key, &read_text>("key", Presence::Required),
    field<&BatchVectorEntry::vector, number_list>("vector", Presence::Required),
    field<&BatchVectorEntry::metadata, opt_json>("metadata", Presence::Optional),
};
constexpr RecordSpec kBatchEntrySpec = nested_spec("BatchVectorEntry", kBatchEntryFields, UnknownKeys::Skip);

}  // namespace

ReadResult<VectorFilterCondition> read_vector_filter_condition(json::Value& v) {
  return read_record<VectorFilterCondition>(kConditionSpec, v);
}

ReadResult<VectorMetadataFilter> read_vector_metadata_filter(json::Value& v) {
  return read_record<VectorMetadataFilter>(kFilterSpec, v);
}

ReadResult<BatchVectorEntry> read_batch_vector_entry(json::Value& v) {
  return read_record<BatchVectorEntry>(kBatchEntrySpec, v);
}

// Gives access to the specs that are otherwise local to this namespace. The pointer array is
// static, so it outlives the call; a new nested record must be added to it to be included.
NestedRecords vector_nested_records() {
  static constexpr const RecordSpec* kRecords[] = {&kConditionSpec, &kFilterSpec, &kBatchEntrySpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
