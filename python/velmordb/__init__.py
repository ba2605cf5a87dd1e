"""velmordb: an embedded multi-model database (key-value, JSON documents,
events, vectors, graphs) with branches and time travel.

    import velmordb

    with velmordb.open("my.db") as db:          # or velmordb.memory()
        db.kv.put(b"greeting", b"hello")
        db.json.set("user:1", {"name": "Ada"})
        seq = db.events.append("signup", {"user": 1})
        for key, value in db.kv.scan(b"gr"):
            print(key, value)

Failures raise `VelmorError` subclasses named after the error's class
(`NotFoundError`, `InvalidArgumentError`, `ConflictError`, ...).

Every version stays readable by default. `open(path,
retained_history_window=N)` (or `memory(retained_history_window=N)`) keeps
only the last N commit versions of each branch readable as of a version or a
time; older versions may be dropped, and reads or forks below that floor
raise `HistoryUnavailableError`.
"""

from __future__ import annotations

from ._native import load as _load_native

_velmordb = _load_native()

from ._database import Database, View, command_reference, memory, open, record_reference
from ._errors import (
    AccessDeniedError,
    AlreadyExistsError,
    AmbiguousCommitError,
    ConflictError,
    CorruptionError,
    DataLossError,
    FailedPreconditionError,
    HistoryUnavailableError,
    InternalError,
    InvalidArgumentError,
    InvalidCommandError,
    IoError,
    NotFoundError,
    ResourceExhaustedError,
    SerializationError,
    UnavailableError,
    UnsupportedError,
    VelmorError,
)
from ._hub import clone
from ._logging import start as _start_logging
from ._records import Edge, Event, Neighbor, Node, VectorMatch, VectorRecord, Version
from ._session import DatabaseClosedError

__version__: str = _velmordb.version()

# The engine's log lines go to the logger "velmordb" (see _logging.py).
_start_logging()

__all__ = [
    "Database", "View", "open", "memory", "clone", "command_reference", "record_reference", "__version__",
    "VelmorError", "NotFoundError", "AlreadyExistsError", "InvalidArgumentError", "FailedPreconditionError",
    "AccessDeniedError", "ConflictError", "AmbiguousCommitError", "HistoryUnavailableError", "UnsupportedError",
    "ResourceExhaustedError", "UnavailableError", "IoError", "CorruptionError", "DataLossError",
    "SerializationError", "InternalError", "InvalidCommandError", "DatabaseClosedError",
    "Event", "VectorMatch", "VectorRecord", "Node", "Edge", "Neighbor", "Version",
]
