"""A writer killed with SIGKILL at a random moment: the reopened database holds every commit the writer saw
acknowledged, under "always" and "standard" alike (the process dies, the operating system does not), and what it
holds is a prefix of the writes whose event chain verifies.

VELMOR_CRASH_TRIALS sets the trials per durability mode (default 3, to keep the suite fast)."""

import base64
import json
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import _velmordb

CHILD = Path(__file__).with_name("crash_child.py")
TRIALS = int(os.environ.get("VELMOR_CRASH_TRIALS", "3"))


def b64(text):
    return base64.b64encode(text.encode()).decode()


def run(db, command):
    return json.loads(db.execute(json.dumps(command)))["data"]


def kill_after(path, durability, acknowledgements, workload="rows"):
    """Starts the writer, kills it once it has reported that many commits (or
    a little later), and returns every line it printed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, str(CHILD), str(path), durability, workload], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line.strip())
            if len(lines) > acknowledgements:
                break
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        # Whatever the child printed before it died is still in the pipe.
        lines.extend(line.strip() for line in child.stdout.read().splitlines())
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL, child.stderr.read()
    assert lines and lines[0] == "open"
    return lines[1:]


def check_reopened(path, lines, pad="", **options):
    rows = [int(line.split()[1]) for line in lines if line.startswith("kv ")]
    events = [int(line.split()[1]) for line in lines if line.startswith("ev ")]
    db = _velmordb.Handle.open_durable(str(path), **options)
    try:
        listed = run(db, {"type": "kv_list", "limit": 100000})["items"]
        present = [int(base64.b64decode(key).decode()[1:]) for key in listed]
        # A prefix of the writes, holding every acknowledged one.
        assert present == list(range(len(present)))
        assert len(present) >= len(rows)
        for i in [0, len(present) // 2, len(present) - 1] if present else []:
            value = run(db, {"type": "kv_get", "key": b64(f"k{i:06d}")})["value"]["value"]
            assert base64.b64decode(value).decode() == f"v{i}{pad}"
        count = run(db, {"type": "event_count"})["count"]
        assert count >= len(events) and events == list(range(len(events)))
        # An event is appended after the row of the same i, so the log holds no event past the rows.
        assert count <= (len(present) + 2) // 3
        chain = run(db, {"type": "event_verify_chain"})
        assert chain["valid"] is True and chain["length"] == count
        # The database takes new writes above what survived.
        run(db, {"type": "kv_put", "key": b64("after"), "value": b64("crash")})
        run(db, {"type": "event_append", "event_type": "after", "payload": {}})
        assert run(db, {"type": "event_verify_chain"})["valid"] is True
    finally:
        db.close()
    return len(present)


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_killed_writer_keeps_every_acknowledged_commit(tmp_path, durability):
    rng = random.Random(f"{durability}-{TRIALS}")
    for trial in range(TRIALS):
        path = tmp_path / f"db{trial}"
        lines = kill_after(path, durability, rng.randrange(1, 400))
        check_reopened(path, lines)


def test_killed_writer_with_a_small_budget_keeps_every_acknowledged_commit(tmp_path):
    # Rows beyond the budget are flushed while the writer runs; each reopen's
    # close checkpoints and truncates the log before the next life.
    path = tmp_path / "db"
    rng = random.Random(f"budget-{TRIALS}")
    for _ in range(max(TRIALS, 2)):
        lines = kill_after(path, "standard", rng.randrange(2500, 4000), "budget")
        rows = [int(line.split()[1]) for line in lines if line.startswith("kv ")]
        db = _velmordb.Handle.open_durable(str(path), memory_budget=4 << 20)
        try:
            assert run(db, {"type": "kv_count"}) >= len(rows)
            assert run(db, {"type": "storage"})["live_table_objects"] > 0
            for i in [0, len(rows) // 2, len(rows) - 1]:
                value = run(db, {"type": "kv_get", "key": b64(f"k{i:06d}")})["value"]["value"]
                assert base64.b64decode(value).decode() == f"v{i}" + "." * 2048
        finally:
            db.close()
        assert len(list((path / "snapshots").glob("*.object@"))) == 1


def test_killed_twice_keeps_both_lives(tmp_path):
    path = tmp_path / "db"
    first = kill_after(path, "standard", 50)
    kept = check_reopened(path, first)
    # The second life continues the same keys above what the first one left.
    second = kill_after(path, "always", 50)
    rows = [int(line.split()[1]) for line in second if line.startswith("kv ")]
    db = _velmordb.Handle.open_durable(str(path))
    try:
        assert run(db, {"type": "kv_count"}) >= max(kept, len(rows)) + 1
        assert run(db, {"type": "event_verify_chain"})["valid"] is True
    finally:
        db.close()


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_killed_during_branch_operations(tmp_path, durability):
    rng = random.Random(f"branches-{durability}-{TRIALS}")
    for trial in range(TRIALS):
        path = tmp_path / f"db{trial}"
        lines = [line.split() for line in kill_after(path, durability, rng.randrange(1, 200), "branches")]
        db = _velmordb.Handle.open_durable(str(path))
        try:
            names = {item["name"] for item in run(db, {"type": "branch_list"})["items"]}
            for op, i in ((op, int(i)) for op, i in lines):
                # Every acknowledged create, row and delete is there; a branch
                # whose delete was never acknowledged may or may not be.
                if op == "delete":
                    assert f"b{i}" not in names
                elif i % 2 == 1:
                    assert f"b{i}" in names
                    if op == "put":
                        value = run(db, {"type": "kv_get", "branch": f"b{i}", "key": b64("k")})["value"]["value"]
                        assert base64.b64decode(value).decode() == f"v{i}"
            # The catalog takes new branches, names of deleted ones included,
            # and a re-created name never gets the deleted branch's rows back.
            run(db, {"type": "branch_create", "branch": "fresh"})
            if ["delete", "0"] in lines:
                run(db, {"type": "branch_create", "branch": "b0"})
                assert run(db, {"type": "kv_get", "branch": "b0", "key": b64("k")})["found"] is False
        finally:
            db.close()


def test_killed_while_a_fork_of_a_flushed_parent_is_materialized(tmp_path):
    # The fork shares the parent's flushed tables and is materialized in the
    # background while the parent overwrites every row; after a kill the fork
    # holds exactly its fork-time rows and its own acknowledged ones.
    rng = random.Random(f"forks-{TRIALS}")
    pad = "." * 2048
    for trial in range(max(TRIALS, 2)):
        path = tmp_path / f"db{trial}"
        # The kill comes after "open", 1500 rows, "fork 300" and "materialized".
        lines = [line.split() for line in kill_after(path, "standard", rng.randrange(1503, 2400), "forks")]
        assert lines[1500:1502] == [["fork", "300"], ["materialized"]], lines[1500:1503]
        own = [int(line[1]) for line in lines if line[0] == "own"]
        over = [int(line[1]) for line in lines if line[0] == "over"]
        for _ in range(2):  # after the kill, then after a clean close
            db = _velmordb.Handle.open_durable(str(path), memory_budget=4 << 20)
            try:
                for j in sorted(rng.sample(range(300), 25)) + [0, 299]:
                    value = run(db, {"type": "kv_get", "branch": "f", "key": b64(f"k{j:06d}")})["value"]["value"]
                    assert base64.b64decode(value).decode() == f"v{1200 + j}{pad}"
                count = run(db, {"type": "kv_count", "branch": "f"})
                assert 300 + len(own) <= count <= 300 + len(own) + 1
                for i in own:
                    value = run(db, {"type": "kv_get", "branch": "f", "key": b64(f"c{i}")})["value"]["value"]
                    assert base64.b64decode(value).decode() == f"x{i}"
                if over:
                    last = over[-1]
                    value = run(db, {"type": "kv_get", "key": b64(f"k{last % 300:06d}")})["value"]["value"]
                    assert int(base64.b64decode(value).decode().rstrip(".")[1:]) >= last
                assert run(db, {"type": "kv_count"}) == 300
            finally:
                db.close()


def reserved_zeros(path):
    """WAL segments that end in space reserved ahead of appends."""
    return [s for s in (path / "wal").glob("*.object@")
            if s.stat().st_size % 4096 == 0 and s.read_bytes().endswith(bytes(64))]


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_killed_writer_leaves_reserved_wal_space_the_next_life_fills(tmp_path, durability):
    # 2 KiB rows cross several reservation steps of the active segment before
    # the kill (both durabilities write into them); under the
    # small budget, flushes seal segments between kills. Each life resumes in
    # the zeros the previous kill left, and a clean close leaves every segment
    # ending at its last record.
    path = tmp_path / "db"
    rng = random.Random(f"reserved-{durability}-{TRIALS}")
    pad = "." * 2048
    lives_with_zeros = 0
    for _ in range(max(TRIALS, 3)):
        lines = kill_after(path, durability, rng.randrange(600, 1500), "budget")
        rows = [int(line.split()[1]) for line in lines if line.startswith("kv ")]
        lives_with_zeros += bool(reserved_zeros(path))
        db = _velmordb.Handle.open_durable(str(path), durability=durability, memory_budget=4 << 20)
        try:
            assert run(db, {"type": "kv_count"}) >= len(rows)
            for i in sorted(set([0, len(rows) // 2, len(rows) - 1] + rng.sample(rows, min(20, len(rows))))):
                value = run(db, {"type": "kv_get", "key": b64(f"k{i:06d}")})["value"]["value"]
                assert base64.b64decode(value).decode() == f"v{i}{pad}"
            run(db, {"type": "kv_put", "key": b64("after"), "value": b64("crash")})
        finally:
            db.close()
        assert reserved_zeros(path) == []
    assert lives_with_zeros > 0


def value_index(answer):
    return int(base64.b64decode(answer["value"]["value"]).decode().rstrip(".")[1:])


def test_killed_while_old_versions_are_pruned(tmp_path):
    # A 500-version window under a small budget: flushes and compactions drop
    # old versions while the writer runs. After a kill, and after a clean
    # close, every read at or above the floor answers what was acknowledged
    # then, a read below the floor is refused rather than answered from
    # what is left, and each row's newest acknowledged write is there.
    rng = random.Random(f"window-{TRIALS}")
    window = 500
    path = tmp_path / "db"
    pruned = False
    for _ in range(max(TRIALS, 2)):
        # Each life starts again at i = 0 and overwrites every row.
        lines = [line.split() for line in kill_after(path, "standard", rng.randrange(3000, 5000), "window")]
        writes = [(int(i), int(v), int(t)) for op, i, v, t in lines if op == "over"]
        latest = writes[-1][1]
        checked = [w for w in writes if w[1] >= latest - window]
        newest = {}
        for i, _, _ in writes:
            newest[i % 300] = i
        for _ in range(2):  # after the kill, then after a clean close
            db = _velmordb.Handle.open_durable(str(path), memory_budget=4 << 20, retained_history_window=window)
            try:
                for row, i in newest.items():
                    got = run(db, {"type": "kv_get", "key": b64(f"k{row:06d}")})
                    # A write after the last acknowledged one may have landed.
                    assert value_index(got) >= i, (row, i)
                for i, version, stamp in rng.sample(checked, min(20, len(checked))):
                    # As of an acknowledged write, its row holds that write.
                    got = run(db, {"type": "kv_get", "key": b64(f"k{i % 300:06d}"), "as_of": stamp})
                    assert value_index(got) == i, (i, version)
                try:
                    got = run(db, {"type": "kv_get", "key": b64("k000000"), "as_of": writes[0][2]})
                    assert value_index(got) == 0
                except _velmordb.VelmorNativeError as error:
                    assert json.loads(str(error))["code"].startswith("history_unavailable."), error
                history = run(db, {"type": "kv_history", "key": b64("k000000")})["items"]
                pruned = pruned or len(history) < sum(1 for i, _, _ in writes if i % 300 == 0)
            finally:
                db.close()
    assert pruned, "no compaction dropped a version"
