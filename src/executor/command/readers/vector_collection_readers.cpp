// Readers of the vector commands that act on a collection as a whole.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/vector_field_defs.h"
#include "executor/command/readers/vector_readers.h"

namespace velmor::executor::readers {

namespace {

using CreateCollection = cmd::VectorCreateCollection;
// dimension and metric are Required, while embedding_model is Optional and goes through an opt_
// reader. metric is read against the words of VectorMetric: cosine, euclidean or dot_product. This
// table sets no range for dimension.
constexpr FieldDef kCreateCollectionFields[] = {
    branch_field<CreateCollection>(),
    space_field<CreateCollection>(),
    collection_field<CreateCollection>(),
    field<&CreateCollection::dimension, &read_u64>("dimension", Presence::Required),
    field<&CreateCollection::metric, &read_enum<VectorMetric>>("metric", Presence::Required),
    field<&CreateCollection::embedding_model, opt_text>("embedding_model", Presence::Optional),
};

using DeleteCollection = cmd::VectorDeleteCollection;
// force pairs Defaulted with the plain read_bool, not an opt_ reader. The member is therefore a
// simple flag that does not record whether the key was given.
constexpr FieldDef kDeleteCollectionFields[] = {
    branch_field<DeleteCollection>(),
    space_field<DeleteCollection>(),
    collection_field<DeleteCollection>(),
    field<&DeleteCollection::force, &read_bool>("force", Presence::Defaulted),
};

using ListCollections = cmd::VectorListCollections;
// Has no collection_field because the command addresses a whole space, so kBranchSpaceCollection
// does not fit here.
constexpr FieldDef kListCollectionsFields[] = {branch_field<ListCollections>(), space_field<ListCollections>()};

using SetModel = cmd::VectorSetEmbeddingModel;
// The key here is "model", while the create command calls its own field "embedding_model". The two
// are not interchangeable on the wire.
constexpr FieldDef kSetModelFields[] = {
    branch_field<SetModel>(),
    space_field<SetModel>(),
    collection_field<SetModel>(),
    field<&SetModel::model, &read_text>("model", Presence::Required),
};

}  // namespace

// The first argument has to match a declaration in vector_readers.h: vector_delete_all goes with
// read_vector_delete_all_command. Commands with no fields of their own use the shared table,
// instantiated for their own record because its entries are built on that record's member
// pointers.
VELMOR_COMMAND_READER(vector_create_collection, VectorCreateCollection, kCreateCollectionFields)
VELMOR_COMMAND_READER(vector_delete_collection, VectorDeleteCollection, kDeleteCollectionFields)
VELMOR_COMMAND_READER(vector_list_collections, VectorListCollections, kListCollectionsFields)
VELMOR_COMMAND_READER(vector_collection_stats, VectorCollectionStats,
                      kBranchSpaceCollection<cmd::VectorCollectionStats>)
VELMOR_COMMAND_READER(vector_set_embedding_model, VectorSetEmbeddingModel, kSetModelFields)
VELMOR_COMMAND_READER(vector_delete_all, VectorDeleteAll, kBranchSpaceCollection<cmd::VectorDeleteAll>)

}  // namespace velmor::executor::readers
