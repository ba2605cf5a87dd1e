"""A durable database directory with hostile files in place of its own: a FIFO
where the manifest, the WAL watermark or a snapshot belongs is refused without
blocking, and a snapshot file larger than any snapshot can be is refused from
its size, without reading it. Each open runs in a child process so that a
blocked open fails the test instead of hanging the run."""

import json
import os
import subprocess
import sys

import pytest

from conftest import open_durable, run

OBJECT_SUFFIX = ".object@"

CHILD = r"""
import json, resource, sys
import _velmordb
try:
    db = _velmordb.Handle.open_durable(sys.argv[1])
    got = json.loads(db.execute('{"type":"kv_get","key":"azE="}'))["data"]
    db.close()
    print(json.dumps({"opened": got}))
except _velmordb.VelmorNativeError as e:
    print(json.dumps({"error": json.loads(e.args[0])}))
print(json.dumps({"peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def open_in_child(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=60,
                              env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("opening the database blocked")
    assert done.returncode == 0, done.stderr
    outcome, peak = [json.loads(line) for line in done.stdout.splitlines()[-2:]]
    return outcome, peak["peak_kib"]


@pytest.fixture
def closed_db(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path)
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    db.close()
    return path


def object_file(path, relative):
    if relative == "snapshot":
        [found] = (path / "snapshots").glob("*" + OBJECT_SUFFIX)
        return found
    return path / (relative + OBJECT_SUFFIX)


@pytest.mark.parametrize("relative", ["manifest/current", "meta/wal-watermark", "snapshot"])
def test_fifo_in_place_of_an_object_is_refused(closed_db, relative):
    target = object_file(closed_db, relative)
    saved = target.read_bytes()
    target.unlink()
    os.mkfifo(target)
    outcome, _ = open_in_child(closed_db)
    assert outcome["error"]["code"], outcome
    target.unlink()
    target.write_bytes(saved)
    assert open_in_child(closed_db)[0]["opened"]["value"]["value"] == "djE="


def test_sparse_snapshot_larger_than_any_snapshot_is_refused_unread(closed_db):
    target = object_file(closed_db, "snapshot")
    saved = target.read_bytes()
    with open(target, "r+b") as f:
        f.truncate(3 << 30)  # sparse: no disk used
    outcome, peak_kib = open_in_child(closed_db)
    assert outcome["error"]["code"], outcome
    # The 3 GiB were never read into memory: the refused open peaks near what
    # opening a new database takes in the same interpreter (an instrumented
    # build raises both alike).
    _, baseline_kib = open_in_child(closed_db.parent / "baseline")
    assert peak_kib < baseline_kib + (1 << 20)
    target.write_bytes(saved)
    assert open_in_child(closed_db)[0]["opened"]["value"]["value"] == "djE="
