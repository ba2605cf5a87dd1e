"""The open handle under a Database and the scope its views add to commands."""

from __future__ import annotations

import functools
import json
import math
import threading
from typing import Any, Iterator, Mapping

import _velmordb

from . import _logging
from ._codec import drop_none
from ._errors import AccessDeniedError, DatabaseClosedError, InvalidArgumentError, UnsupportedError, translate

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


_log_pending = _velmordb.log_pending
_NativeError = _velmordb.VelmorNativeError
# The engine writes compact JSON that starts with its object: the scanner
# alone reads it, without json.loads' checks and whitespace skipping.
_scan_once = json.JSONDecoder().scan_once


def decode(text: str) -> Any:
    """An envelope the engine wrote, as Python objects."""
    try:
        return _scan_once(text, 0)[0]
    except StopIteration:
        return json.loads(text)  # raises json's own error with its position


def _plain(value: Any) -> Any:
    """A numpy number or array as the Python value JSON writes (json.dumps
    takes Python's own numbers only)."""
    if type(value).__module__ == "numpy" and hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


_encode = json.JSONEncoder(separators=(",", ":"), allow_nan=False, default=_plain).encode

NON_FINITE_CODE = "invalid_argument.velmordb.non_finite_number"


def _first_non_finite(value: Any, path: str) -> tuple[str, float] | None:
    if isinstance(value, float):
        return None if math.isfinite(value) else (path, value)
    if type(value).__module__ == "numpy" and hasattr(value, "tolist"):
        return _first_non_finite(value.tolist(), path)
    if isinstance(value, Mapping):
        for key, item in value.items():
            found = _first_non_finite(item, f"{path}.{key}" if path else str(key))
            if found:
                return found
    elif isinstance(value, (list, tuple)):
        for index, item in enumerate(value):
            found = _first_non_finite(item, f"{path}[{index}]")
            if found:
                return found
    return None


def non_finite_error(command: Mapping[str, Any]) -> InvalidArgumentError | None:
    """The error for a command holding NaN or an infinity, naming the value
    and where it is; None when it holds none."""
    fields = {k: v for k, v in command.items() if k != "type"}
    found = _first_non_finite(fields, "")
    if found is None:
        return None
    where, value = found
    return InvalidArgumentError({
        "class": "invalid_argument", "code": NON_FINITE_CODE, "retry_policy": "never", "retryable": False,
        "commit_outcome": "not_started",
        "message": f"{command.get('type')}: {where} is {value!r}; vectors and documents hold finite numbers only "
                   "(JSON has no NaN or infinity)",
        "suggested_fix": "Replace or drop the NaN and infinity values (math.isfinite, numpy.isfinite) before "
                         "writing, or store them as text.",
    })


def encode(command: Mapping[str, Any]) -> str:
    """A command object as the compact JSON text the engine reads; numpy
    numbers are taken as numbers, NaN and the infinities refused by name."""
    try:
        return _encode(command)
    except ValueError:
        error = non_finite_error(command)
        if error is None:
            raise
        raise error from None


def past_view_refusal(command_type: str, scope: "Scope") -> Exception:
    """The error for a command that cannot run in a view of the past."""
    from ._mcp_rules import READ_COMMANDS

    at = f"as_of={scope.as_of}" if scope.as_of is not None else f"as_of_time={scope.as_of_time}"
    status = {"retry_policy": "never", "retryable": False, "commit_outcome": "not_started"}
    if command_type not in READ_COMMANDS:
        return AccessDeniedError({
            **status, "class": "access_denied", "code": "access_denied.executor.read_only_session",
            "message": f"`{command_type}` writes, and a view of the past ({at}) only reads",
            "suggested_fix": "Write through the database or a view of a branch (db.branch(name)), not through "
                             "db.as_of / db.as_of_time.",
        })
    return UnsupportedError({
        **status, "class": "unsupported", "code": "unsupported.velmordb.past_view",
        "message": f"`{command_type}` reads only the present, and this view is of the past ({at})",
        "suggested_fix": "Run it through the database or a view of a branch, not through db.as_of / "
                         "db.as_of_time.",
    })


def closed_or(error: RuntimeError) -> Exception:
    """DatabaseClosedError for the module's closed-handle error, else the error."""
    return DatabaseClosedError(str(error)) if str(error) == "database handle is closed" else error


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
            raise DatabaseClosedError()
        return handle

    def execute(self, command: Mapping[str, Any] | str) -> Envelope:
        return decode(self.execute_text(command))

    def execute_text(self, command: Mapping[str, Any] | str) -> str:
        """Runs a command; returns the envelope's JSON text as the engine wrote it."""
        return self.run_text(command if isinstance(command, str) else encode(command))

    def run_text(self, text: str) -> str:
        """Runs a command text; returns the envelope's text. The short road
        every command takes: the handle, the call, the log."""
        handle = self._handle
        if handle is None:
            raise DatabaseClosedError()
        try:
            return handle.execute(text)
        except (_NativeError, ValueError) as error:
            raise translate(error) from None
        except RuntimeError as error:
            raise closed_or(error) from None
        finally:
            if _log_pending():
                _logging.deliver()  # what the command logged, before its result is back

    def native(self, function: Any, *args: Any) -> Any:
        """Runs a module function that takes the handle first (the bulk
        paths, `_velmordb.kv_get_value`, `kv_scan_range`), with the errors
        and the log of every command."""
        handle = self.handle()
        try:
            return function(handle, *args)
        except (_NativeError, ValueError) as error:
            raise translate(error) from None
        except RuntimeError as error:
            raise closed_or(error) from None
        finally:
            if _log_pending():
                _logging.deliver()  # what the command logged, before its result is back

    def execute_bulk(self, command: dict[str, Any]) -> Envelope:
        """Runs a graph_bulk_insert command object. Plain node and edge
        records are handed to the engine as they are, without a JSON text
        to build and read back; anything else goes as text."""
        envelope = self.native(_velmordb.execute_graph_bulk_insert, command)
        if envelope is None:
            return self.execute(command)
        return decode(envelope)

    def execute_vector_batch(self, command: dict[str, Any]) -> str | None:
        """Runs a vector_batch_upsert command object whose embeddings are
        lists of numbers or float32/float64 arrays, handed to the engine as
        the floats they hold, without a JSON text; returns the envelope's
        text. None, running nothing, when an entry holds anything json.dumps
        would not write as the same plain value."""
        return self.native(_velmordb.execute_vector_batch_upsert, command)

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
        # The texts of commands run without fields of their own (ping,
        # info, ...), which in one scope are always the same.
        self._texts: dict[str, str] = {}
        self._answers: dict[str, tuple[str, dict[str, Any]]] = {}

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
            raise past_view_refusal(command_type, self)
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

    def run_bare(self, command_type: str) -> Any:
        """`run` for a command without fields of its own, its text kept. An
        answer the same as the last one, holding only plain values (a ping's
        version), is not read again: the caller gets a copy of it."""
        text = self._texts.get(command_type)
        if text is None:
            text = self._texts[command_type] = encode(self.command(command_type, {}))
        answer = self.session.run_text(text)
        last = self._answers.get(command_type)
        if last is not None and last[0] == answer:
            return dict(last[1])
        data = decode(answer)["data"]
        if isinstance(data, dict) and not any(isinstance(v, (dict, list)) for v in data.values()):
            self._answers[command_type] = (answer, dict(data))
        return data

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
