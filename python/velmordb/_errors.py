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
        return str(self.status.get("message", ""))

    @property
    def retryable(self) -> bool:
        """True when the same request may succeed if tried again."""
        return bool(self.status.get("retryable", False))

    @property
    def retry_policy(self) -> str:
        return str(self.status.get("retry_policy", ""))

    @property
    def commit_outcome(self) -> str:
        return str(self.status.get("commit_outcome", ""))

    @property
    def suggested_fix(self) -> str:
        return str(self.status.get("suggested_fix", ""))

    @property
    def details(self) -> dict[str, str]:
        """The status's details as a dict of key to value (in their order)."""
        return {d["key"]: d["value"] for d in self.status.get("details", [])}

    @property
    def hints(self) -> list[str]:
        return list(self.status.get("hints", []))


class NotFoundError(VelmorError):
    error_class = "not_found"


class AlreadyExistsError(VelmorError):
    error_class = "already_exists"


class InvalidArgumentError(VelmorError, ValueError):
    error_class = "invalid_argument"


class FailedPreconditionError(VelmorError):
    error_class = "failed_precondition"


class AccessDeniedError(VelmorError):
    error_class = "access_denied"


class ConflictError(VelmorError):
    error_class = "conflict"


class AmbiguousCommitError(VelmorError):
    error_class = "ambiguous_commit"


class HistoryUnavailableError(VelmorError):
    error_class = "history_unavailable"


class UnsupportedError(VelmorError):
    error_class = "unsupported"


class ResourceExhaustedError(VelmorError):
    error_class = "resource_exhausted"


class UnavailableError(VelmorError):
    error_class = "unavailable"


class IoError(VelmorError):
    error_class = "io"


class CorruptionError(VelmorError):
    error_class = "corruption"


class DataLossError(VelmorError):
    error_class = "data_loss"


class SerializationError(VelmorError):
    error_class = "serialization"


class InternalError(VelmorError):
    error_class = "internal"


class InvalidCommandError(VelmorError, ValueError):
    """The command text could not be read (an unknown type, a missing or
    misspelled field, a value of the wrong type). It has no error status of
    the engine: `code` is empty and `message` is the reader's text."""

    def __init__(self, message: str) -> None:
        self.status = {"message": message}
        Exception.__init__(self, message)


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
    return ERROR_CLASSES.get(str(status.get("class")), VelmorError)(status)


def translate(error: Exception) -> Exception:
    """The package's exception for one raised by `_velmordb`."""
    if isinstance(error, _velmordb.VelmorNativeError):
        return error_from_status(json.loads(error.args[0]))
    if isinstance(error, ValueError) and str(error).startswith("invalid command: "):
        return InvalidCommandError(str(error)[len("invalid command: "):])
    return error
