/*
 * Turns a command kind and its JSON content into a typed command by looking up a reader function
 * in a table indexed by the kind. The table is built at compile time and is constant, so lookups
 * share no changing state and need no set-up call. Control runs from read_command_fields through
 * the slot of the kind into that command's reader, whose result, a command or a refusal text, goes
 * back to the caller. A new command needs a reader with the common signature, its header included
 * here and a line in the table.
 */
#include "executor/command/readers/reader_table.h"

#include <array>

#include "executor/command/readers/arrow_readers.h"
#include "executor/command/readers/branch_readers.h"
#include "executor/command/readers/event_readers.h"
#include "executor/command/readers/graph_analytics_readers.h"
#include "executor/command/readers/graph_bulk_readers.h"
#include "executor/command/readers/graph_readers.h"
#include "executor/command/readers/hub_readers.h"
#include "executor/command/readers/inference_readers.h"
#include "executor/command/readers/json_readers.h"
#include "executor/command/readers/kv_readers.h"
#include "executor/command/readers/space_readers.h"
#include "executor/command/readers/system_readers.h"
#include "executor/command/readers/vector_readers.h"

namespace velmor::executor {

namespace {

using readers::CommandReadResult;
using KindReader = CommandReadResult (*)(json::Value& content);

// The numeric value of a kind is its slot, so the enumerators have to stay within 0 to
// kCommandKindCount - 1. While the table is built, a kind beyond that range stops the compilation,
// because an out-of-bounds access is not allowed in a constant expression; the lookup at run time
// has no such check.
constexpr std::size_t idx(CommandKind kind) { return static_cast<std::size_t>(kind); }

// Every kind has its reader; an empty entry would be refused as not readable
// in this build.
constexpr std::array<KindReader, kCommandKindCount> kReaders = [] {
  using namespace readers;
  // The empty braces set every slot to nullptr, and the null test in read_command_fields relies on
  // that. If the line of a kind is left out, the code still compiles and the gap shows up as a
  // refusal when that command is read.
  std::array<KindReader, kCommandKindCount> t{};
  // Each line names its slot, so the order of the lines is free and need not follow the enum. All
  // readers have the same type, so the compiler cannot notice a kind paired with the wrong reader,
  // and a second line for the same kind would silently replace the first.
  t[idx(CommandKind::Ping)] = &read_ping_command;
  t[idx(CommandKind::Info)] = &read_info_command;
  t[idx(CommandKind::Health)] = &read_health_command;
  t[idx(CommandKind::Metrics)] = &read_metrics_command;
  t[idx(CommandKind::Storage)] = &read_storage_command;
  t[idx(CommandKind::Describe)] = &read_describe_command;
  t[idx(CommandKind::ConfigGet)] = &read_config_get_command;
  t[idx(CommandKind::IpcStatus)] = &read_ipc_status_command;
  t[idx(CommandKind::IpcStop)] = &read_ipc_stop_command;
  t[idx(CommandKind::RemoteGet)] = &read_remote_get_command;
  t[idx(CommandKind::HubClone)] = &read_hub_clone_command;
  t[idx(CommandKind::HubInfo)] = &read_hub_info_command;
  t[idx(CommandKind::HubListDatasets)] = &read_hub_list_datasets_command;
  t[idx(CommandKind::HubGetDataset)] = &read_hub_get_dataset_command;
  t[idx(CommandKind::HubListRefs)] = &read_hub_list_refs_command;
  t[idx(CommandKind::HubListYanked)] = &read_hub_list_yanked_command;
  // ConfigureGetKey and ConfigGet are separate kinds with separate readers; the names are close
  // enough to mix up.
  t[idx(CommandKind::ConfigureGetKey)] = &read_configure_get_key_command;
  t[idx(CommandKind::SpaceList)] = &read_space_list_command;
  t[idx(CommandKind::SpaceCreate)] = &read_space_create_command;
  t[idx(CommandKind::SpaceExists)] = &read_space_exists_command;
  t[idx(CommandKind::SpaceDelete)] = &read_space_delete_command;
  t[idx(CommandKind::BranchList)] = &read_branch_list_command;
  t[idx(CommandKind::BranchGet)] = &read_branch_get_command;
  t[idx(CommandKind::BranchDiff)] = &read_branch_diff_command;
  t[idx(CommandKind::BranchCreate)] = &read_branch_create_command;
  // Which sort of fork is wanted is settled by the kind before the content is looked at, so each
  // of the three has its own reader.
  t[idx(CommandKind::BranchForkCurrent)] = &read_branch_fork_current_command;
  t[idx(CommandKind::BranchForkAtVersion)] = &read_branch_fork_at_version_command;
  t[idx(CommandKind::BranchForkAtTimestamp)] = &read_branch_fork_at_timestamp_command;
  t[idx(CommandKind::BranchDelete)] = &read_branch_delete_command;
  t[idx(CommandKind::BranchMerge)] = &read_branch_merge_command;
  t[idx(CommandKind::BranchPreview)] = &read_branch_preview_command;
  // The kv readers are declared in one header but defined in three files: single-key commands in
  // kv_point_readers.cpp, lists of keys or entries in kv_batch_readers.cpp, and list, scan, count
  // and sample in kv_listing_readers.cpp.
  t[idx(CommandKind::KvPut)] = &read_kv_put_command;
  t[idx(CommandKind::KvGet)] = &read_kv_get_command;
  t[idx(CommandKind::KvDelete)] = &read_kv_delete_command;
  t[idx(CommandKind::KvList)] = &read_kv_list_command;
  t[idx(CommandKind::KvScan)] = &read_kv_scan_command;
  t[idx(CommandKind::KvBatchPut)] = &read_kv_batch_put_command;
  t[idx(CommandKind::KvBatchGet)] = &read_kv_batch_get_command;
  t[idx(CommandKind::KvBatchDelete)] = &read_kv_batch_delete_command;
  t[idx(CommandKind::KvBatchExists)] = &read_kv_batch_exists_command;
  t[idx(CommandKind::KvExists)] = &read_kv_exists_command;
  t[idx(CommandKind::KvHistory)] = &read_kv_history_command;
  t[idx(CommandKind::KvCount)] = &read_kv_count_command;
  t[idx(CommandKind::KvSample)] = &read_kv_sample_command;
  // Many of these mirror a kv command by name, but keys are texts here and byte strings there.
  // Pointing JsonGet at the kv reader would compile, yet it would build a KvGet command and know
  // nothing of the path.
  t[idx(CommandKind::JsonSet)] = &read_json_set_command;
  t[idx(CommandKind::JsonGet)] = &read_json_get_command;
  t[idx(CommandKind::JsonDelete)] = &read_json_delete_command;
  t[idx(CommandKind::JsonHistory)] = &read_json_history_command;
  t[idx(CommandKind::JsonExists)] = &read_json_exists_command;
  t[idx(CommandKind::JsonBatchExists)] = &read_json_batch_exists_command;
  t[idx(CommandKind::JsonBatchSet)] = &read_json_batch_set_command;
  t[idx(CommandKind::JsonBatchGet)] = &read_json_batch_get_command;
  t[idx(CommandKind::JsonBatchDelete)] = &read_json_batch_delete_command;
  t[idx(CommandKind::JsonList)] = &read_json_list_command;
  t[idx(CommandKind::JsonScan)] = &read_json_scan_command;
  t[idx(CommandKind::JsonCount)] = &read_json_count_command;
  t[idx(CommandKind::JsonSample)] = &read_json_sample_command;
  t[idx(CommandKind::JsonCreateIndex)] = &read_json_create_index_command;
  t[idx(CommandKind::JsonDropIndex)] = &read_json_drop_index_command;
  t[idx(CommandKind::JsonListIndexes)] = &read_json_list_indexes_command;
  t[idx(CommandKind::EventBatchAppend)] = &read_event_batch_append_command;
  t[idx(CommandKind::EventAppend)] = &read_event_append_command;
  t[idx(CommandKind::EventGet)] = &read_event_get_command;
  t[idx(CommandKind::EventExists)] = &read_event_exists_command;
  t[idx(CommandKind::EventCount)] = &read_event_count_command;
  t[idx(CommandKind::EventRange)] = &read_event_range_command;
  t[idx(CommandKind::EventRangeByTime)] = &read_event_range_by_time_command;
  t[idx(CommandKind::EventListTypes)] = &read_event_list_types_command;
  t[idx(CommandKind::EventList)] = &read_event_list_command;
  t[idx(CommandKind::EventVerifyChain)] = &read_event_verify_chain_command;
  t[idx(CommandKind::GraphCreate)] = &read_graph_create_command;
  t[idx(CommandKind::GraphDelete)] = &read_graph_delete_command;
  t[idx(CommandKind::GraphList)] = &read_graph_list_command;
  t[idx(CommandKind::GraphGetMeta)] = &read_graph_get_meta_command;
  t[idx(CommandKind::GraphAddNode)] = &read_graph_add_node_command;
  t[idx(CommandKind::GraphGetNode)] = &read_graph_get_node_command;
  t[idx(CommandKind::GraphRemoveNode)] = &read_graph_remove_node_command;
  t[idx(CommandKind::GraphListNodes)] = &read_graph_list_nodes_command;
  t[idx(CommandKind::GraphSample)] = &read_graph_sample_command;
  t[idx(CommandKind::GraphAddEdge)] = &read_graph_add_edge_command;
  t[idx(CommandKind::GraphGetEdge)] = &read_graph_get_edge_command;
  t[idx(CommandKind::GraphRemoveEdge)] = &read_graph_remove_edge_command;
  t[idx(CommandKind::GraphNeighbors)] = &read_graph_neighbors_command;
  t[idx(CommandKind::GraphBindingsForEntity)] = &read_graph_bindings_for_entity_command;
  t[idx(CommandKind::GraphBatchWrite)] = &read_graph_batch_write_command;
  t[idx(CommandKind::GraphDefineObjectType)] = &read_graph_define_object_type_command;
  t[idx(CommandKind::GraphDefineLinkType)] = &read_graph_define_link_type_command;
  t[idx(CommandKind::GraphDeleteObjectType)] = &read_graph_delete_object_type_command;
  t[idx(CommandKind::GraphDeleteLinkType)] = &read_graph_delete_link_type_command;
  t[idx(CommandKind::GraphFreezeOntology)] = &read_graph_freeze_ontology_command;
  t[idx(CommandKind::GraphGetOntology)] = &read_graph_get_ontology_command;
  t[idx(CommandKind::GraphOntologySummary)] = &read_graph_ontology_summary_command;
  t[idx(CommandKind::GraphNodesByType)] = &read_graph_nodes_by_type_command;
  t[idx(CommandKind::GraphWcc)] = &read_graph_wcc_command;
  t[idx(CommandKind::GraphLcc)] = &read_graph_lcc_command;
  t[idx(CommandKind::GraphSssp)] = &read_graph_sssp_command;
  t[idx(CommandKind::GraphPagerank)] = &read_graph_pagerank_command;
  t[idx(CommandKind::GraphCdlp)] = &read_graph_cdlp_command;
  t[idx(CommandKind::GraphBfs)] = &read_graph_bfs_command;
  t[idx(CommandKind::GraphBulkInsert)] = &read_graph_bulk_insert_command;
  t[idx(CommandKind::GraphApplyDeletePolicy)] = &read_graph_apply_delete_policy_command;
  t[idx(CommandKind::ArrowImport)] = &read_arrow_import_command;
  t[idx(CommandKind::ArrowExport)] = &read_arrow_export_command;
  // The list, local, cache status and status commands take no fields, yet they cannot share a
  // reader: the reader alone decides which command record comes out.
  t[idx(CommandKind::InferenceModelsList)] = &read_inference_models_list_command;
  t[idx(CommandKind::InferenceModelsLocal)] = &read_inference_models_local_command;
  t[idx(CommandKind::InferenceModelsPull)] = &read_inference_models_pull_command;
  t[idx(CommandKind::InferenceModelCapability)] = &read_inference_model_capability_command;
  t[idx(CommandKind::InferenceGenerate)] = &read_inference_generate_command;
  t[idx(CommandKind::InferenceTokenize)] = &read_inference_tokenize_command;
  t[idx(CommandKind::InferenceDetokenize)] = &read_inference_detokenize_command;
  t[idx(CommandKind::InferenceEmbed)] = &read_inference_embed_command;
  t[idx(CommandKind::InferenceRank)] = &read_inference_rank_command;
  t[idx(CommandKind::InferenceUnload)] = &read_inference_unload_command;
  t[idx(CommandKind::InferenceCacheStatus)] = &read_inference_cache_status_command;
  t[idx(CommandKind::InferenceStatus)] = &read_inference_status_command;
  t[idx(CommandKind::VectorCreateCollection)] = &read_vector_create_collection_command;
  t[idx(CommandKind::VectorDeleteCollection)] = &read_vector_delete_collection_command;
  t[idx(CommandKind::VectorListCollections)] = &read_vector_list_collections_command;
  t[idx(CommandKind::VectorCollectionStats)] = &read_vector_collection_stats_command;
  t[idx(CommandKind::VectorSetEmbeddingModel)] = &read_vector_set_embedding_model_command;
  t[idx(CommandKind::VectorCount)] = &read_vector_count_command;
  t[idx(CommandKind::VectorSample)] = &read_vector_sample_command;
  t[idx(CommandKind::VectorUpsert)] = &read_vector_upsert_command;
  t[idx(CommandKind::VectorGet)] = &read_vector_get_command;
  t[idx(CommandKind::VectorHistory)] = &read_vector_history_command;
  t[idx(CommandKind::VectorExists)] = &read_vector_exists_command;
  t[idx(CommandKind::VectorBatchExists)] = &read_vector_batch_exists_command;
  t[idx(CommandKind::VectorListKeys)] = &read_vector_list_keys_command;
  t[idx(CommandKind::VectorScan)] = &read_vector_scan_command;
  t[idx(CommandKind::VectorUpdateMetadata)] = &read_vector_update_metadata_command;
  t[idx(CommandKind::VectorUpdateEmbedding)] = &read_vector_update_embedding_command;
  // Three kinds with three readers for deleting vectors. Crossing two of these lines would build a
  // different deletion from the one asked for, with no type error to show it.
  t[idx(CommandKind::VectorDelete)] = &read_vector_delete_command;
  t[idx(CommandKind::VectorDeleteByFilter)] = &read_vector_delete_by_filter_command;
  t[idx(CommandKind::VectorDeleteAll)] = &read_vector_delete_all_command;
  t[idx(CommandKind::VectorQuery)] = &read_vector_query_command;
  t[idx(CommandKind::VectorIndexQuery)] = &read_vector_index_query_command;
  t[idx(CommandKind::VectorBatchUpsert)] = &read_vector_batch_upsert_command;
  t[idx(CommandKind::VectorBatchGet)] = &read_vector_batch_get_command;
  t[idx(CommandKind::VectorBatchDelete)] = &read_vector_batch_delete_command;
  // The lambda is called on the spot, and its result becomes the constexpr table, so the table is
  // ready before any code runs, whatever the order in which other files set up their globals.
  return t;
}();

}  // namespace

// The kind must be a real enumerator below kCommandKindCount, since the array access is not
// range-checked. The content is taken as an rvalue because the readers get it by non-const
// reference and may change it; a caller should not count on its contents afterwards. Failure comes
// back as the text in the unexpected branch of the result.
std::expected<Command, std::string> read_command_fields(CommandKind kind, json::Value&& content) {
  const KindReader reader = kReaders[idx(kind)];
  // The test must come before the call, as calling a null function pointer is undefined behaviour.
  // The message names the command by its tag, not by its number.
  if (reader == nullptr) {
    return std::unexpected("command `" + std::string(command_tag(kind)) + "` is not readable in this build");
  }
  // A named rvalue reference is an lvalue, so content binds to the reader's json::Value& parameter
  // and the tree is neither copied nor moved at this point. The reader's refusal text is passed on
  // without the command's name being added.
  return reader(content);
}

}  // namespace velmor::executor
