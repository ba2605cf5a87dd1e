"""A durable database maintains itself on named background threads: writes far beyond a small memory budget go
through without a client-visible error while the workers flush and checkpoint, close stops every thread and leaves
the directory finished and unlocked, and the storage report counts the maintenance passes that ran."""

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

from conftest import b64, data, open_durable, wait_until

BUDGET = 4 << 20
VALUE_SIZE = 4096


def maintenance_threads():
    names = []
    for comm in Path("/proc/self/task").glob("*/comm"):
        try:
            names.append(comm.read_text().strip())
        except OSError:  # the thread ended while we looked
            pass
    return sorted(name for name in names if name.startswith("velmor-"))


def threads():
    """The ids of the process's threads."""
    return sorted(int(task.name) for task in Path("/proc/self/task").iterdir())


def open_files():
    names = []
    for fd in Path("/proc/self/fd").iterdir():
        try:
            names.append(os.readlink(fd))
        except OSError:  # closed while we looked
            pass
    return names


def mapped_files():
    """The files mapped into the process (the path column of its maps)."""
    lines = Path("/proc/self/maps").read_text().splitlines()
    return [line.split(None, 5)[5] for line in lines if len(line.split(None, 5)) == 6]


def value_of(branch, key, round_):
    return (f"{branch}:{key}:{round_}:".encode() * (VALUE_SIZE // 8))[:VALUE_SIZE]


def put(db, branch, key, round_):
    data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value_of(branch, key, round_))})


READER = """
import base64, json, sys
import _velmordb
db = _velmordb.Handle.open_durable(sys.argv[1])
expected = json.loads(open(sys.argv[2]).read())
missing = []
for key, value in expected.items():
    got = json.loads(db.execute(json.dumps({"type": "kv_get", "key": base64.b64encode(key.encode()).decode()})))
    found = got["data"]["value"]
    if found is None or found["value"] != value:
        missing.append(key)
db.close()
print(len(expected) - len(missing))
"""


def test_close_after_a_burst_stops_every_thread_and_hands_over_the_directory(tmp_path):
    path = tmp_path / "db"
    before = threads()
    db = open_durable(path, memory_budget=BUDGET)
    assert maintenance_threads(), "a durable handle runs named maintenance threads"
    keys = [f"key{i:04d}" for i in range(300)]
    expected = {}
    for i in range(3 * BUDGET // VALUE_SIZE):
        key = keys[i % len(keys)]
        put(db, "default", key, i)
        expected[key] = b64(value_of("default", key, i))

    # Close returns (a close that waits on its workers for ever fails the run through the per-test time limit)
    # with every maintenance thread joined.
    assert db.close() is None
    assert maintenance_threads() == []

    # Nothing of the handle is left that could write into the directory
    # later: no thread of its own, no open file and no mapping there. (A
    # wait-and-see check could only hope to catch a late writer.)
    assert threads() == before, "every thread the handle started has ended"
    inside = str(path) + os.sep
    assert [fd for fd in open_files() if fd.startswith(inside)] == []
    assert [m for m in mapped_files() if m.startswith(inside)] == []

    rows = tmp_path / "rows.json"
    rows.write_text(json.dumps(expected))
    reader = subprocess.run(
        [sys.executable, "-c", READER, str(path), str(rows)], capture_output=True, text=True, timeout=60,
        env=dict(os.environ),
    )
    assert reader.returncode == 0, reader.stderr
    assert int(reader.stdout.strip()) == len(expected)
    assert db.close() is None


def test_sustained_writes_on_two_branches_never_fail_and_read_back_after_reopen(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    data(db, {"type": "branch_create", "branch": "side"})
    keys = [f"key{i:04d}" for i in range(400)]
    rounds = 8 * BUDGET // VALUE_SIZE
    errors = []
    last = {"default": {}, "side": {}}

    def writer(branch):
        try:
            for i in range(rounds):
                key = keys[i % len(keys)]
                put(db, branch, key, i)
                last[branch][key] = i
        except Exception as error:  # noqa: BLE001 - every failure is the test's finding
            errors.append(repr(error))

    threads = [threading.Thread(target=writer, args=(branch,)) for branch in ("default", "side")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # A flushed table is live once a later background step publishes its table manifest.
    wait_until(lambda: data(db, {"type": "storage", "audit": True})["live_table_objects"] > 0)
    db.close()

    db = open_durable(path, memory_budget=BUDGET)
    for branch in ("default", "side"):
        for key, round_ in last[branch].items():
            got = data(db, {"type": "kv_get", "branch": branch, "key": b64(key)})
            assert got["value"]["value"] == b64(value_of(branch, key, round_)), (branch, key)
    db.close()


def test_storage_report_counts_the_passes_the_workers_ran(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    fresh = data(db, {"type": "storage"})["reclaim"]
    for i in range(3 * BUDGET // VALUE_SIZE):
        put(db, "default", f"key{i % 200:04d}", i)

    def passes_ran():
        # The workers' checkpoint after the burst truncates the log (a WAL
        # truncation pass); the sweep and purge passes may come before it.
        storage = data(db, {"type": "storage"})
        reclaim = storage["reclaim"]
        return storage if (reclaim["total_passes"] > fresh["total_passes"] and "last_wal_truncation" in reclaim
                           and reclaim["pending_reclaim_tasks"] == 0) else None

    storage = wait_until(passes_ran, describe=lambda: {"at_start": fresh, "now": data(db, {"type": "storage"})})
    reclaim = storage["reclaim"]
    assert reclaim["total_passes"] >= reclaim["reclaimed_passes"] + reclaim["deferred_passes"]
    assert reclaim["pending_reclaim_tasks"] == 0
    assert storage["live_table_objects"] > 0
    db.close()
