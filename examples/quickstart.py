"""Open an in-memory Velmor database, ping it, store and read a value, catch a
typed error, then keep a value across a close in a durable directory
database."""

import tempfile
from pathlib import Path

import velmordb

print("velmor", velmordb.__version__)

with velmordb.memory() as db:
    print("ping ->", db.ping())
    print("default branch:", db.default_branch, "/ default space:", db.default_space)

    # Keys and values are bytes (str is taken as UTF-8).
    version = db.kv.put("greeting", "hello")
    print("kv.put -> version", version)
    print("kv.get ->", db.kv.get("greeting"))

    # A failure raises a VelmorError subclass carrying the engine's error status.
    try:
        db.branch("no-such-branch").kv.get("greeting")
    except velmordb.NotFoundError as error:
        print("error:", error.code, "-", error.message)
        print("retryable:", error.retryable, "/ fix:", error.suggested_fix)

    # A command the engine cannot read is an InvalidCommandError.
    try:
        db.execute({"type": "pong"})
    except velmordb.InvalidCommandError as error:
        print("rejected:", error.code, "-", error.message[:60])
print("closed")

# A durable database lives in a directory: its commits survive close and reopen.
with tempfile.TemporaryDirectory() as tmp:
    path = Path(tmp) / "db"
    with velmordb.open(path, durability="always") as db:
        db.kv.put("greeting", "kept")
    with velmordb.open(path) as db:
        print("after reopen kv.get ->", db.kv.get("greeting"))
