// Readers of the vector commands that write, remove or read records of one
// collection by key.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/vector_field_defs.h"
#include "executor/command/readers/vector_readers.h"

namespace velmor::executor::readers {

namespace {

using Upsert = cmd::VectorUpsert;
// As in the query command, the embedding may come as numbers or as text, so neither is Required
// and the table sets no rule between them. metadata goes through opt_json, which keeps left-out
// metadata apart from metadata that was given.
constexpr FieldDef kUpsertFields[] = {
    branch_field<Upsert>(),
    space_field<Upsert>(),
    collection_field<Upsert>(),
    vector_key_field<Upsert>(),
    field<&Upsert::vector, number_list>("vector", Presence::Defaulted),
    field<&Upsert::text, opt_text>("text", Presence::Optional),
    field<&Upsert::metadata, opt_json>("metadata", Presence::Optional),
};

using UpdateMetadata = cmd::VectorUpdateMetadata;
// patch is Required, since the command has nothing to do without it. It is read as general JSON,
// and the table does not ask for a particular shape such as an object.
constexpr FieldDef kUpdateMetadataFields[] = {
    branch_field<UpdateMetadata>(),
    space_field<UpdateMetadata>(),
    collection_field<UpdateMetadata>(),
    vector_key_field<UpdateMetadata>(),
    field<&UpdateMetadata::patch, &read_json_value>("patch", Presence::Required),
};

using UpdateEmbedding = cmd::VectorUpdateEmbedding;
// Offers the same vector and text pair as the upsert but no metadata entry; metadata is changed
// through vector_update_metadata.
constexpr FieldDef kUpdateEmbeddingFields[] = {
    branch_field<UpdateEmbedding>(),
    space_field<UpdateEmbedding>(),
    collection_field<UpdateEmbedding>(),
    vector_key_field<UpdateEmbedding>(),
    field<&UpdateEmbedding::vector, number_list>("vector", Presence::Defaulted),
    field<&UpdateEmbedding::text, opt_text>("text", Presence::Optional),
};

using BatchUpsert = cmd::VectorBatchUpsert;
// Branch, space and collection are given once for the whole batch. The shape of one entry belongs
// to read_batch_vector_entry, so a new per-entry field goes there and not into this table.
constexpr FieldDef kBatchUpsertFields[] = {
    branch_field<BatchUpsert>(),
    space_field<BatchUpsert>(),
    collection_field<BatchUpsert>(),
    field<&BatchUpsert::entries, &read_list<&read_batch_vector_entry>>("entries", Presence::Required),
};

using Get = cmd::VectorGet;
// The one table of this file with as_of and as_of_time. The history, exists and batch reads use
// the shared tables, which have neither.
constexpr FieldDef kGetFields[] = {
    branch_field<Get>(), space_field<Get>(), collection_field<Get>(),
    vector_key_field<Get>(), as_of_field<Get>(), as_of_time_field<Get>(),
};

}  // namespace

// A field added to a shared table reaches all its users: kBranchSpaceCollectionKey serves delete,
// history and exists here, and each of their records would need the new member. A field meant for
// one command needs a table of its own, as vector_get has.
VELMOR_COMMAND_READER(vector_upsert, VectorUpsert, kUpsertFields)
VELMOR_COMMAND_READER(vector_update_metadata, VectorUpdateMetadata, kUpdateMetadataFields)
VELMOR_COMMAND_READER(vector_update_embedding, VectorUpdateEmbedding, kUpdateEmbeddingFields)
VELMOR_COMMAND_READER(vector_delete, VectorDelete, kBranchSpaceCollectionKey<cmd::VectorDelete>)
VELMOR_COMMAND_READER(vector_batch_upsert, VectorBatchUpsert, kBatchUpsertFields)
VELMOR_COMMAND_READER(vector_batch_delete, VectorBatchDelete, kBranchSpaceCollectionKeys<cmd::VectorBatchDelete>)

VELMOR_COMMAND_READER(vector_get, VectorGet, kGetFields)
VELMOR_COMMAND_READER(vector_history, VectorHistory, kBranchSpaceCollectionKey<cmd::VectorHistory>)
VELMOR_COMMAND_READER(vector_exists, VectorExists, kBranchSpaceCollectionKey<cmd::VectorExists>)
VELMOR_COMMAND_READER(vector_batch_exists, VectorBatchExists, kBranchSpaceCollectionKeys<cmd::VectorBatchExists>)
VELMOR_COMMAND_READER(vector_batch_get, VectorBatchGet, kBranchSpaceCollectionKeys<cmd::VectorBatchGet>)

}  // namespace velmor::executor::readers
