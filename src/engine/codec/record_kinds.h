#pragma once
// The record kinds whose values are stored in the record envelope, with the
// words their messages open with. The subject is the last segment of their
// error codes ("data_loss.engine.json_document" when a stored JSON document
// does not read back). Records with more than one reader phrase ("stored JSON
// index definition", "stored JSON index") use these words for the envelope
// and body errors and their own phrases for their post-decode checks.

#include "engine/codec/record_envelope.h"

namespace velmor::engine {

inline constexpr RecordKind kJsonDocumentRecord{"json_document", "JSON document cannot be encoded",
                                                "stored JSON document"};
inline constexpr RecordKind kJsonIndexDefinitionRecord{"json_index", "JSON index definition cannot be encoded",
                                                       "stored JSON index definition"};
inline constexpr RecordKind kEventRecord{"event_record", "event record cannot be encoded", "stored event record"};
inline constexpr RecordKind kVectorRecord{"vector_record", "vector record cannot be encoded", "stored vector record"};
inline constexpr RecordKind kVectorCollectionConfigRecord{"vector_collection",
                                                          "vector collection config cannot be encoded",
                                                          "stored vector collection config"};
inline constexpr RecordKind kVectorIndexManifestRecord{"vector_index_manifest",
                                                       "vector index manifest cannot be encoded",
                                                       "stored vector index manifest"};
// The graph writers have no error result: their failures are defects
// (RecordWriter::finish_or_panic).
inline constexpr RecordKind kGraphOntologyRecord{"graph_ontology_record", "graph ontology cannot be encoded",
                                                 "stored graph ontology"};
inline constexpr RecordKind kGraphNodeRecord{"graph_node_record", "graph node record cannot be encoded",
                                             "stored graph node record"};
inline constexpr RecordKind kGraphEdgeRecord{"graph_edge_record", "graph edge record cannot be encoded",
                                             "stored graph edge record"};
inline constexpr RecordKind kGraphBindingRecord{"graph_binding_record", "graph binding record cannot be encoded",
                                                "stored graph binding record"};
inline constexpr RecordKind kGraphMetadataRecord{"graph_metadata", "graph metadata cannot be encoded",
                                                 "stored graph metadata"};
inline constexpr RecordKind kGraphTypeIndexRecord{"graph_type_index_record", "graph type index record cannot be encoded",
                                                  "stored graph type index record"};

}  // namespace velmor::engine
