#pragma once
// The few facts branch diff and merge need from stored primitive records,
// read without the full record checks of the primitives' own readers:
//  - the value of a stored JSON document as compact JSON text (what merges
//    report for a document, instead of the stored record bytes);
//  - the content of a stored vector record that a merge preview compares
//    (vector_record_merge_content, from the vector record codec);
//  - whether a stored graph's metadata says its deletion has begun.
// Each reads the record envelope (format byte 1, then one JSON object) by the
// stored-record reading rules; failures are data_loss errors of the record.

#include <expected>

#include "engine/codec/vector_records.h"
#include "engine/error/engine_error.h"
#include "engine/data/capability_rows.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// The stored JSON document codec's value-only reading, as bytes:
// "data_loss.engine.json_document" on an unknown version or a body that does
// not read; the id, version and time members are not checked.
std::expected<storage::Bytes, EngineError> json_document_value_text(storage::BytesView stored);

// Whether two stored rows of a capability hold what a user would call the
// same value. JSON documents compare their values (the stored records also
// carry the write time, which differs between two equal writes); every other
// capability compares the bytes.
std::expected<bool, EngineError> same_written_value(BranchCapability capability, storage::BytesView a,
                                                    storage::BytesView b);

// {"embedding":[...],"metadata":...}: each embedding element widened from its
// 32-bit value (non-finite elements written null), the metadata or null.
// "data_loss.engine.vector_record" on an unknown version or a body that does
// not read.
// The `deleting` flag of a stored graph metadata value (absent reads false);
// "data_loss.engine.graph_metadata" when the value does not read.
std::expected<bool, EngineError> graph_metadata_deleting(storage::BytesView stored);

}  // namespace velmor::engine
