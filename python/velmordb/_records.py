"""Small records the accessors return, built from an output's payload."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Mapping

from ._codec import decode_bytes


@dataclass(frozen=True)
class Version:
    """One entry of a key's history: the value (None for a deletion), the
    commit version and timestamp that wrote it, and the wall-clock instant
    (microseconds) the branch's timeline records for it."""

    value: Any
    version: int
    timestamp: int
    committed_at: int | None = None
    tombstone: bool = False

    @classmethod
    def from_entry(cls, entry: Mapping[str, Any], value: Any) -> "Version":
        """The version of a history entry of a command's answer, holding `value`."""
        return cls(value, entry["version"], entry["timestamp"], entry.get("committed_at"),
                   bool(entry.get("tombstone", False)))


def kv_version(entry: Mapping[str, Any]) -> Version:
    return Version.from_entry(entry, None if entry.get("tombstone") else decode_bytes(entry.get("value")))


def json_version(entry: Mapping[str, Any]) -> Version:
    return Version.from_entry(entry, None if entry.get("tombstone") else entry.get("value"))


@dataclass(frozen=True)
class Event:
    """One event of a space's log."""

    sequence: int
    event_type: str
    payload: Any
    timestamp: int
    hash: str
    previous_hash: str
    version: int | None = None

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "Event":
        """The Event of an event record in a command's answer."""
        event = record["event"]
        return cls(event["sequence"], event["event_type"], event["payload"], event["timestamp"],
                   event["hash"], event["previous_hash"], record.get("version"))


@dataclass(frozen=True)
class VectorMatch:
    """One answer of a similarity query; `score` grows with similarity."""

    key: str
    score: float
    metadata: Any = None


@dataclass(frozen=True)
class VectorRecord:
    """A stored vector: its embedding, metadata and the commit that wrote it."""

    key: str
    embedding: list[float]
    metadata: Any = None
    version: int | None = None
    timestamp: int | None = None

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "VectorRecord":
        """The VectorRecord of a vector record in a command's answer."""
        data = record.get("data") or {}
        return cls(record["key"], list(data.get("embedding") or []), data.get("metadata"),
                   record.get("version"), record.get("timestamp"))


@dataclass(frozen=True)
class Node:
    """A graph node with its properties."""

    node_id: str
    properties: Any = None
    object_type: str | None = None
    version: int | None = None
    timestamp: int | None = None
    extra: dict[str, Any] = field(default_factory=dict, compare=False)

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "Node":
        """The Node of a node record in a command's answer."""
        known = {"graph", "node_id", "properties", "object_type", "version", "timestamp"}
        return cls(record["node_id"], record.get("properties"), record.get("object_type"),
                   record.get("version"), record.get("timestamp"),
                   {k: v for k, v in record.items() if k not in known})


@dataclass(frozen=True)
class Edge:
    """A graph edge `src -[edge_type]-> dst`."""

    src: str
    edge_type: str
    dst: str
    weight: float | None = None
    properties: Any = None
    version: int | None = None
    timestamp: int | None = None

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "Edge":
        """The Edge of an edge record in a command's answer."""
        return cls(record["src"], record["edge_type"], record["dst"], record.get("weight"),
                   record.get("properties"), record.get("version"), record.get("timestamp"))


@dataclass(frozen=True)
class Neighbor:
    """A node next to another one, with the edge that links them."""

    node_id: str
    direction: str
    edge: Edge

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "Neighbor":
        """The Neighbor of a neighbour record in a command's answer."""
        edge = record.get("edge") or record
        return cls(record["node_id"], record.get("direction", ""), Edge.from_record(edge))
