"""The short forms of the command line and the interactive session
("kv list", "graph list", ...): which command each runs and how its items
are shown as a table."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Callable, Sequence

from ._caps import SIZE_FIELDS, capped
from ._codec import decode_bytes, display_bytes
from ._printable import printable
from ._session import Envelope, Scope

Column = tuple[str, Callable[[Any], Any]]


@dataclass(frozen=True)
class Listing:
    words: tuple[str, ...]
    command: str
    columns: tuple[Column, ...]
    summary: str

    def page(self, scope: Scope, limit: int | None = None, cursor: str | None = None) -> Envelope:
        """One page within the reply caps: at most `limit` items (capped),
        from `cursor` (an earlier page's) on; the envelope says has_more and
        where the next page starts."""
        fields = {"limit": limit, "cursor": cursor} if self.command in SIZE_FIELDS else {}
        command = scope.command(self.command, fields)
        return json.loads(capped(scope.session.execute_text, command))


def _itself(item: Any) -> Any:
    return item


def _key(item: Any) -> str:
    return display_bytes(decode_bytes(item) or b"")


LISTINGS: tuple[Listing, ...] = (
    Listing(("describe",), "describe", (), "branches, spaces, counts and configuration"),
    Listing(("kv", "list"), "kv_list", (("key", _key),), "the kv keys (text when valid UTF-8)"),
    Listing(("json", "list"), "json_list", (("key", _itself),), "the JSON document keys"),
    Listing(("event", "types"), "event_list_types", (("event type", _itself),), "the event types in the log"),
    Listing(("vector", "collection", "list"), "vector_list_collections",
            (("collection", lambda c: c["name"]), ("dimension", lambda c: c["dimension"]),
             ("metric", lambda c: c["metric"]), ("count", lambda c: c["count"])), "the vector collections"),
    Listing(("graph", "list"), "graph_list", (("graph", _itself),), "the graphs"),
    Listing(("branch", "list"), "branch_list",
            (("branch", lambda b: b["name"]), ("status", lambda b: b["status"]),
             ("parent", lambda b: (b.get("parent") or {}).get("name", ""))), "the branches"),
    Listing(("space", "list"), "space_list", (("space", _itself),), "the spaces of the branch"),
)


def find_listing(words: Sequence[str]) -> Listing | None:
    return next((listing for listing in LISTINGS if tuple(words) == listing.words), None)


def table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """A plain text table with a header line and columns padded to fit;
    control characters in the cells are shown escaped."""
    cells = [[printable(h) for h in headers]] + [[printable(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    lines = ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip() for row in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def describe_text(data: dict[str, Any]) -> str:
    """The describe answer as aligned "name  value" lines (control
    characters in names shown escaped)."""
    primitives = data.get("primitives") or {}
    rows = [
        ("version", data.get("version")), ("target", data.get("target")),
        ("default branch", data.get("default_branch")), ("branch", data.get("branch")),
        ("branches", ", ".join(data.get("branches") or [])), ("spaces", ", ".join(data.get("spaces") or [])),
        ("kv keys", primitives.get("kv_count")), ("json documents", primitives.get("json_count")),
        ("events", primitives.get("event_count")),
        ("vector collections", ", ".join(_names(primitives.get("vector_collections")))),
        ("graphs", ", ".join(_names(primitives.get("graphs")))),
    ]
    width = max(len(name) for name, _ in rows)
    return "\n".join(f"{name.ljust(width)}  {printable(value)}" for name, value in rows)


def _names(entries: Any) -> list[str]:
    out = []
    for entry in entries or []:
        out.append(entry if isinstance(entry, str) else str(entry.get("name") or entry.get("graph") or entry))
    return out


def render(listing: Listing, envelopes: Sequence[Envelope]) -> str:
    if listing.command == "describe":
        return describe_text(envelopes[0]["data"])
    items = [item for envelope in envelopes for item in envelope["data"].get("items") or []]
    if not items:
        return "(none)"
    headers = [header for header, _ in listing.columns]
    return table(headers, [[show(item) for _, show in listing.columns] for item in items])
