"""A branch forked from a parent whose rows live in flushed tables reads its fork-time state before, during and
after the background materializes the parent's tables into the fork, at the head and back in time, while the
parent keeps overwriting every key; a durable fork reads the same after close and reopen."""

import base64
import random

import pytest

import _velmordb
from conftest import b64, data, open_durable, stored_objects, wait_until

DURABLE_BUDGET = 4 << 20


def value_of(label, size):
    return base64.b64encode(label.encode().ljust(size, b".")).decode()


class Model:
    """Per branch: the current values and, per recorded commit timestamp, the values as of it; per key the
    history of (value or None for a delete), newest last."""

    def __init__(self):
        self.current = {}
        self.as_of = {}
        self.history = {}

    def fork(self):
        child = Model()
        child.current = dict(self.current)
        child.as_of = dict(self.as_of)
        child.history = {k: list(v) for k, v in self.history.items()}
        return child

    def record(self, key, value, stamp):
        if value is None:
            self.current.pop(key, None)
        else:
            self.current[key] = value
        self.history.setdefault(key, []).append(value)
        self.as_of[stamp] = dict(self.current)


def write_round(db, branch, model, keys, label, size, rng):
    for key in keys:
        if rng.random() < 0.1:
            commit = data(db, {"type": "kv_delete", "branch": branch, "key": b64(key)})
            if "commit" in commit:
                model.record(key, None, commit["commit"]["timestamp"])
        else:
            value = value_of(f"{branch}:{label}:{key}", size)
            commit = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": value})
            model.record(key, value, commit["commit"]["timestamp"])


def read_value(db, branch, key, as_of=None):
    command = {"type": "kv_get", "branch": branch, "key": b64(key)}
    if as_of is not None:
        command["as_of"] = as_of
    got = data(db, command)
    return got["value"]["value"] if got["found"] else None


def check_branch(db, branch, model, keys, stamps, history_keys):
    for key in keys:
        assert read_value(db, branch, key) == model.current.get(key), (branch, key)
    assert data(db, {"type": "kv_count", "branch": branch}) == len(model.current)
    for stamp in stamps:
        expected = model.as_of[stamp]
        for key in keys[::7]:
            assert read_value(db, branch, key, stamp) == expected.get(key), (branch, key, stamp)
        assert data(db, {"type": "kv_count", "branch": branch, "as_of": stamp}) == len(expected), (branch, stamp)
    for key in history_keys:
        items = data(db, {"type": "kv_history", "branch": branch, "key": b64(key)})["items"]
        got = [None if item["tombstone"] else item["value"] for item in items]
        assert got == list(reversed(model.history.get(key, []))), (branch, key)


@pytest.mark.parametrize("runtime", ["cache", "durable"])
def test_fork_reads_its_fork_time_state_through_materialization(tmp_path, runtime):
    rng = random.Random(14)
    if runtime == "cache":
        # The cache runtime flushes once an active table reaches its rotation size.
        keys, size, rounds = [f"key{i:03d}" for i in range(40)], 256 << 10, 9
        open_db = _velmordb.Handle.open_cache
    else:
        # A fork's rows come back into memory at open, so its history stays well inside the budget.
        keys, size, rounds = [f"key{i:03d}" for i in range(100)], 2048, 8
        path = tmp_path / "db"

        def open_db():
            return open_durable(path, memory_budget=DURABLE_BUDGET)

    db = open_db()
    parent = Model()
    for r in range(rounds):
        write_round(db, "default", parent, keys, f"r{r}", size, rng)
    parent_stamps = sorted(parent.as_of)
    if runtime == "durable":
        # The parent's history is mostly in flushed table objects when it is forked.
        # Background workers flush and publish the table manifest that makes them
        # live: the test waits for them rather than race them.
        wait_until(lambda: data(db, {"type": "storage", "audit": False})["live_table_objects"] > 0)
    fork_id = data(db, {"type": "branch_fork_current", "source": "default", "branch": "fork"})["branch_id"]
    child = parent.fork()
    fork_stamps = [parent_stamps[len(parent_stamps) // 3], parent_stamps[2 * len(parent_stamps) // 3],
                   parent_stamps[-1]]
    history_keys = keys[:3]
    check_branch(db, "fork", child, keys, fork_stamps, history_keys)
    if runtime == "durable":
        # The fork queues the materialization of its layer as it is made. Its outputs (several, each cut to fit
        # the generated-artifact pool, an eighth of the budget) are level-0 tables, enough of them to call for a
        # level-0 compaction, after which the sweep deletes them: how long they stay is timing. Until the fork
        # writes, its own tables come from the materialization alone, so the wait is for the outputs or for the
        # deeper-level tables they were compacted into, and whichever it finds stays true.
        tables = path / "tables" / fork_id

        def level_tables():
            return [p for p in stored_objects(path / "tables", fork_id) if p.parent != tables]

        def materialized_tables():
            return [p for p in level_tables()
                    if p.parent.name != "l0000" or p.name.startswith("maintenance-materialization-")]

        wait_until(materialized_tables, describe=lambda: [p.relative_to(tables).as_posix()
                                                          for p in stored_objects(path / "tables", fork_id, "")]
                   or "no table file for the fork")
        # Level-0 tables are built whole in memory and fit the pool; deeper levels are streamed to their objects
        # and may be larger. An output the sweep deleted meanwhile has no size to check.
        sizes = []
        for p in level_tables():
            try:
                if p.parent.name == "l0000":
                    sizes.append(p.stat().st_size)
            except FileNotFoundError:
                pass
        assert all(size <= DURABLE_BUDGET // 8 for size in sizes), sizes

    # The parent overwrites everything again (more flushes) while, or (durable) after, the fork's layer is
    # materialized in the background; the fork writes a few keys of its own.
    for r in range(3):
        write_round(db, "default", parent, keys, f"after{r}", size, rng)
        write_round(db, "fork", child, keys[::10], f"own{r}", size, rng)
        check_branch(db, "fork", child, keys, fork_stamps, history_keys)
        check_branch(db, "default", parent, keys, [], history_keys)
    own_stamps = sorted(set(child.as_of) - set(parent.as_of))[-2:]
    check_branch(db, "fork", child, keys, fork_stamps + own_stamps, history_keys)

    if runtime == "durable":
        # The materialized layer is listed in the fork's table manifest, which the reopen restores it from.
        wait_until((tables / "manifest.object@").exists)
        for _ in range(2):
            db.close()
            db = open_db()
            check_branch(db, "fork", child, keys, fork_stamps + own_stamps, history_keys)
            check_branch(db, "default", parent, keys, parent_stamps[-2:], history_keys)
        # Both keep writing after the reopen.
        write_round(db, "default", parent, keys, "final", size, rng)
        write_round(db, "fork", child, keys[::10], "final", size, rng)
        db.close()
        db = open_db()
        check_branch(db, "fork", child, keys, fork_stamps, history_keys)
        check_branch(db, "default", parent, keys, [], history_keys)
    db.close()


def test_two_durable_forks_at_one_version_each_keep_their_own_tables(tmp_path):
    # Both forks copy the same unflushed rows of the parent; each materializes them into tables of its own,
    # and both read their fork-time state after a reopen while the parent moves on.
    path = tmp_path / "db"
    rng = random.Random(3)
    keys = [f"key{i:03d}" for i in range(100)]
    db = open_durable(path, memory_budget=DURABLE_BUDGET)
    parent = Model()
    for r in range(8):
        write_round(db, "default", parent, keys, f"r{r}", 2048, rng)
    ids = [data(db, {"type": "branch_fork_current", "source": "default", "branch": name})["branch_id"]
           for name in ("a", "b")]
    forks = {"a": parent.fork(), "b": parent.fork()}
    wait_until(lambda: all((path / "tables" / i / "manifest.object@").exists() for i in ids))
    write_round(db, "default", parent, keys, "after", 2048, rng)
    for _ in range(2):
        for name, model in forks.items():
            check_branch(db, name, model, keys, [], keys[:2])
        check_branch(db, "default", parent, keys, [], keys[:2])
        db.close()
        db = open_durable(path, memory_budget=DURABLE_BUDGET)
    db.close()
