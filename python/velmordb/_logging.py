"""The engine's log events, delivered to Python's `logging` under the logger
"velmordb".

While the package is in use the engine queues its events (every level,
whatever VELMOR_LOG says; VELMOR_LOG only governs the engine's own stderr
lines). They are delivered by a daemon thread as they come, and by each
command before it returns, so the events a command caused are logged by the
time its result is back. Configure the logger as any other:

    logging.basicConfig(level=logging.INFO)          # everything from INFO up
    logging.getLogger("velmordb").setLevel(logging.DEBUG)

Each record carries the engine's component as `record.target` and the
event's named fields as the dict `record.fields`; the message shows them as
`message name="value" ...`. The engine's "trace" level is logged at TRACE (5).
"""

from __future__ import annotations

import logging
import os
import threading

import _velmordb

LOGGER_NAME = "velmordb"
TRACE = 5
logging.addLevelName(TRACE, "TRACE")

LEVELS = {"error": logging.ERROR, "warn": logging.WARNING, "info": logging.INFO, "debug": logging.DEBUG,
          "trace": TRACE}

logger = logging.getLogger(LOGGER_NAME)
# A library logs only where the application asked for it: without a handler
# of its own, warnings would otherwise reach stderr through logging's last resort.
logger.addHandler(logging.NullHandler())

_lock = threading.Lock()
_started_in: int | None = None  # the process that started capture (a fork starts its own)
_deliver_lock = threading.Lock()


def _render(message: str, fields: tuple[tuple[str, str], ...]) -> str:
    if not fields:
        return message
    shown = " ".join(f'{name}="{value}"' for name, value in fields)
    return f"{message} {shown}"


def _emit(events: list[tuple[str, str, str, tuple[tuple[str, str], ...]]]) -> None:
    for level_name, target, message, fields in events:
        level = LEVELS.get(level_name, logging.INFO)
        if not logger.isEnabledFor(level):
            continue
        record = logger.makeRecord(LOGGER_NAME, level, target, 0, _render(message, fields), None, None,
                                   extra={"target": target, "fields": dict(fields)})
        logger.handle(record)


def deliver() -> None:
    """Logs the events queued so far, in the order the engine logged them."""
    with _deliver_lock:  # one taker at a time keeps that order
        events = _velmordb.take_log()
        if events:
            _emit(events)


def _pump() -> None:
    while True:
        try:
            if _velmordb.wait_log(1.0):
                deliver()
        except Exception:  # the interpreter is shutting down
            return


def start() -> None:
    """Starts capture and the delivery thread (again in a forked child, which
    inherits the capture but not the thread)."""
    global _started_in
    with _lock:
        if _started_in == os.getpid():
            return
        _started_in = os.getpid()
        _velmordb.capture_log(True)
        threading.Thread(target=_pump, name="velmordb-log", daemon=True).start()


def _after_fork() -> None:
    global _lock, _deliver_lock
    _lock, _deliver_lock = threading.Lock(), threading.Lock()
    start()


os.register_at_fork(after_in_child=_after_fork)
