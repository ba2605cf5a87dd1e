"""A fork is a branch like any other in a durable database: its rows flush to its own table files under its own table
manifest (which lists the layer it reads its source through), so a fork holding more rows than the memory budget is
written, closed or killed, and opened again with every row, and the log is cut past it."""

import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _velmordb

MIB = 1 << 20
BUDGET = 4 * MIB
SOURCE_ROWS = 20_000
FORK_ROWS = 150_000
BATCH = 2000


def b64(text):
    return base64.b64encode(text.encode()).decode()


def run(db, command):
    return json.loads(db.execute(json.dumps(command)))["data"]


def write_source_and_fork(db):
    """Rows on the source, some of them still in memory at the fork; then many more rows on the fork than the
    budget holds, some overwriting what the fork inherited."""
    for start in range(0, SOURCE_ROWS, BATCH):
        run(db, {"type": "kv_batch_put", "entries": [
            {"key": b64(f"s{i:07d}"), "value": b64(f"source-{i}")} for i in range(start, start + BATCH)]})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "fork"})
    for start in range(0, FORK_ROWS, BATCH):
        run(db, {"type": "kv_batch_put", "branch": "fork", "entries": [
            {"key": b64(f"f{i:07d}"), "value": b64(f"fork-{i}-" + "x" * 40)} for i in range(start, start + BATCH)]})
    run(db, {"type": "kv_batch_put", "branch": "fork", "entries": [
        {"key": b64(f"s{i:07d}"), "value": b64(f"overwritten-{i}")} for i in range(0, SOURCE_ROWS, 7)]})
    # The source goes on after the fork; the fork must not see it.
    run(db, {"type": "kv_put", "key": b64("s0000001"), "value": b64("source-later")})


def check_every_row(db):
    assert run(db, {"type": "kv_count", "branch": "fork"}) == SOURCE_ROWS + FORK_ROWS
    assert run(db, {"type": "kv_count"}) == SOURCE_ROWS
    for i in list(range(0, SOURCE_ROWS, 997)) + [1, 7, SOURCE_ROWS - 1]:
        got = run(db, {"type": "kv_get", "branch": "fork", "key": b64(f"s{i:07d}")})
        want = f"overwritten-{i}" if i % 7 == 0 else f"source-{i}"
        assert got["value"]["value"] == b64(want), i
    assert run(db, {"type": "kv_get", "key": b64("s0000001")})["value"]["value"] == b64("source-later")
    for i in list(range(0, FORK_ROWS, 1231)) + [FORK_ROWS - 1]:
        got = run(db, {"type": "kv_get", "branch": "fork", "key": b64(f"f{i:07d}")})
        assert got["found"] and got["value"]["value"] == b64(f"fork-{i}-" + "x" * 40), i
    assert not run(db, {"type": "kv_get", "key": b64("f0000000")})["found"]


def bytes_under(path, family):
    total = 0
    for root, _, files in os.walk(os.path.join(path, family)):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def check_files(path):
    """The fork's rows are in table files: neither the log nor the checkpoint snapshot carries them."""
    assert bytes_under(path, "tables") > 5 * MIB
    assert bytes_under(path, "wal") < 2 * MIB, bytes_under(path, "wal")
    assert bytes_under(path, "snapshots") < MIB, bytes_under(path, "snapshots")


CHILD = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, sys.argv[3])
    import _velmordb
    from test_fork_flush import write_source_and_fork
    db = _velmordb.Handle.open_durable(sys.argv[1], memory_budget=int(sys.argv[2]), durability=sys.argv[4])
    write_source_and_fork(db)
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_fork_larger_than_the_budget_flushes_and_survives_close_and_kill(tmp_path, durability):
    path = str(tmp_path / "db")
    db = _velmordb.Handle.open_durable(path, memory_budget=BUDGET, durability=durability)
    write_source_and_fork(db)
    check_every_row(db)
    db.close()
    check_files(path)
    for _ in range(2):
        db = _velmordb.Handle.open_durable(path, memory_budget=BUDGET, durability=durability)
        try:
            check_every_row(db)
        finally:
            db.close()
        check_files(path)

    killed = str(tmp_path / "killed")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, killed, str(BUDGET), os.path.dirname(__file__), durability],
                           env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == -9, child.stderr
    for _ in range(2):
        db = _velmordb.Handle.open_durable(killed, memory_budget=BUDGET, durability=durability)
        try:
            check_every_row(db)
        finally:
            db.close()
        check_files(killed)
