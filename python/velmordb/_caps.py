"""Reply caps for callers that are not the application: the MCP server and
the command line's listings.

The engine answers as much as it is asked for; an agent or a terminal asking
for "everything" of a large database would get a reply as large as the
database. Here every limit or count that sizes a reply is clamped to
`MAX_ITEMS`, and a listing whose reply is still over its byte cap is asked
again for fewer items, so the caller gets a smaller page with the engine's
own has_more and cursor to go on."""

from __future__ import annotations

import json
from typing import Any, Callable

from ._errors import ResourceExhaustedError

MAX_ITEMS = 1000
MAX_REPLY_BYTES = 1 << 20

# The field that sets how many items a command answers, for the commands
# whose answer grows with the data.
SIZE_FIELDS: dict[str, str] = {
    **dict.fromkeys(("kv_scan", "kv_list", "json_scan", "json_list", "event_range", "event_range_by_time",
                     "event_list", "graph_list", "graph_list_nodes", "graph_neighbors", "graph_nodes_by_type",
                     "vector_scan", "vector_list_keys", "hub_list_datasets"), "limit"),
    **dict.fromkeys(("kv_sample", "json_sample", "graph_sample", "vector_sample"), "count"),
    **dict.fromkeys(("vector_query", "vector_index_query"), "k"),
    "graph_bfs": "max_nodes",
}


def clamp(command: dict[str, Any], max_items: int = MAX_ITEMS) -> dict[str, Any]:
    """The command with its size field at most `max_items`. An absent limit
    (which asks for everything) becomes `max_items`; an absent count keeps
    the engine's small default. A value that is not an integer is left for
    the command reader to refuse."""
    kind = command.get("type")
    field = SIZE_FIELDS.get(kind) if isinstance(kind, str) else None
    if field is None:
        return command
    value = command.get(field)
    if value is None and field == "limit":
        value = max_items
    if isinstance(value, int) and not isinstance(value, bool) and value > max_items:
        value = max_items
    return command if value is None else {**command, field: value}


def reply_too_large(size: int, max_bytes: int, kind: str) -> ResourceExhaustedError:
    return ResourceExhaustedError({
        "class": "resource_exhausted", "code": "resource_exhausted.mcp.reply_too_large", "retry_policy": "never",
        "retryable": False, "commit_outcome": "not_applicable",
        "message": f"the answer of `{kind}` is {size} bytes, over the reply cap of {max_bytes} bytes",
        "suggested_fix": "Ask for less: a smaller limit or count, a prefix, a narrower range or one key at a time.",
    })


def capped(run: Callable[[dict[str, Any]], str], command: dict[str, Any], max_bytes: int = MAX_REPLY_BYTES,
           max_items: int = MAX_ITEMS) -> str:
    """Runs a read command through `run` (command object -> envelope text)
    within the caps. A listing over `max_bytes` is run again for the items
    that fit; a reply still over the cap (one item too large, or a command
    that is not a listing) is refused."""
    command = clamp(command, max_items)
    kind = str(command.get("type"))
    field = SIZE_FIELDS.get(kind)
    text = run(command)
    size = len(text.encode())
    # Each round asks for fewer items than the last answered, so it ends.
    while size > max_bytes and field is not None:
        items = _items(text)
        if items is None or len(items) <= 1:
            break
        command = {**command, field: min(_fitting(items, size, max_bytes), len(items) - 1)}
        text = run(command)
        size = len(text.encode())
    if size > max_bytes:
        raise reply_too_large(size, max_bytes, kind)
    return text


def _items(text: str) -> list[Any] | None:
    data = json.loads(text).get("data")
    items = data.get("items", data.get("matches")) if isinstance(data, dict) else None
    return items if isinstance(items, list) else None


def _fitting(items: list[Any], size: int, max_bytes: int) -> int:
    """How many leading items fit in `max_bytes` beside the rest of the reply."""
    sizes = [len(json.dumps(item, ensure_ascii=False, separators=(",", ":")).encode()) + 1 for item in items]
    budget = max_bytes - (size - sum(sizes))
    count = 0
    for item_size in sizes:
        if item_size > budget:
            break
        budget -= item_size
        count += 1
    return max(count, 1)
