"""Which process holds a database's writer lock, to name it when an open is
refused. The lock is an open-file-description lock, which /proc/locks lists
without its process; the process is found by the open file that carries it
(/proc/PID/fdinfo shows the locks set through each descriptor). Processes of
other users cannot be looked into and are not found."""

from __future__ import annotations

import os
from pathlib import Path

from ._errors import FailedPreconditionError

WRITER_LOCK = "failed_precondition.engine.writer_lock"


def _lock_files(database: str) -> list[os.stat_result]:
    try:
        return [entry.stat() for entry in Path(database, "locks").iterdir() if entry.is_file()]
    except OSError:
        return []


def _command_line(pid: str) -> str:
    try:
        raw = Path("/proc", pid, "cmdline").read_bytes()
    except OSError:
        return ""
    return " ".join(part.decode(errors="replace") for part in raw.split(b"\0") if part)


def _holds_write_lock(pid: str, fd: str) -> bool:
    try:
        info = Path("/proc", pid, "fdinfo", fd).read_text()
    except OSError:
        return False
    return any(line.startswith("lock:") and "WRITE" in line for line in info.splitlines())


def writer_lock_holder(database: str) -> tuple[int, str] | None:
    """(pid, command line) of a process holding a write lock on one of the
    database's lock files, or None when none can be seen."""
    wanted = {(st.st_dev, st.st_ino) for st in _lock_files(database)}
    if not wanted:
        return None
    for pid in (name for name in os.listdir("/proc") if name.isdigit()):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in wanted and _holds_write_lock(pid, fd):
                return int(pid), _command_line(pid)
    return None


def naming_the_holder(error: FailedPreconditionError, path: str, what_to_do: str) -> FailedPreconditionError:
    """A refused open as it was, or, when the refusal is the writer lock,
    with the process that holds the database and what to do about it."""
    if error.code != WRITER_LOCK:
        return error
    holder = writer_lock_holder(path)
    who = (f"process {holder[0]} ({holder[1] or 'command line unknown'})" if holder
           else "another process (not visible from here)")
    status = {**error.status, "message": f"the database {path} is open by {who}", "suggested_fix": what_to_do}
    if holder:
        status["details"] = [*status.get("details", []), {"key": "holder_pid", "value": str(holder[0])}]
    return FailedPreconditionError(status)
