/*
 * Turns the JSON content of the dataset hub commands into command records. Each command has a
 * constant field table that gives the keys, their readers and whether they may be absent, and the
 * macro lines at the end bind table, record and reader name. The order within a table is also the
 * order of the array form, so new entries belong at the end.
 */
#include "executor/command/readers/hub_readers.h"

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/records/hub_commands.h"

namespace velmor::executor::readers {

namespace {

// Shared by all six tables, but its place differs: it comes first for the dataset listing and last
// where other fields lead.
template <class R>
constexpr FieldDef hub_url_field() {
  return field<&R::hub_url, opt_text>("hub_url", Presence::Optional);
}

// A two-element array is read as dataset and branch: the destination is then
// missing, whatever the second element held.
constexpr FieldDef kHubCloneFields[] = {
    field<&cmd::HubClone::dataset, &read_text>("dataset", Presence::Required),
    field<&cmd::HubClone::branch, opt_text>("branch", Presence::Optional),
    field<&cmd::HubClone::dest, &read_text>("dest", Presence::Required),
    hub_url_field<cmd::HubClone>(),
};

// With its single field optional, an empty object is enough.
constexpr FieldDef kHubInfoFields[] = {hub_url_field<cmd::HubInfo>()};

using Datasets = cmd::HubListDatasets;
// The three filter lists are empty when left out; null is refused.
constexpr FieldDef kHubListDatasetsFields[] = {
    hub_url_field<Datasets>(),
    field<&Datasets::tasks, text_list>("tasks", Presence::Defaulted),
    field<&Datasets::tags, text_list>("tags", Presence::Defaulted),
    field<&Datasets::primitives, text_list>("primitives", Presence::Defaulted),
    field<&Datasets::license, opt_text>("license", Presence::Optional),
    field<&Datasets::size_min_bytes, opt_u64>("size_min_bytes", Presence::Optional),
    field<&Datasets::size_max_bytes, opt_u64>("size_max_bytes", Presence::Optional),
    field<&Datasets::sort, &read_optional<&read_enum<HubDatasetSort>>>("sort", Presence::Optional),
    field<&Datasets::limit, opt_u32>("limit", Presence::Optional),
    field<&Datasets::offset, opt_u32>("offset", Presence::Optional),
};

// The name is required and comes first, so a one-element array holding just the name is
// sufficient.
constexpr FieldDef kHubGetDatasetFields[] = {
    field<&cmd::HubGetDataset::name, &read_text>("name", Presence::Required),
    hub_url_field<cmd::HubGetDataset>(),
};

constexpr FieldDef kHubListRefsFields[] = {
    field<&cmd::HubListRefs::dataset, &read_text>("dataset", Presence::Required),
    hub_url_field<cmd::HubListRefs>(),
};

// Both fields are optional; in array form the first element is since, not the hub address.
constexpr FieldDef kHubListYankedFields[] = {
    field<&cmd::HubListYanked::since, opt_text>("since", Presence::Optional),
    hub_url_field<cmd::HubListYanked>(),
};

}  // namespace

// The second argument must be the record whose members the table points to.
VELMOR_COMMAND_READER(hub_clone, HubClone, kHubCloneFields)
VELMOR_COMMAND_READER(hub_info, HubInfo, kHubInfoFields)
VELMOR_COMMAND_READER(hub_list_datasets, HubListDatasets, kHubListDatasetsFields)
VELMOR_COMMAND_READER(hub_get_dataset, HubGetDataset, kHubGetDatasetFields)
VELMOR_COMMAND_READER(hub_list_refs, HubListRefs, kHubListRefsFields)
VELMOR_COMMAND_READER(hub_list_yanked, HubListYanked, kHubListYankedFields)

}  // namespace velmor::executor::readers
