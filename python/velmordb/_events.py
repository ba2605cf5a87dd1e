"""The event log of a space: append-only, hash-chained."""

from __future__ import annotations

from typing import Any, Iterable, Iterator

from ._kv import raise_first_item_error
from ._records import Event
from ._session import Scope


class Events:
    """The event log of a branch and space (`db.events`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def append(self, event_type: str, payload: Any) -> int:
        """Appends one event; returns its sequence number."""
        return int(self._scope.run("event_append", event_type=event_type, payload=payload)["sequence"])

    def append_many(self, events: Iterable[tuple[str, Any]]) -> list[int]:
        """Appends `(event_type, payload)` pairs in one commit, all or none;
        returns their sequence numbers. One commit holds at most 2047 events."""
        data = self._scope.run("event_batch_append", entries=[
            {"event_type": t, "payload": p} for t, p in events])
        raise_first_item_error(data)
        return [item["result"]["sequence"] for item in data["items"]]

    def get(self, sequence: int, *, as_of: int | None = None, as_of_time: int | None = None) -> Event | None:
        """The event with sequence number `sequence`, or None when there is none."""
        data = self._scope.run("event_get", sequence=sequence, as_of=as_of, as_of_time=as_of_time)
        return Event.from_record(data["value"]) if data["found"] else None

    def exists(self, sequence: int) -> bool:
        """True when an event with sequence number `sequence` exists."""
        return bool(self._scope.run("event_exists", sequence=sequence))

    def count(self, *, as_of: int | None = None, as_of_time: int | None = None) -> int:
        """The number of events in the log."""
        return int(self._scope.run("event_count", as_of=as_of, as_of_time=as_of_time)["count"])

    def __len__(self) -> int:
        return self.count()

    def list(self, event_type: str | None = None, *, after: int | None = None, page_size: int | None = None,
             as_of: int | None = None, as_of_time: int | None = None) -> Iterator[Event]:
        """The events (of one type) in sequence order, after sequence `after`, page after page."""
        for record in self._scope.items("event_list", event_type=event_type, cursor=after, limit=page_size,
                                        as_of=as_of, as_of_time=as_of_time):
            yield Event.from_record(record)

    __iter__ = list

    def range(self, start: int, end: int | None = None, *, reverse: bool = False, event_type: str | None = None,
              limit: int | None = None) -> list[Event]:
        """The events with sequence numbers from `start` up to `end` (exclusive)."""
        data = self._scope.run("event_range", start_seq=start, end_seq=end, limit=limit,
                               direction="reverse" if reverse else "forward", event_type=event_type)
        return [Event.from_record(r) for r in data["items"]]

    def range_by_time(self, start: int, end: int | None = None, *, reverse: bool = False,
                      event_type: str | None = None, limit: int | None = None) -> list[Event]:
        """The events appended from `start` up to `end` (microseconds since the epoch)."""
        data = self._scope.run("event_range_by_time", start_ts=start, end_ts=end, limit=limit,
                               direction="reverse" if reverse else "forward", event_type=event_type)
        return [Event.from_record(r) for r in data["items"]]

    def types(self, *, as_of: int | None = None, as_of_time: int | None = None) -> Iterator[str]:
        """The event types present in the log."""
        return self._scope.items("event_list_types", as_of=as_of, as_of_time=as_of_time)

    def verify_chain(self) -> Any:
        """Checks the log's hash chain; returns the check's report."""
        return self._scope.run("event_verify_chain")
