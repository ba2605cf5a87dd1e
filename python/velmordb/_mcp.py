"""`velmor PATH mcp serve`: the database as a Model Context Protocol server
over stdio, with the official SDK.

Tools: `execute` (any command object, answered with its envelope), the
read-only listings (`describe`, `kv_list`, `json_list`, `event_types`,
`vector_collections`, `graph_list`, `branch_list`, `space_list`) and
`command_guide`. With `--read-only` every command that is not a read is
refused with an access_denied error status."""

from __future__ import annotations

import json
from typing import Any

from ._codec import decode_bytes, display_bytes, encode_bytes
from ._database import Database
from ._errors import AccessDeniedError, VelmorError
from ._session import Envelope, Scope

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


def is_read(command: dict[str, Any]) -> bool:
    kind = command.get("type")
    if kind == QUERY_BY_VECTOR:
        return command.get("text") is None
    return kind in READ_COMMANDS


def read_only_refusal(kind: str) -> AccessDeniedError:
    return AccessDeniedError({
        "class": "access_denied", "code": "access_denied.executor.read_only_session", "retry_policy": "never",
        "retryable": False, "commit_outcome": "not_started",
        "message": f"the session is read-only and `{kind}` is not a read command",
        "suggested_fix": "Serve the database without --read-only, or use a read command.",
    })


class Tools:
    """What the MCP tools do, apart from the SDK."""

    def __init__(self, db: Database, scope: Scope, read_only: bool) -> None:
        self.db = db
        self.scope = scope
        self.read_only = read_only

    def execute(self, command: dict[str, Any] | str) -> Envelope:
        if isinstance(command, str):
            command = json.loads(command)
        if not isinstance(command, dict):
            raise ValueError("the command is a JSON object with a \"type\"")
        if self.read_only and not is_read(command):
            raise read_only_refusal(str(command.get("type")))
        return self.db.execute(self.scope.apply(dict(command)))

    def listing(self, command: str, limit: int | None, **fields: Any) -> dict[str, Any]:
        data = self.scope.run(command, limit=limit, **fields)
        return {"items": data.get("items") or [], "has_more": data.get("has_more", False),
                "cursor": data.get("cursor")}


def serve(db: Database, scope: Scope, read_only: bool = False) -> None:
    """Serves the database over stdio until the client goes away."""
    from mcp.server.mcpserver import MCPServer
    from mcp.types import CallToolResult, TextContent

    from . import __version__
    from ._reference import guide_text

    tools = Tools(db, scope, read_only)
    server = MCPServer(
        name="velmor", version=__version__,
        instructions="A Velmor database. Call `command_guide` for every command and its fields, then "
                     "`execute` with {\"command\": {\"type\": ..., ...}}. kv keys and values are base64."
                     + (" This session is read-only." if read_only else ""))

    def guarded(call: Any, *args: Any, **kwargs: Any) -> Any:
        """The tool's answer, or a failed result whose text is the error
        status (or the reader's message for an unreadable command)."""
        try:
            return call(*args, **kwargs)
        except VelmorError as error:
            text = json.dumps(error.status, ensure_ascii=False, separators=(",", ":")) if error.code else str(error)
        except ValueError as error:
            text = str(error)
        return CallToolResult(content=[TextContent(type="text", text=text)], is_error=True)

    @server.tool(description="Runs one Velmor command (an object with \"type\" and its fields) and returns "
                             "the answer's envelope {\"type\", \"data\"}; a failure returns the error status."
                             + (" Writes are refused: the session is read-only." if read_only else ""))
    def execute(command: dict[str, Any]) -> dict[str, Any]:
        return guarded(tools.execute, command)

    @server.tool(description="Branches, spaces, counts of every data model, configuration and capabilities.")
    def describe() -> dict[str, Any]:
        return guarded(tools.scope.run, "describe")

    @server.tool(description="A page of kv keys (shown as text when valid UTF-8, else \"base64:...\"). "
                             "prefix is text; pass the answer's cursor back for the next page.")
    def kv_list(prefix: str | None = None, limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        page = guarded(tools.listing, "kv_list", limit, prefix=None if prefix is None else encode_bytes(prefix),
                       cursor=cursor)
        page["items"] = [display_bytes(decode_bytes(k) or b"") for k in page["items"]]
        return page

    @server.tool(description="A page of JSON document keys.")
    def json_list(prefix: str | None = None, limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        return guarded(tools.listing, "json_list", limit, prefix=prefix, cursor=cursor)

    @server.tool(description="The event types present in the event log.")
    def event_types() -> dict[str, Any]:
        return guarded(tools.listing, "event_list_types", None)

    @server.tool(description="The vector collections with their dimension, metric and count.")
    def vector_collections() -> dict[str, Any]:
        return guarded(tools.listing, "vector_list_collections", None)

    @server.tool(description="A page of graph names.")
    def graph_list(limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        return guarded(tools.listing, "graph_list", limit, cursor=cursor)

    @server.tool(description="The branches.")
    def branch_list() -> dict[str, Any]:
        return guarded(tools.listing, "branch_list", None)

    @server.tool(description="The spaces of the branch.")
    def space_list() -> dict[str, Any]:
        return guarded(tools.listing, "space_list", None)

    @server.tool(description="The command reference: every command with its fields, types, defaults, "
                             "output kind and one example (Markdown).")
    def command_guide() -> str:
        return guide_text()

    server.run("stdio")
