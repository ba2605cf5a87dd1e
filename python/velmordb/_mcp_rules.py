"""What an MCP session may reach beyond the database: which commands only
read, which name files (confined to the directories the user allowed) and
which go out to the network (refused unless the user allowed it)."""

from __future__ import annotations

import os
from typing import Any, Sequence

from ._errors import AccessDeniedError

# The commands that only read: they change no data, no file and no process.
# Everything else (writes, imports and exports, clones, model downloads,
# provider calls, ipc_stop) is refused in a read-only session.
READ_COMMANDS = frozenset({
    "ping", "info", "health", "metrics", "storage", "describe", "config_get", "ipc_status", "remote_get",
    "configure_get_key", "space_list", "space_exists", "branch_list", "branch_get", "branch_diff",
    "branch_preview", "kv_get", "kv_list", "kv_scan", "kv_batch_get", "kv_batch_exists", "kv_exists",
    "kv_history", "kv_count", "kv_sample", "json_get", "json_history", "json_exists", "json_batch_exists",
    "json_batch_get", "json_list", "json_scan", "json_count", "json_sample", "json_list_indexes",
    "vector_list_collections", "vector_collection_stats", "vector_count", "vector_sample", "vector_get",
    "vector_history", "vector_exists", "vector_batch_exists", "vector_list_keys", "vector_scan",
    "vector_index_query", "vector_batch_get", "event_get", "event_exists", "event_count", "event_range",
    "event_range_by_time", "event_list_types", "event_list", "event_verify_chain", "graph_list",
    "graph_get_meta", "graph_get_node", "graph_list_nodes", "graph_sample", "graph_get_edge", "graph_neighbors",
    "graph_bindings_for_entity", "graph_get_ontology", "graph_ontology_summary", "graph_nodes_by_type",
    "graph_wcc", "graph_lcc", "graph_sssp", "graph_pagerank", "graph_cdlp", "graph_bfs",
    "inference_models_list", "inference_models_local", "inference_model_capability", "inference_cache_status",
    "inference_status",
})
# A vector query given a text asks a provider for its embedding; with a
# vector it only reads.
QUERY_BY_VECTOR = "vector_query"

# The fields that name a file or directory the command reads or writes.
PATH_FIELDS: dict[str, tuple[str, ...]] = {
    "arrow_import": ("file_path",),
    "arrow_export": ("path",),
    "hub_clone": ("dest",),
}

# Inference commands that only look at what is already here; every other
# one may call a provider or download a model.
LOCAL_INFERENCE = frozenset({"inference_status", "inference_cache_status", "inference_models_list",
                             "inference_models_local", "inference_model_capability", "inference_unload"})
# Vector commands that embed a "text" through the collection's model.
EMBEDDING_COMMANDS = frozenset({"vector_query", "vector_upsert", "vector_update_embedding"})


def command_type(command: dict[str, Any]) -> str:
    """The command's type, which must be text to name a command at all."""
    kind = command.get("type")
    if not isinstance(kind, str):
        raise ValueError("the command's \"type\" is the command name as text")
    return kind


def is_read(command: dict[str, Any]) -> bool:
    kind = command_type(command)
    if kind == QUERY_BY_VECTOR:
        return command.get("text") is None
    return kind in READ_COMMANDS


def uses_network(command: dict[str, Any]) -> bool:
    kind = command_type(command)
    if kind.startswith("hub_"):
        return True
    if kind.startswith("inference_"):
        return kind not in LOCAL_INFERENCE
    return kind in EMBEDDING_COMMANDS and command.get("text") is not None


def _denied(code: str, message: str, fix: str) -> AccessDeniedError:
    return AccessDeniedError({"class": "access_denied", "code": code, "retry_policy": "never", "retryable": False,
                              "commit_outcome": "not_started", "message": message, "suggested_fix": fix})


def read_only_refusal(kind: str) -> AccessDeniedError:
    return _denied("access_denied.executor.read_only_session",
                   f"the session is read-only and `{kind}` is not a read command",
                   "Serve the database without --read-only, or use a read command.")


def network_refusal(kind: str) -> AccessDeniedError:
    return _denied("access_denied.mcp.network_not_allowed",
                   f"`{kind}` reaches the network, which this server does not allow",
                   "Start the server with --allow-network to let agents use the hub and model providers.")


def path_refusal(kind: str, field: str, path: Any, allowed: Sequence[str]) -> AccessDeniedError:
    where = ", ".join(allowed) if allowed else "none"
    return _denied("access_denied.mcp.path_not_allowed",
                   f"`{kind}` {field} {path!r} is outside the directories this server allows ({where})",
                   "Start the server with --allow-dir DIR for the directory the files are in, "
                   "and name a file inside it.")


def resolved_dirs(dirs: Sequence[str]) -> tuple[str, ...]:
    return tuple(os.path.realpath(d) for d in dirs)


def confine(path: str, allowed: Sequence[str]) -> str | None:
    """The real path of `path` when it lies inside one of the `allowed`
    (already resolved) directories, else None. Symbolic links and ".." are
    resolved first; a file that does not exist yet is placed by the real
    path of its parent."""
    real = os.path.realpath(os.path.abspath(path))
    for root in allowed:
        if real == root or real.startswith(root.rstrip(os.sep) + os.sep):
            return real
    return None


def checked(command: dict[str, Any], read_only: bool, allow_network: bool,
            allowed_dirs: Sequence[str]) -> dict[str, Any]:
    """The command as it may run here: refused when the session may not run
    it, with its file paths replaced by their real paths when allowed."""
    kind = command_type(command)
    if read_only and not is_read(command):
        raise read_only_refusal(kind)
    if not allow_network and uses_network(command):
        raise network_refusal(kind)
    fields = {field: command[field] for field in PATH_FIELDS.get(kind, ()) if command.get(field) is not None}
    for field, path in fields.items():
        real = confine(path, allowed_dirs) if isinstance(path, str) and path else None
        if real is None:
            raise path_refusal(kind, field, path, allowed_dirs)
        command = {**command, field: real}
    return command
