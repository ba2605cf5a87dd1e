"""The command reference (docs/commands.md and `velmor agents guide`).

Each command's fields, their types, presence and defaults come from the
engine's own readers (`_velmordb.command_reference()`); this module adds
what the readers cannot know: the output kind each command answers with
and one worked example."""

from __future__ import annotations

import json
from typing import Any

import re

from ._database import command_reference, record_reference

# The output kind ("type" of the answer's envelope) of every command.
OUTPUT_KINDS: dict[str, str] = {
    "ping": "pong", "info": "database_info", "health": "health", "metrics": "metrics", "storage": "storage",
    "describe": "described", "config_get": "config", "ipc_status": "ipc_status", "ipc_stop": "ipc_stop",
    "remote_get": "remote_origin_result", "hub_clone": "hub_clone_result", "hub_info": "hub_info",
    "hub_list_datasets": "hub_datasets", "hub_get_dataset": "hub_dataset", "hub_list_refs": "hub_refs",
    "hub_list_yanked": "hub_yanked", "configure_get_key": "config_value", "space_list": "space_list",
    "space_create": "space_create_result", "space_exists": "bool", "space_delete": "space_delete_result",
    "branch_list": "branches", "branch_get": "branch", "branch_diff": "branch_comparison",
    "branch_create": "branch", "branch_fork_current": "branch", "branch_fork_at_version": "branch",
    "branch_fork_at_timestamp": "branch", "branch_delete": "branch_delete_result",
    "branch_merge": "branch_merge", "branch_preview": "branch_preview", "kv_put": "write_result",
    "kv_get": "kv_versioned_value", "kv_delete": "delete_result", "kv_list": "keys_page",
    "kv_scan": "kv_scan_result", "kv_batch_put": "batch_results", "kv_batch_get": "batch_get_results",
    "kv_batch_delete": "batch_results", "kv_batch_exists": "batch_exists_results", "kv_exists": "bool",
    "kv_history": "version_history", "kv_count": "uint", "kv_sample": "sample_result",
    "json_set": "json_write_result", "json_get": "json_versioned_value", "json_delete": "json_delete_result",
    "json_history": "json_version_history", "json_exists": "bool", "json_batch_exists": "json_batch_exists_results",
    "json_batch_set": "json_batch_results", "json_batch_get": "json_batch_get_results",
    "json_batch_delete": "json_batch_results", "json_list": "json_list_result", "json_scan": "json_scan_result",
    "json_count": "uint", "json_sample": "json_sample_result", "json_create_index": "json_index_definition",
    "json_drop_index": "bool", "json_list_indexes": "json_index_list",
    "vector_create_collection": "vector_collection_list", "vector_delete_collection": "bool",
    "vector_list_collections": "vector_collection_list", "vector_collection_stats": "vector_collection_list",
    "vector_set_embedding_model": "vector_collection_list", "vector_count": "uint",
    "vector_sample": "vector_sample_result", "vector_upsert": "vector_write_result", "vector_get": "vector_data",
    "vector_history": "vector_version_history", "vector_exists": "bool",
    "vector_batch_exists": "vector_batch_exists_results", "vector_list_keys": "vector_key_page",
    "vector_scan": "vector_scan_result", "vector_update_metadata": "vector_metadata_update_result",
    "vector_update_embedding": "vector_embedding_update_result", "vector_delete": "vector_delete_result",
    "vector_delete_by_filter": "vector_bulk_delete_result", "vector_delete_all": "vector_bulk_delete_result",
    "vector_query": "vector_matches", "vector_index_query": "vector_index_query",
    "vector_batch_upsert": "vector_batch_upsert_results", "vector_batch_get": "vector_batch_get_results",
    "vector_batch_delete": "vector_batch_delete_results", "event_batch_append": "event_batch_append_results",
    "event_append": "event_append_result", "event_get": "event_record", "event_exists": "bool",
    "event_count": "event_count", "event_range": "event_range_result", "event_range_by_time": "event_range_result",
    "event_list_types": "event_type_list", "event_list": "event_records",
    "event_verify_chain": "event_chain_verification", "graph_create": "graph_create_result",
    "graph_delete": "graph_delete_result", "graph_list": "graph_name_page", "graph_get_meta": "graph_info_result",
    "graph_add_node": "graph_node_write_result", "graph_get_node": "graph_node_result",
    "graph_remove_node": "graph_delete_result", "graph_list_nodes": "graph_node_page",
    "graph_sample": "graph_sample_result", "graph_add_edge": "graph_edge_write_result",
    "graph_get_edge": "graph_edge_result", "graph_remove_edge": "graph_delete_result",
    "graph_neighbors": "graph_neighbor_page", "graph_bindings_for_entity": "graph_binding_page",
    "graph_batch_write": "graph_batch_write_result", "graph_define_object_type": "graph_ontology_write_result",
    "graph_define_link_type": "graph_ontology_write_result", "graph_delete_object_type": "graph_ontology_delete_result",
    "graph_delete_link_type": "graph_ontology_delete_result", "graph_freeze_ontology": "graph_ontology_freeze_result",
    "graph_get_ontology": "graph_ontology_result", "graph_ontology_summary": "graph_ontology_summary_result",
    "graph_nodes_by_type": "graph_node_page", "graph_wcc": "graph_wcc_result", "graph_lcc": "graph_lcc_result",
    "graph_sssp": "graph_sssp_result", "graph_pagerank": "graph_pagerank_result", "graph_cdlp": "graph_cdlp_result",
    "graph_bfs": "graph_bfs_result", "graph_bulk_insert": "graph_bulk_insert_result",
    "graph_apply_delete_policy": "graph_delete_policy_result", "arrow_import": "arrow_import_result",
    "arrow_export": "arrow_export_result", "inference_models_list": "inference_models",
    "inference_models_local": "inference_models", "inference_models_pull": "inference_model_pulled",
    "inference_model_capability": "inference_capability", "inference_generate": "inference_generation",
    "inference_tokenize": "inference_token_ids", "inference_detokenize": "inference_text",
    "inference_embed": "inference_embeddings", "inference_rank": "inference_ranking",
    "inference_unload": "inference_unload_result", "inference_cache_status": "inference_cache_status",
    "inference_status": "inference_status",
}

_KEY = "a2V5"  # base64 of b"key"
_VALUE = "dmFsdWU="  # base64 of b"value"
_TARGET = {"primitive": "kv", "space": "default", "key": "key"}

# One worked example per command, runnable against the database that
# `example_database` prepares (commands that reach a hub, a provider or a
# file need those too).
EXAMPLES: dict[str, dict[str, Any]] = {
    "ping": {}, "info": {}, "health": {}, "metrics": {}, "storage": {"audit": False}, "describe": {},
    "config_get": {}, "ipc_status": {}, "ipc_stop": {}, "remote_get": {},
    "hub_clone": {"dataset": "weather", "dest": "weather-db"}, "hub_info": {},
    "hub_list_datasets": {"tags": ["climate"], "sort": "downloads", "limit": 10},
    "hub_get_dataset": {"name": "weather"}, "hub_list_refs": {"dataset": "weather"},
    "hub_list_yanked": {"since": "2026-01-01T00:00:00Z"}, "configure_get_key": {"key": "hub.url"},
    "space_list": {}, "space_create": {"space": "tenant_a"}, "space_exists": {"space": "tenant_a"},
    "space_delete": {"space": "tenant_a", "force": True},
    "branch_list": {}, "branch_get": {"branch": "feature"},
    "branch_diff": {"branch_a": "default", "branch_b": "feature"}, "branch_create": {"branch": "scratch"},
    "branch_fork_current": {"source": "default", "branch": "experiment"},
    "branch_fork_at_version": {"source": "default", "branch": "at_v3", "version": 3},
    "branch_fork_at_timestamp": {"source": "default", "branch": "at_t3", "timestamp": 3},
    "branch_delete": {"branch": "feature"}, "branch_merge": {"source": "feature", "target": "default"},
    "branch_preview": {"source": "feature", "target": "default", "strategy": "source_wins"},
    "kv_put": {"key": _KEY, "value": _VALUE}, "kv_get": {"key": _KEY}, "kv_delete": {"key": _KEY},
    "kv_list": {"prefix": "aw==", "limit": 100}, "kv_scan": {"start": _KEY, "limit": 100},
    "kv_batch_put": {"entries": [{"key": _KEY, "value": _VALUE}]}, "kv_batch_get": {"keys": [_KEY]},
    "kv_batch_delete": {"keys": [_KEY]}, "kv_batch_exists": {"keys": [_KEY]}, "kv_exists": {"key": _KEY},
    "kv_history": {"key": _KEY}, "kv_count": {"prefix": "aw=="}, "kv_sample": {"count": 5},
    "json_set": {"key": "doc", "path": "$.name", "value": "Ada"}, "json_get": {"key": "doc", "path": "$"},
    "json_delete": {"key": "doc", "path": "$.name"}, "json_history": {"key": "doc"},
    "json_exists": {"key": "doc"}, "json_batch_exists": {"keys": ["doc", "other"]},
    "json_batch_set": {"entries": [{"key": "doc2", "path": "$", "value": {"n": 2}}]},
    "json_batch_get": {"entries": [{"key": "doc", "path": "$"}]},
    "json_batch_delete": {"entries": [{"key": "doc", "path": "$"}]},
    "json_list": {"prefix": "do", "limit": 100}, "json_scan": {"start": "doc", "limit": 100},
    "json_count": {}, "json_sample": {"count": 5},
    "json_create_index": {"name": "by_age", "field_path": "age", "index_type": "numeric"},
    "json_drop_index": {"name": "by_name"}, "json_list_indexes": {},
    "vector_create_collection": {"collection": "images", "dimension": 3, "metric": "euclidean"},
    "vector_delete_collection": {"collection": "docs", "force": True}, "vector_list_collections": {},
    "vector_collection_stats": {"collection": "docs"},
    "vector_set_embedding_model": {"collection": "docs", "model": "miniLM"},
    "vector_count": {"collection": "docs"}, "vector_sample": {"collection": "docs", "count": 5},
    "vector_upsert": {"collection": "docs", "key": "b", "vector": [0.0, 1.0, 0.0], "metadata": {"lang": "en"}},
    "vector_get": {"collection": "docs", "key": "a"}, "vector_history": {"collection": "docs", "key": "a"},
    "vector_exists": {"collection": "docs", "key": "a"},
    "vector_batch_exists": {"collection": "docs", "keys": ["a", "b"]},
    "vector_list_keys": {"collection": "docs", "limit": 100}, "vector_scan": {"collection": "docs", "limit": 100},
    "vector_update_metadata": {"collection": "docs", "key": "a", "patch": {"lang": "fr"}},
    "vector_update_embedding": {"collection": "docs", "key": "a", "vector": [0.0, 0.0, 1.0]},
    "vector_delete": {"collection": "docs", "key": "a"},
    "vector_delete_by_filter": {"collection": "docs", "filter": {"conditions": [
        {"field": "lang", "op": "eq", "value": {"type": "string", "value": "en"}}]}},
    "vector_delete_all": {"collection": "docs"},
    "vector_query": {"collection": "docs", "query": [1.0, 0.0, 0.0], "k": 5},
    "vector_index_query": {"collection": "docs", "query": [1.0, 0.0, 0.0], "k": 5},
    "vector_batch_upsert": {"collection": "docs", "entries": [{"key": "c", "vector": [0.5, 0.5, 0.0]}]},
    "vector_batch_get": {"collection": "docs", "keys": ["a"]},
    "vector_batch_delete": {"collection": "docs", "keys": ["a"]},
    "event_batch_append": {"entries": [{"event_type": "login", "payload": {"user": 1}}]},
    "event_append": {"event_type": "signup", "payload": {"user": 1}}, "event_get": {"sequence": 0},
    "event_exists": {"sequence": 0}, "event_count": {},
    "event_range": {"start_seq": 0, "limit": 100, "direction": "forward"},
    "event_range_by_time": {"start_ts": 0, "direction": "reverse", "limit": 10},
    "event_list_types": {}, "event_list": {"event_type": "signup", "limit": 100}, "event_verify_chain": {},
    "graph_create": {"graph": "social"}, "graph_delete": {"graph": "g", "force": True}, "graph_list": {},
    "graph_get_meta": {"graph": "g"},
    "graph_add_node": {"graph": "g", "node_id": "c", "properties": {"name": "Cy"}},
    "graph_get_node": {"graph": "g", "node_id": "a"}, "graph_remove_node": {"graph": "g", "node_id": "b"},
    "graph_list_nodes": {"graph": "g", "limit": 100}, "graph_sample": {"graph": "g", "count": 5},
    "graph_add_edge": {"graph": "g", "src": "b", "edge_type": "knows", "dst": "a", "weight": 0.5},
    "graph_get_edge": {"graph": "g", "src": "a", "edge_type": "knows", "dst": "b"},
    "graph_remove_edge": {"graph": "g", "src": "a", "edge_type": "knows", "dst": "b"},
    "graph_neighbors": {"graph": "g", "node_id": "a", "direction": "outgoing"},
    "graph_bindings_for_entity": {"target": _TARGET},
    "graph_batch_write": {"graph": "g", "operations": [{"type": "upsert_node", "node_id": "d", "data": {"properties": {"name": "Dee"}}}]},
    "graph_define_object_type": {"graph": "g", "name": "Company"},
    "graph_define_link_type": {"graph": "g", "name": "knows", "source": "Person", "target": "Person"},
    "graph_delete_object_type": {"graph": "g", "name": "Person"},
    "graph_delete_link_type": {"graph": "g", "name": "knows"}, "graph_freeze_ontology": {"graph": "g"},
    "graph_get_ontology": {"graph": "g"}, "graph_ontology_summary": {"graph": "g"},
    "graph_nodes_by_type": {"graph": "g", "object_type": "Person"}, "graph_wcc": {"graph": "g"},
    "graph_lcc": {"graph": "g"}, "graph_sssp": {"graph": "g", "source": "a"},
    "graph_pagerank": {"graph": "g", "damping": 0.85, "max_iterations": 50},
    "graph_cdlp": {"graph": "g", "max_iterations": 10}, "graph_bfs": {"graph": "g", "start": "a", "max_depth": 2},
    "graph_bulk_insert": {"graph": "g", "nodes": [{"node_id": "x"}],
                          "edges": [{"src": "x", "edge_type": "knows", "dst": "a"}]},
    "graph_apply_delete_policy": {"target": _TARGET, "policy": "detach"},
    "arrow_import": {"file_path": "rows.jsonl", "format": "jsonl", "target": "json", "key_column": "id"},
    "arrow_export": {"primitive": "kv", "format": "parquet", "path": "kv.parquet"},
    "inference_models_list": {}, "inference_models_local": {}, "inference_models_pull": {"model": "miniLM"},
    "inference_model_capability": {"model": "miniLM"},
    "inference_generate": {"model": "openai:gpt-4o-mini", "request": {"prompt": "Say hello", "max_tokens": 20}},
    "inference_tokenize": {"model": "miniLM", "text": "hello"},
    "inference_detokenize": {"model": "miniLM", "ids": [101, 7592, 102]},
    "inference_embed": {"model": "miniLM", "request": {"input": ["hello", "world"]}},
    "inference_rank": {"model": "openai:rerank", "request": {"query": "q", "passages": ["a", "b"]}},
    "inference_unload": {"model": "miniLM"}, "inference_cache_status": {}, "inference_status": {},
}


# What a command's field table cannot say.
NOTES: dict[str, str] = {
    "graph_pagerank": "The iteration stops when one step changes the ranks by less than `tolerance`, or after "
                      "`max_iterations`. A `tolerance` of 0 with a huge `max_iterations` runs until interrupted: "
                      "Ctrl-C stops it with the error \"unavailable.executor.interrupted\".",
    "graph_cdlp": "Some graphs never settle (the labels of a path alternate), so a huge `max_iterations` runs until "
                  "interrupted: Ctrl-C stops it with the error \"unavailable.executor.interrupted\".",
}


def example(tag: str) -> dict[str, Any]:
    """The worked example of one command, as a command object."""
    return {"type": tag, **EXAMPLES[tag]}


def example_database(db: Any) -> None:
    """Fills a database with what the examples name: the key "key", the
    document "doc", one event, the vector collection "docs" with key "a",
    the graph "g" with nodes "a" and "b" and the object type "Person", the
    JSON index "by_name" and the branch "feature"."""
    for command in (
        {"type": "kv_put", "key": _KEY, "value": _VALUE},
        {"type": "json_set", "key": "doc", "path": "$", "value": {"name": "Ada", "age": 36}},
        {"type": "json_create_index", "name": "by_name", "field_path": "name", "index_type": "tag"},
        {"type": "event_append", "event_type": "signup", "payload": {"user": 0}},
        {"type": "vector_create_collection", "collection": "docs", "dimension": 3, "metric": "cosine"},
        {"type": "vector_upsert", "collection": "docs", "key": "a", "vector": [1.0, 0.0, 0.0],
         "metadata": {"lang": "en"}},
        {"type": "graph_create", "graph": "g"},
        {"type": "graph_add_node", "graph": "g", "node_id": "a"},
        {"type": "graph_add_node", "graph": "g", "node_id": "b"},
        {"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b", "weight": 1.0},
        {"type": "graph_define_object_type", "graph": "g", "name": "Person"},
        {"type": "branch_fork_current", "source": "default", "branch": "feature"},
        {"type": "kv_put", "branch": "feature", "key": "a2V5Mg==", "value": _VALUE},
    ):
        db.execute(command)


_FAMILIES = [
    ("System and administration", ("ping", "info", "health", "metrics", "storage", "describe", "config_get",
                                   "ipc_", "remote_get", "configure_get_key")),
    ("Dataset hub", ("hub_",)), ("Spaces", ("space_",)), ("Branches", ("branch_",)), ("Key-value", ("kv_",)),
    ("JSON documents", ("json_",)), ("Vectors", ("vector_",)), ("Events", ("event_",)),
    ("Graphs", ("graph_",)), ("Import and export", ("arrow_",)), ("Inference", ("inference_",)),
]

_PRESENCE = {"required": "required", "optional": "optional", "defaulted": "optional"}


def _family(tag: str) -> str:
    for title, prefixes in _FAMILIES:
        if any(tag == p or tag.startswith(p) for p in prefixes):
            return title
    return "Other"


def _field_line(field: dict[str, Any]) -> str:
    presence = _PRESENCE[field["presence"]]
    if field["default"] is not None:
        presence += f", default `{field['default']}`"
    alias = f" (also `{field['alias']}`)" if field["alias"] else ""
    kind = field["type"].replace("|", "\\|")
    return f"| `{field['name']}`{alias} | {kind} | {presence} |"


def guide_text() -> str:
    """The whole command reference as Markdown: every command with its
    fields, types, required or default, output kind and one example."""
    commands = command_reference()
    lines = [
        "# Velmor commands",
        "",
        "Generated from the engine's command readers by `velmor agents guide`; do not edit by hand.",
        "",
        "Every command is one JSON object whose \"type\" names the command; the other members are its",
        "fields. Run one with `velmor PATH exec 'JSON'`, with `Database.execute(dict)` in Python, or",
        "with the MCP tool `execute` of `velmor PATH mcp serve`. The answer is an envelope",
        "`{\"type\": <output kind>, \"data\": ...}`; a failure is an error status with \"class\", \"code\",",
        "\"message\", \"retryable\" and \"suggested_fix\".",
        "",
        "Conventions:",
        "- `bytes` fields (kv keys, values, prefixes, cursors) are standard base64 text, or arrays of",
        "  byte numbers.",
        "- `branch` and `space` default to the session's branch and space (\"default\").",
        "- `as_of` (a commit version) or `as_of_time` (microseconds since the Unix epoch) read the",
        "  data as it was then; give at most one of them.",
        "- Paged listings answer `items`, `has_more` and `cursor`; pass the cursor back (as",
        "  `cursor`, or `start` for scans) to get the next page.",
        "- An optional field may be left out; one without a default also takes null.",
        "",
        f"{len(commands)} commands.",
    ]
    family = None
    for command in commands:
        tag = command["type"]
        if _family(tag) != family:
            family = _family(tag)
            lines += ["", f"## {family}"]
        lines += ["", f"### `{tag}`", "", f"Output kind: `{OUTPUT_KINDS[tag]}`.", ""]
        if command["fields"]:
            lines += ["| field | type | presence |", "|---|---|---|"]
            lines += [_field_line(field) for field in command["fields"]]
        else:
            lines.append("No fields.")
        if tag in NOTES:
            lines += ["", NOTES[tag]]
        lines += ["", "Example:", "", "```json", json.dumps(example(tag), ensure_ascii=False), "```"]
    lines += _records_text()
    return "\n".join(lines) + "\n"


# The value forms that have a reader of their own instead of a field table.
OWN_FORMS: dict[str, str] = {
    "VectorScalar": '{"type": "null"} or {"type": "bool" | "number" | "string", "value": <value>}',
    "ResponseFormat": '{"type": "text"}, {"type": "json_object"} or {"type": "json_schema", "json_schema": '
                      'JsonSchemaSpec}',
    "Tool": '{"type": "function", "function": FunctionDef}',
    "ToolCall": '{"type": "function", "id": string, "function": ToolCallFunction}',
    "ToolChoiceMode": '"none", "auto" or "required"',
    "NamedToolChoice": '{"type": "function", "function": ToolChoiceFunction}',
}


def _records_text() -> list[str]:
    """The nested records section: each record's fields."""
    lines = ["", "## Nested records", "",
             "The records that command fields name (\"array of BatchKvEntry\", \"ChatRequest\", ...)."]
    for record in record_reference():
        name = record["record"]
        lines += ["", f"### `{name}`", ""]
        if "::" in name:
            family, form = name.split("::", 1)
            tag = re.sub(r"(?<!^)(?=[A-Z])", "_", form).lower()
            lines += [f"One form of `{family}`: an object with \"type\": \"{tag}\" and these fields.", ""]
        if record["unknown_keys"] == "skipped":
            lines += ["Members it does not know are passed over.", ""]
        if record["fields"]:
            lines += ["| field | type | presence |", "|---|---|---|"]
            lines += [_field_line(field) for field in record["fields"]]
        else:
            lines.append("No fields.")
    for name, form in OWN_FORMS.items():
        lines += ["", f"### `{name}`", "", form]
    return lines
