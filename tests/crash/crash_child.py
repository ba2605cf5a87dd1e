"""Writes to a durable database until it is killed.

Prints one line per acknowledged operation, after `execute` returned. The
"rows" workload writes "kv <i>" for the row k<i> = v<i> and "ev <sequence>"
for an event; the "branches" workload writes "create <i>" for the branch
b<i>, "put <i>" for its row k = v<i> and "delete <i>" when every other
branch is deleted again. The parent kills this process with SIGKILL at a
moment of its choosing."""

import base64
import json
import os
import sys
import time
from pathlib import Path

import _velmordb

# The "window" workload's retained history window, in commit versions.
WINDOW = 500
# How long the "forks" workload waits for the background to materialize the
# fork before it gives up (and fails its test); it takes well under a second.
MATERIALIZE_SECONDS = 120


def b64(text):
    return base64.b64encode(text.encode()).decode()


def branches(db):
    i = 0
    while True:
        db.execute(json.dumps({"type": "branch_create", "branch": f"b{i}"}))
        print(f"create {i}", flush=True)
        db.execute(json.dumps({"type": "kv_put", "branch": f"b{i}", "key": b64("k"), "value": b64(f"v{i}")}))
        print(f"put {i}", flush=True)
        if i % 2 == 0:
            db.execute(json.dumps({"type": "branch_delete", "branch": f"b{i}"}))
            print(f"delete {i}", flush=True)
        i += 1


def materialized_tables(tables):
    """The table objects the background wrote for a fork (its own, not the parent's). The database is open:
    os.walk skips a level folder that a compaction empties and removes while it is walked, where Path.glob
    raises."""
    return [name for _, _, names in os.walk(tables) for name in names
            if name.startswith("maintenance-materialization-") and "-table-" in name and name.endswith(".object@")]


def forks(db, pad):
    def put(branch, key, value):
        db.execute(json.dumps({"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)}))

    for i in range(1500):
        put("default", f"k{i % 300:06d}", f"v{i}{pad}")
        print(f"kv {i}", flush=True)
    answer = json.loads(db.execute(json.dumps({"type": "branch_fork_current", "source": "default", "branch": "f"})))
    print("fork 300", flush=True)
    # The kill must land after the background materialized the fork into
    # table objects of its own, beside the fork's table manifest: the parent
    # kills only after the "materialized" line. A fork that is never
    # materialized ends the child with an error instead of a kill, which
    # fails the test.
    tables = Path(sys.argv[1]) / "tables" / answer["data"]["branch_id"]
    deadline = time.monotonic() + MATERIALIZE_SECONDS
    while not ((tables / "manifest.object@").exists() and materialized_tables(tables)):
        if time.monotonic() > deadline:
            sys.exit(f"the fork was not materialized within {MATERIALIZE_SECONDS} s: {tables} holds no table of its own")
        time.sleep(0.01)
    print("materialized", flush=True)
    i = 0
    while True:
        put("default", f"k{i % 300:06d}", f"w{i}{pad}")
        print(f"over {i}", flush=True)
        if i % 5 == 0:
            put("f", f"c{i}", f"x{i}")
            print(f"own {i}", flush=True)
        i += 1


def window(db, pad):
    # Overwrites 300 rows over and over: compactions drop the versions the
    # retained history window no longer covers.
    i = 0
    while True:
        answer = json.loads(db.execute(json.dumps({"type": "kv_put", "key": b64(f"k{i % 300:06d}"),
                                                   "value": b64(f"w{i}{pad}")})))
        commit = answer["data"]["commit"]
        print(f"over {i} {commit['version']} {commit['timestamp']}", flush=True)
        i += 1


def main():
    path, durability = sys.argv[1], sys.argv[2]
    workload = sys.argv[3] if len(sys.argv) > 3 else "rows"
    # "budget": the rows workload with 2 KiB values under a 4 MiB memory
    # budget, so tables are flushed to table objects while it runs.
    options = {"memory_budget": 4 << 20} if workload in ("budget", "forks", "window") else {}
    if workload == "window":
        options["retained_history_window"] = WINDOW
    pad = "." * 2048 if workload in ("budget", "forks", "window") else ""
    db = _velmordb.Handle.open_durable(path, durability=durability, **options)
    print("open", flush=True)
    if workload == "branches":
        branches(db)
    if workload == "forks":
        forks(db, pad)
    if workload == "window":
        window(db, pad)
    i = 0
    while True:
        db.execute(json.dumps({"type": "kv_put", "key": b64(f"k{i:06d}"), "value": b64(f"v{i}{pad}")}))
        print(f"kv {i}", flush=True)
        if i % 3 == 0:
            answer = json.loads(db.execute(json.dumps({"type": "event_append", "event_type": "tick",
                                                       "payload": {"i": i}})))
            print(f"ev {answer['data']['sequence']}", flush=True)
        i += 1


if __name__ == "__main__":
    main()
