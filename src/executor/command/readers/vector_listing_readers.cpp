// Readers of the vector commands that look at a collection's entries without
// a query, and of the query and filtered-delete commands.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/vector_field_defs.h"
#include "executor/command/readers/vector_readers.h"

namespace velmor::executor::readers {

namespace {

using Count = cmd::VectorCount;
// Takes both as_of and as_of_time as separate entries; the table itself sets no rule between them.
constexpr FieldDef kCountFields[] = {
    branch_field<Count>(), space_field<Count>(), collection_field<Count>(),
    as_of_field<Count>(),  as_of_time_field<Count>(),
};

using SampleVectors = cmd::VectorSample;
// count goes through opt_u64, so a command without it stays distinct from one that asks for 0.
// There is no as_of pair here, unlike in the count and key-list tables.
constexpr FieldDef kSampleVectorFields[] = {
    branch_field<SampleVectors>(),
    space_field<SampleVectors>(),
    collection_field<SampleVectors>(),
    field<&SampleVectors::count, opt_u64>("count", Presence::Optional),
};

using ListKeys = cmd::VectorListKeys;
// prefix, cursor and limit are independent optional entries. The page position is called "cursor"
// here but "start" in the scan table, and a rename in either one changes what clients must send.
constexpr FieldDef kListKeysFields[] = {
    branch_field<ListKeys>(),
    space_field<ListKeys>(),
    collection_field<ListKeys>(),
    field<&ListKeys::prefix, opt_text>("prefix", Presence::Optional),
    field<&ListKeys::cursor, opt_text>("cursor", Presence::Optional),
    field<&ListKeys::limit, opt_u64>("limit", Presence::Optional),
    as_of_field<ListKeys>(),
    as_of_time_field<ListKeys>(),
};

using Scan = cmd::VectorScan;
constexpr FieldDef kScanFields[] = {
    branch_field<Scan>(),
    space_field<Scan>(),
    collection_field<Scan>(),
    field<&Scan::start, opt_text>("start", Presence::Optional),
    field<&Scan::limit, opt_u64>("limit", Presence::Optional),
};

// Wraps the same filter reader that the filtered delete uses directly, so a change to the accepted
// filter shape reaches the queries and the delete together.
inline constexpr auto optional_filter = &read_optional<&read_vector_metadata_filter>;

using Query = cmd::VectorQuery;
// query is Defaulted and text Optional because a command may bring a text in place of the numbers.
// The table does not tie the two together; k is Required in either case.
constexpr FieldDef kQueryFields[] = {
    branch_field<Query>(),
    space_field<Query>(),
    collection_field<Query>(),
    field<&Query::query, number_list>("query", Presence::Defaulted),
    field<&Query::text, opt_text>("text", Presence::Optional),
    field<&Query::k, &read_u64>("k", Presence::Required),
    field<&Query::filter, optional_filter>("filter", Presence::Optional),
    as_of_field<Query>(),
    as_of_time_field<Query>(),
};

using IndexQuery = cmd::VectorIndexQuery;
// Has no text entry, so the numbers are the one source of the query and are Required here, unlike
// in the table above.
constexpr FieldDef kIndexQueryFields[] = {
    branch_field<IndexQuery>(),
    space_field<IndexQuery>(),
    collection_field<IndexQuery>(),
    field<&IndexQuery::query, number_list>("query", Presence::Required),
    field<&IndexQuery::k, &read_u64>("k", Presence::Required),
    field<&IndexQuery::filter, optional_filter>("filter", Presence::Optional),
    as_of_field<IndexQuery>(),
    as_of_time_field<IndexQuery>(),
};

using DeleteByFilter = cmd::VectorDeleteByFilter;
// Uses the bare filter reader with Required, not optional_filter: a command that leaves out the
// filter is refused and does not turn into a delete of everything. Emptying a collection has its
// own command, vector_delete_all.
constexpr FieldDef kDeleteByFilterFields[] = {
    branch_field<DeleteByFilter>(),
    space_field<DeleteByFilter>(),
    collection_field<DeleteByFilter>(),
    field<&DeleteByFilter::filter, &read_vector_metadata_filter>("filter", Presence::Required),
};

}  // namespace

// Each table is built on the member pointers of one record, so the record and table arguments must
// change together. kScanFields cannot serve VectorListKeys, for instance, although both have a
// limit.
VELMOR_COMMAND_READER(vector_count, VectorCount, kCountFields)
VELMOR_COMMAND_READER(vector_sample, VectorSample, kSampleVectorFields)
VELMOR_COMMAND_READER(vector_list_keys, VectorListKeys, kListKeysFields)
VELMOR_COMMAND_READER(vector_scan, VectorScan, kScanFields)
VELMOR_COMMAND_READER(vector_query, VectorQuery, kQueryFields)
VELMOR_COMMAND_READER(vector_index_query, VectorIndexQuery, kIndexQueryFields)
VELMOR_COMMAND_READER(vector_delete_by_filter, VectorDeleteByFilter, kDeleteByFilterFields)

}  // namespace velmor::executor::readers
