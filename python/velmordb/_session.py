"""The open handle under a Database and the scope its views add to commands."""

from __future__ import annotations

import functools
import json
import threading
from typing import Any, Iterator, Mapping

import _velmordb

from . import _logging
from ._codec import drop_none
from ._errors import translate

Envelope = dict[str, Any]

# The fields a scope may add to a command, in the order they are added.
SCOPE_FIELDS = ("branch", "space", "as_of", "as_of_time")


@functools.lru_cache(maxsize=1)
def reference() -> dict[str, Any]:
    """The engine's command reference: "commands" and their nested "records"."""
    return json.loads(_velmordb.command_reference())


@functools.lru_cache(maxsize=1)
def command_fields() -> dict[str, frozenset[str]]:
    """The field names each command's reader takes, by command type."""
    return {c["type"]: frozenset(f["name"] for f in c["fields"]) for c in reference()["commands"]}


class DatabaseClosedError(RuntimeError):
    """The Database was closed; nothing can run on it any more."""


class Session:
    """Owns one `_velmordb.Handle`; every command of a Database and of its
    views goes through `execute`."""

    def __init__(self, handle: Any, description: str) -> None:
        self._handle: Any = handle
        self._lock = threading.Lock()
        self.description = description
        _logging.deliver()  # what opening the database logged

    @property
    def closed(self) -> bool:
        return self._handle is None

    def handle(self) -> Any:
        handle = self._handle
        if handle is None:
            raise DatabaseClosedError("database handle is closed")
        return handle

    def execute(self, command: Mapping[str, Any] | str) -> Envelope:
        return json.loads(self.execute_text(command))

    def execute_text(self, command: Mapping[str, Any] | str) -> str:
        """Runs a command; returns the envelope's JSON text as the engine wrote it."""
        text = command if isinstance(command, str) else json.dumps(command, separators=(",", ":"))
        return self._call(lambda handle: handle.execute(text))

    def execute_bulk(self, command: dict[str, Any]) -> Envelope:
        """Runs a graph_bulk_insert command object. Plain node and edge
        records are handed to the engine as they are, without a JSON text
        to build and read back; anything else goes as text."""
        envelope = self._call(lambda handle: _velmordb.execute_graph_bulk_insert(handle, command))
        if envelope is None:
            return self.execute(command)
        return json.loads(envelope)

    def execute_vector_batch(self, command: dict[str, Any]) -> str | None:
        """Runs a vector_batch_upsert command object whose embeddings are
        lists of numbers or float32/float64 arrays, handed to the engine as
        the floats they hold, without a JSON text; returns the envelope's
        text. None, running nothing, when an entry holds anything json.dumps
        would not write as the same plain value."""
        return self._call(lambda handle: _velmordb.execute_vector_batch_upsert(handle, command))

    def _call(self, run: Any) -> Any:
        handle = self.handle()
        try:
            return run(handle)
        except (_velmordb.VelmorNativeError, ValueError) as error:
            raise translate(error) from None
        except RuntimeError as error:
            if str(error) == "database handle is closed":
                raise DatabaseClosedError(str(error)) from None
            raise
        finally:
            _logging.deliver()  # what the command logged, before its result is back

    def close(self) -> None:
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            try:
                handle.close()
            finally:
                _logging.deliver()


class Scope:
    """Where a view's commands run: an optional branch, space and a point in
    the past (`as_of` a commit version, or `as_of_time` in microseconds).

    The scope's fields are added to every command whose reader takes them
    and that does not name them itself. A view into the past refuses
    commands that cannot read the past, writes included."""

    def __init__(self, session: Session, branch: str | None = None, space: str | None = None,
                 as_of: int | None = None, as_of_time: int | None = None) -> None:
        self.session = session
        self.branch = branch
        self.space = space
        self.as_of = as_of
        self.as_of_time = as_of_time

    def narrowed(self, **changes: Any) -> "Scope":
        fields = {name: getattr(self, name) for name in SCOPE_FIELDS}
        fields.update(changes)
        return Scope(self.session, **fields)

    @property
    def in_past(self) -> bool:
        return self.as_of is not None or self.as_of_time is not None

    def command(self, command_type: str, fields: Mapping[str, Any]) -> dict[str, Any]:
        """The command object: its type, the given fields not None, and the
        scope's fields the command takes."""
        return self.apply({"type": command_type, **drop_none(fields)})

    def apply(self, command: dict[str, Any]) -> dict[str, Any]:
        """The command with the scope's fields it takes and does not name
        itself added; everything else is left as given."""
        command_type = str(command.get("type"))
        accepted = command_fields().get(command_type, frozenset())
        if self.in_past and "as_of" not in accepted:
            raise TypeError(f"{command_type} cannot run in a view of the past (as_of / as_of_time)")
        for name in SCOPE_FIELDS:
            value = getattr(self, name)
            if value is not None and name in accepted and name not in command:
                command[name] = value
        return command

    def envelope(self, command_type: str, **fields: Any) -> Envelope:
        return self.session.execute(self.command(command_type, fields))

    def run(self, command_type: str, **fields: Any) -> Any:
        """Runs a command in this scope and returns the envelope's "data"."""
        return self.envelope(command_type, **fields)["data"]

    def pages(self, command_type: str, cursor_field: str = "cursor", **fields: Any) -> Iterator[Envelope]:
        """The envelopes of the pages of a paged listing, following each
        page's cursor until one says it has no more."""
        previous: Any = None
        while True:
            envelope = self.envelope(command_type, **fields)
            yield envelope
            page = envelope["data"]
            cursor = page.get("cursor")
            if not page.get("has_more") or cursor is None or (cursor == previous and not page.get("items")):
                return
            previous = cursor
            fields = {**fields, cursor_field: cursor}

    def items(self, command_type: str, cursor_field: str = "cursor", **fields: Any) -> Iterator[Any]:
        for envelope in self.pages(command_type, cursor_field, **fields):
            yield from envelope["data"].get("items") or []
