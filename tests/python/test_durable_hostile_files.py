"""A durable database directory with hostile files in place of its own: a FIFO
where the manifest, the WAL watermark or a snapshot belongs is refused without
blocking, a control object larger than its format allows is refused from its
size, without reading it, and a damaged version field is reported as damage. Each open runs in a child process so that a
blocked open fails the test instead of hanging the run."""

import base64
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


def bounded_objects(path):
    """The control objects of a closed database that the open reads whole."""
    objects = {name: object_file(path, name) for name in ("manifest/current", "meta/wal-watermark", "snapshot")}
    for optional in ("manifest/branch-catalog", "manifest/pending-releases"):
        if object_file(path, optional).exists():
            objects[optional] = object_file(path, optional)
    objects["table manifest"] = next((path / "tables").glob("*/manifest" + OBJECT_SUFFIX))
    objects["timeline segment"] = next((path / "timeline").glob("*/*" + OBJECT_SUFFIX))
    return objects


@pytest.fixture
def closed_db_with_history(tmp_path):
    """A database whose close left a branch catalog, a table manifest and a
    timeline segment beside the manifest, watermark and snapshot."""
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=4 << 20)
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    run(db, {"type": "branch_create", "branch": "side"})
    value = base64.b64encode(b"x" * 2000).decode()
    for i in range(3000):  # more than the budget holds: tables are flushed
        run(db, {"type": "kv_put", "key": base64.b64encode(b"row%d" % i).decode(), "value": value})
    db.close()
    return path


def test_sparse_control_objects_past_their_largest_size_are_refused_unread(closed_db_with_history):
    """Each control object the open reads whole is refused from its size alone:
    a sparse 3 GiB file costs neither its length in memory nor the time to read it."""
    _, baseline_kib = open_in_child(closed_db_with_history.parent / "baseline")
    objects = bounded_objects(closed_db_with_history)
    assert {"manifest/branch-catalog", "table manifest", "timeline segment"} <= objects.keys()
    for label, target in objects.items():
        saved = target.read_bytes()
        with open(target, "r+b") as f:
            f.truncate(3 << 30)  # sparse: no disk used
        outcome, peak_kib = open_in_child(closed_db_with_history)
        error = outcome.get("error")
        assert error is not None, (label, outcome)
        assert error["retry_policy"] == "never", (label, error)
        assert error["code"].startswith(("corruption.", "data_loss.")), (label, error)
        # The refusal names the object (its file path or its object name).
        object_name = str(target.relative_to(closed_db_with_history)).removesuffix(OBJECT_SUFFIX)
        assert object_name in json.dumps(error), (label, error)
        # The refused open peaks near what opening a new database takes in the
        # same interpreter (an instrumented build raises both alike).
        assert peak_kib < baseline_kib + (1 << 20), label
        target.write_bytes(saved)
    assert open_in_child(closed_db_with_history)[0]["opened"]["value"]["value"] == "djE="


def test_a_damaged_version_field_is_damage_not_a_newer_writer(closed_db):
    """A version byte flipped upward fails the object's checksum: the open must
    not tell the user to upgrade, while a whole object of a newer version does."""
    import zlib

    target = object_file(closed_db, "manifest/current")
    saved = target.read_bytes()
    newer = bytearray(saved)
    newer[4:8] = (4).to_bytes(4, "little")
    target.write_bytes(bytes(newer))
    damaged, _ = open_in_child(closed_db)
    assert "newer version" not in damaged["error"]["message"], damaged
    assert damaged["error"]["code"].startswith(("corruption.", "data_loss.")), damaged
    newer[-4:] = zlib.crc32(bytes(newer[:-4])).to_bytes(4, "little")
    target.write_bytes(bytes(newer))
    whole, _ = open_in_child(closed_db)
    assert "written by a newer version" in whole["error"]["message"], whole
    target.write_bytes(saved)
    assert open_in_child(closed_db)[0]["opened"]["value"]["value"] == "djE="
