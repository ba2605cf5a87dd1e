"""Errors of the velmordb package: one class per error class of the engine.

Every failed command carries an error status (class, code, message, retry
policy, suggested fix, details, ...). `VelmorError` exposes it; its subclass
is chosen by the status's "class", so callers can write
``except velmordb.NotFoundError``.
"""

from __future__ import annotations

import json
from typing import Any, Mapping

import _velmordb


class VelmorError(Exception):
    """A command failed. `status` is the whole error status as a dict."""

    error_class: str = ""

    def __init__(self, status: Mapping[str, Any]) -> None:
        self.status: dict[str, Any] = dict(status)
        super().__init__(f"{self.code}: {self.message}")

    @property
    def code(self) -> str:
        """The dotted error code, e.g. "not_found.engine.branch"."""
        return str(self.status.get("code", ""))

    @property
    def message(self) -> str:
        """The engine's message, naming what failed."""
        return str(self.status.get("message", ""))

    @property
    def retryable(self) -> bool:
        """True when the same request may succeed if tried again."""
        return bool(self.status.get("retryable", False))

    @property
    def retry_policy(self) -> str:
        """When the same request may succeed: "never", "after_state_change",
        "same_request", "idempotent_only" or "unknown"."""
        return str(self.status.get("retry_policy", ""))

    @property
    def commit_outcome(self) -> str:
        """What became of the command's commit: "not_applicable",
        "not_started", "definitely_not_committed", "maybe_committed" or
        "committed_post_commit_failed"."""
        return str(self.status.get("commit_outcome", ""))

    @property
    def suggested_fix(self) -> str:
        """What to do about it, in a sentence."""
        return str(self.status.get("suggested_fix", ""))

    @property
    def details(self) -> dict[str, str]:
        """The status's details as a dict of key to value (in their order)."""
        return {d["key"]: d["value"] for d in self.status.get("details", [])}

    @property
    def hints(self) -> list[str]:
        """Further hints, when the engine gives any."""
        return list(self.status.get("hints", []))


class NotFoundError(VelmorError):
    """What the command names does not exist (a branch, space, collection, graph, ...)."""

    error_class = "not_found"


class AlreadyExistsError(VelmorError):
    """What the command creates exists already."""

    error_class = "already_exists"


class InvalidArgumentError(VelmorError, ValueError):
    """A value of the command was refused (a ValueError too)."""

    error_class = "invalid_argument"


class FailedPreconditionError(VelmorError):
    """The database is not in a state the command needs."""

    error_class = "failed_precondition"


class AccessDeniedError(VelmorError):
    """The command is not allowed here (a read-only session or view, a path or the network)."""

    error_class = "access_denied"


class ConflictError(VelmorError):
    """A concurrent change got in the way; the command may succeed if tried again."""

    error_class = "conflict"


class AmbiguousCommitError(VelmorError):
    """Whether the commit happened is unknown: read before trying again."""

    error_class = "ambiguous_commit"


class HistoryUnavailableError(VelmorError):
    """The version or instant asked for is no longer readable."""

    error_class = "history_unavailable"


class UnsupportedError(VelmorError):
    """The command or option is not supported here."""

    error_class = "unsupported"


class ResourceExhaustedError(VelmorError):
    """A limit of memory, space or size was reached."""

    error_class = "resource_exhausted"


class UnavailableError(VelmorError):
    """The engine, a provider or the hub cannot answer now; try again later."""

    error_class = "unavailable"


class IoError(VelmorError):
    """Reading or writing a file failed."""

    error_class = "io"


class CorruptionError(VelmorError):
    """Stored data failed its checks."""

    error_class = "corruption"


class DataLossError(VelmorError):
    """Stored data is missing."""

    error_class = "data_loss"


class SerializationError(VelmorError):
    """A value could not be written or read in its stored form."""

    error_class = "serialization"


class InternalError(VelmorError):
    """A fault inside the engine."""

    error_class = "internal"


class InvalidCommandError(InvalidArgumentError):
    """The command text could not be read (an unknown type, a missing or
    misspelled field, a value of the wrong type). `message` is the reader's
    text; `code` is the engine's code for a command that is not a valid
    command object, "invalid_argument.executor.wire_request"."""

    CODE = "invalid_argument.executor.wire_request"

    def __init__(self, message: str) -> None:
        super().__init__({
            "class": "invalid_argument", "code": self.CODE, "message": message, "retry_policy": "never",
            "retryable": False, "commit_outcome": "not_started",
            "suggested_fix": "Send a well-formed command object (a `type` tag and the fields that command requires).",
        })


class DatabaseClosedError(FailedPreconditionError, RuntimeError):
    """The Database was closed; nothing can run on it any more."""

    CODE = "failed_precondition.engine.runtime_closed"

    def __init__(self, message: str = "database handle is closed") -> None:
        super().__init__({
            "class": "failed_precondition", "code": self.CODE, "message": message, "retry_policy": "never",
            "retryable": False, "commit_outcome": "not_started",
            "suggested_fix": "Open the database again (velmordb.open or velmordb.memory) before issuing more "
                             "commands.",
        })


# The bounds every commit is held to, by the reason the engine gives when a
# request passes one. A batch command is one commit: a kv or JSON entry is
# one change, an event two (the event and the log's head), so the largest
# batches are 4096 kv entries and 2047 events.
COMMIT_LIMITS: dict[str, int] = {
    "mutation count exceeds configured limit": 4096,
    "commit row count exceeds configured limit": 8192,
    "validation fact count exceeds configured limit": 8192,
}

PERSISTENCE_INVALID = "invalid_argument.engine.persistence"


def explained(status: Mapping[str, Any]) -> dict[str, Any]:
    """The status with a commit limit's reason and size in its message, where
    the engine keeps them in the details only."""
    status = dict(status)
    if status.get("code") != PERSISTENCE_INVALID:
        return status
    details = {d.get("key"): d.get("value") for d in status.get("details") or [] if isinstance(d, Mapping)}
    reason = details.get("reason")
    limit = COMMIT_LIMITS.get(str(reason))
    if limit is None:
        return status
    message = str(status.get("message", ""))
    if reason not in message:
        message = f"{message}: {reason} ({limit})"
    status["message"] = message
    status["suggested_fix"] = (
        f"One commit holds at most {limit} changes: a kv or JSON batch entry is one, an event two, a vector "
        f"one or more. Split the batch into smaller ones, or load large data with db.io.import_file "
        f"(Parquet, CSV or JSON Lines), which commits in chunks of its own.")
    return status


ERROR_CLASSES: dict[str, type[VelmorError]] = {
    cls.error_class: cls
    for cls in (
        NotFoundError, AlreadyExistsError, InvalidArgumentError, FailedPreconditionError,
        AccessDeniedError, ConflictError, AmbiguousCommitError, HistoryUnavailableError,
        UnsupportedError, ResourceExhaustedError, UnavailableError, IoError, CorruptionError,
        DataLossError, SerializationError, InternalError,
    )
}


def error_from_status(status: Mapping[str, Any]) -> VelmorError:
    """The VelmorError subclass instance for an error-status object."""
    status = explained(status)
    return ERROR_CLASSES.get(str(status.get("class")), VelmorError)(status)


def translate(error: Exception) -> Exception:
    """The package's exception for one raised by `_velmordb`."""
    if isinstance(error, _velmordb.VelmorNativeError):
        return error_from_status(json.loads(error.args[0]))
    if isinstance(error, ValueError) and str(error).startswith("invalid command: "):
        return InvalidCommandError(str(error)[len("invalid command: "):])
    return error
