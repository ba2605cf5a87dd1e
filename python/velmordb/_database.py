"""Database: an open Velmor database and the views scoped to a branch,
a space or a point in the past."""

from __future__ import annotations

import copy
import os
from types import TracebackType
from typing import Any, Mapping

import _velmordb

from ._branches import Branches, Spaces
from ._errors import translate
from ._events import Events
from ._graphs import Graphs
from ._hub import Hub
from ._inference import Inference
from ._io import Files
from ._json import Documents
from ._kv import KV
from ._session import Envelope, Scope, Session, reference
from ._vectors import Vectors


class View:
    """The data of a database seen from one branch and space (the session's
    own when not named), now or at a past version. Every accessor of a view
    works in its scope; `Database` is the view of the session's scope."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope
        self.kv = KV(scope)
        self.json = Documents(scope)
        self.events = Events(scope)
        self.vectors = Vectors(scope)
        self.graphs = Graphs(scope)
        self.spaces = Spaces(scope)
        self.branches = Branches(scope)
        self.io = Files(scope)
        self.inference = Inference(scope)
        self.hub = Hub(scope)

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={getattr(self._scope, k)!r}" for k in ("branch", "space", "as_of", "as_of_time")
                          if getattr(self._scope, k) is not None)
        return f"<velmordb view of {self._scope.session.description}{': ' + shown if shown else ''}>"

    @property
    def closed(self) -> bool:
        """True once the database was closed."""
        return self._scope.session.closed

    def branch(self, name: str) -> "View":
        """This view on branch `name`."""
        return View(self._scope.narrowed(branch=name))

    def space(self, name: str) -> "View":
        """This view in space `name`."""
        return View(self._scope.narrowed(space=name))

    def as_of(self, version: int) -> "View":
        """A read-only view of the data as it was at commit `version`."""
        return View(self._scope.narrowed(as_of=version, as_of_time=None))

    def as_of_time(self, micros: int) -> "View":
        """A read-only view of the data as it was at a wall-clock instant
        (microseconds since the Unix epoch)."""
        return View(self._scope.narrowed(as_of=None, as_of_time=micros))

    def describe(self) -> dict[str, Any]:
        """Branches, spaces, counts per data model, configuration and capabilities."""
        return self._scope.run_bare("describe")

    def info(self) -> dict[str, Any]:
        """The engine's version, whether the database is durable, its default
        branch, branch and space counts and memory budget."""
        return self._scope.run_bare("info")

    def health(self) -> dict[str, Any]:
        """The database's health: an overall "status" and that of its
        identity, registry and branch and space catalogs."""
        return self._scope.run_bare("health")

    def metrics(self) -> dict[str, Any]:
        """The database's state in numbers: target, durability, branch and
        space counts, control status."""
        return self._scope.run_bare("metrics")

    def storage(self, *, audit: bool = False) -> dict[str, Any]:
        """How much storage a durable database uses, by kind of object;
        `audit` also checks the files against that accounting (slower). A
        database in memory raises UnsupportedError."""
        return self._scope.run("storage", audit=audit)

    def ping(self) -> Any:
        """The engine's answer to a ping: a cheap round trip that shows the
        database is open and answering."""
        return self._scope.run_bare("ping")


class Database(View):
    """An open Velmor database. Use it as a context manager, or call
    `close()`; every use after closing raises.

    The accessors: `kv`, `json`, `events`, `vectors`, `graphs`, `branches`,
    `spaces`, `io` (import and export), `inference` and `hub`; `branch(name)`,
    `space(name)`, `as_of(version)` and `as_of_time(micros)` give views with
    the same accessors."""

    def __init__(self, handle: Any, description: str) -> None:
        session = Session(handle, description)
        super().__init__(Scope(session))
        self._session = session

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<velmordb.Database {self._session.description} ({state})>"

    def __enter__(self) -> "Database":
        self._session.handle()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Closes the database (a second close does nothing)."""
        self._session.close()

    def execute(self, command: Mapping[str, Any] | str) -> Envelope:
        """Runs one command given as a dict or as JSON text, unchanged by any
        scope; returns the envelope ({"type": ..., "data": ...})."""
        return self._session.execute(command)

    @property
    def default_branch(self) -> str:
        """The branch commands use when they name none."""
        return self._session.handle().default_branch()

    @property
    def default_space(self) -> str:
        """The space commands use when they name none."""
        return self._session.handle().default_space()

    def use(self, branch: str | None = None, space: str | None = None) -> None:
        """Changes the session's default branch and/or space."""
        self._session.handle().set_scope(branch=branch, space=space)


def open(path: str | os.PathLike[str], durability: str | None = None,
         memory_budget: int | None = None, retained_history_window: int | None = None) -> Database:
    """Opens (or creates) the durable database in directory `path`. A new
    database is made only in a missing or empty directory: one that holds
    other files and no database is refused (InvalidArgumentError).

    `durability` is "standard" (the default) or "always" (every commit
    synced before it returns); `memory_budget` caps memory in bytes.
    `retained_history_window` (a positive number of commit versions) keeps
    that much history behind each branch's newest version readable and lets
    older versions be dropped; omitted, every version is kept."""
    options: dict[str, Any] = {}
    if durability is not None:
        options["durability"] = durability
    if memory_budget is not None:
        options["memory_budget"] = memory_budget
    if retained_history_window is not None:
        options["retained_history_window"] = retained_history_window
    location = os.fspath(path)
    try:
        handle = _velmordb.Handle.open_durable(location, **options)
    except _velmordb.VelmorNativeError as error:
        raise translate(error) from None
    return Database(handle, location)


def memory(retained_history_window: int | None = None) -> Database:
    """A new in-memory database, gone when closed. `retained_history_window`
    is as for `open`."""
    options: dict[str, Any] = {}
    if retained_history_window is not None:
        options["retained_history_window"] = retained_history_window
    try:
        handle = _velmordb.Handle.open_cache(**options)
    except _velmordb.VelmorNativeError as error:
        raise translate(error) from None
    return Database(handle, ":memory:")


def command_reference() -> list[dict[str, Any]]:
    """Every command with the fields its reader takes (name, type, presence,
    default, alias), in the engine's command order."""
    return copy.deepcopy(reference()["commands"])


def record_reference() -> list[dict[str, Any]]:
    """The nested records command fields name (batch entries, filters,
    requests, ...) with their fields."""
    return copy.deepcopy(reference()["records"])
