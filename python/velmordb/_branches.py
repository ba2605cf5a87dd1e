"""Branches (isolated lines of history) and spaces (namespaces inside a branch)."""

from __future__ import annotations

import base64
import json
from typing import Any, Iterator

from ._session import Scope


def _text_parts(raw: bytes) -> list[str] | None:
    """Names each written as a 2-byte big-endian length and its UTF-8 bytes;
    None when `raw` is not such a list."""
    parts: list[str] = []
    at = 0
    while at < len(raw):
        if at + 2 > len(raw):
            return None
        size = int.from_bytes(raw[at:at + 2], "big")
        at += 2
        if at + size > len(raw):
            return None
        try:
            parts.append(raw[at:at + size].decode("utf-8"))
        except UnicodeDecodeError:
            return None
        at += size
    return parts


def _text(raw: bytes) -> str | bytes:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw


def identity_of(capability: str, raw: bytes) -> Any:
    """What a diff or merge entry's identity names, by data model: a kv key
    (bytes), a document key (str), a (collection, key) pair of a vector, an
    event's sequence number, a graph's name, a (graph, node_id) pair, a
    (graph, src, edge_type, dst) edge, ...; the bytes as they are where they
    have no such form."""
    if capability == "kv":
        return raw
    if capability == "json":
        return _text(raw)
    if capability == "event" and len(raw) == 8:
        return int.from_bytes(raw, "big")
    if capability == "vector" and len(raw) >= 2:  # the collection's name, then the key as it is
        size = 2 + int.from_bytes(raw[:2], "big")
        collection, key = _text(raw[2:size]), _text(raw[size:])
        if size <= len(raw) and isinstance(collection, str) and isinstance(key, str):
            return (collection, key)
        return raw
    parts = _text_parts(raw)
    if not parts:
        return raw
    return parts[0] if len(parts) == 1 else tuple(parts)


def value_of(capability: str, raw: bytes) -> Any:
    """A diff or merge entry's value: bytes for kv, else the JSON it holds
    (a document, a vector's {"embedding", "metadata"}), or the bytes."""
    if capability == "kv":
        return raw
    try:
        return json.loads(raw)
    except ValueError:
        return raw


def _decoded_entry(entry: dict[str, Any], capability: str) -> dict[str, Any]:
    entry = dict(entry)
    capability = entry.get("capability", capability)
    if isinstance(entry.get("identity"), str):
        entry["identity"] = identity_of(capability, base64.b64decode(entry["identity"]))
    for field in ("value", "source_value", "target_value"):
        if isinstance(entry.get(field), str):
            entry[field] = value_of(capability, base64.b64decode(entry[field]))
    return entry


def decoded_report(report: dict[str, Any]) -> dict[str, Any]:
    """A diff, preview or merge report with its identities and values decoded."""
    report = dict(report)
    for field in ("conflicts", "applied", "deleted"):
        if isinstance(report.get(field), list):
            report[field] = [_decoded_entry(e, "") for e in report[field]]
    if isinstance(report.get("spaces"), list) and report["spaces"] and isinstance(report["spaces"][0], dict):
        spaces = []
        for space in report["spaces"]:
            space = dict(space)
            capability = space.get("capability", "")
            for field in ("added", "removed", "modified"):
                if isinstance(space.get(field), list):
                    space[field] = [_decoded_entry(e, capability) for e in space[field]]
            spaces.append(space)
        report["spaces"] = spaces
    return report


class Branches:
    """The branches of the database (`db.branches`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create(self, name: str) -> dict[str, Any]:
        """Creates an empty branch; returns its description."""
        return self._scope.run("branch_create", branch=name)

    def list(self) -> list[str]:
        """The names of the live branches."""
        return [b["name"] for b in self._scope.items("branch_list")]

    def __iter__(self) -> Iterator[str]:
        return iter(self.list())

    def __contains__(self, name: str) -> bool:
        return name in self.list()

    def get(self, name: str) -> dict[str, Any]:
        """The branch's description (id, generation, status, parent)."""
        return self._scope.run("branch_get", branch=name)

    def fork(self, source: str, name: str, *, version: int | None = None,
             timestamp: int | None = None) -> dict[str, Any]:
        """A new branch `name` holding `source` as it is now, or as it was at a
        commit `version` or a commit `timestamp`."""
        if version is not None and timestamp is not None:
            raise ValueError("fork at a version or at a timestamp, not both")
        if version is not None:
            return self._scope.run("branch_fork_at_version", source=source, branch=name, version=version)
        if timestamp is not None:
            return self._scope.run("branch_fork_at_timestamp", source=source, branch=name, timestamp=timestamp)
        return self._scope.run("branch_fork_current", source=source, branch=name)

    def merge(self, source: str, target: str, strategy: str = "strict") -> dict[str, Any]:
        """Merges `source` into `target` ("strict" refuses conflicts,
        "source_wins" resolves them for the source); returns the merge report,
        its entries decoded as `preview`'s are."""
        return decoded_report(self._scope.run("branch_merge", source=source, target=target, strategy=strategy))

    def preview(self, source: str, target: str, strategy: str = "strict") -> dict[str, Any]:
        """What `merge` would do, without doing it: its conflicts, with each
        entry's `identity` decoded (a kv key as bytes, a document key as
        str, a vector as (collection, key), an event as its sequence number,
        a graph node as (graph, node_id), ...) and its values decoded (bytes
        for kv, the JSON value otherwise)."""
        return decoded_report(self._scope.run("branch_preview", source=source, target=target, strategy=strategy))

    def diff(self, branch_a: str, branch_b: str, *, at_timestamp: int | None = None) -> dict[str, Any]:
        """The keys that differ between two branches (now, or at a commit `at_timestamp`), per
        space and data model: `added`, `removed` and `modified` entries with the version
        that wrote them. Keys and values come decoded (see `preview`)."""
        return decoded_report(self._scope.run("branch_diff", branch_a=branch_a, branch_b=branch_b,
                                              at_timestamp=at_timestamp))

    def delete(self, name: str) -> bool:
        """Deletes the branch; True when it was deleted."""
        return bool(self._scope.run("branch_delete", branch=name)["deleted"])


class Spaces:
    """The spaces of a branch (`db.spaces`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create(self, name: str) -> bool:
        """Creates a space; True when it was new."""
        return bool(self._scope.run("space_create", space=name)["effect"]["applied"])

    def list(self) -> list[str]:
        """The names of the branch's spaces."""
        return list(self._scope.items("space_list"))

    def __iter__(self) -> Iterator[str]:
        return iter(self.list())

    def exists(self, name: str) -> bool:
        """True when the space exists on the branch."""
        return bool(self._scope.run("space_exists", space=name))

    __contains__ = exists

    def delete(self, name: str, *, force: bool = False) -> Any:
        """Deletes a space; `force` deletes one that still holds data."""
        return self._scope.run("space_delete", space=name, force=force)
