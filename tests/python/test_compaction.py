"""Long runs of overwrites in a small memory budget: level-0 tables are compacted into deeper levels as they pile
up, writes never stall, and every read at the head and back in time (kv_get, kv_list and kv_count as of the end
of every round, each key's whole kv_history) answers exactly what was written, before and after a reopen."""

import random

import pytest

from conftest import b64, data, open_durable, stored_objects, wait_until

import _velmordb

OBJECT_SUFFIX = ".object@"
BUDGET = 4 << 20
# A small host makes the cache runtime's derived budget small too, so its
# tables rotate, flush and compact within a short run.
SMALL_HOST = str(96 << 20)


def table_levels(path):
    """Table objects per level directory ("l0000", "l0001", ...) under tables/."""
    counts = {}
    for p in stored_objects(path, "tables", OBJECT_SUFFIX):
        if p.parent.name.startswith("l"):
            counts[p.parent.name] = counts.get(p.parent.name, 0) + 1
    return counts


class Model:
    """Per key the log of (version, value or None), oldest first, and the live map at the end of every round."""

    def __init__(self, keys):
        self.keys = keys
        self.log = {k: [] for k in keys}
        self.rounds = []  # (timestamp, {key: value})

    def live(self):
        out = {}
        for k, versions in self.log.items():
            if versions and versions[-1][1] is not None:
                out[k] = versions[-1][1]
        return out


def write_rounds(db, model, rng, rounds, value_size, branch="default"):
    stamp = None
    for _ in range(rounds):
        for key in model.keys:
            if rng.random() < 0.1:
                answer = data(db, {"type": "kv_delete", "branch": branch, "key": b64(key)})
                value = None
            else:
                value = bytes([rng.randrange(256)]) * rng.randrange(value_size // 2, value_size)
                answer = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)})
            if "commit" in answer:
                model.log[key].append((answer["commit"]["version"], value))
                stamp = answer["commit"]["timestamp"]
        model.rounds.append((stamp, model.live()))


def list_keys(db, branch, as_of=None):
    keys, cursor = [], None
    while True:
        command = {"type": "kv_list", "branch": branch, "limit": 1000}
        if as_of is not None:
            command["as_of"] = as_of
        if cursor is not None:
            command["cursor"] = cursor
        page = data(db, command)
        keys.extend(page["items"])
        if not page["has_more"]:
            return keys
        cursor = page["cursor"]


def check_reads(db, model, rng, branch="default"):
    live = model.live()
    for key in model.keys:
        got = data(db, {"type": "kv_get", "branch": branch, "key": b64(key)})
        if key in live:
            assert got["found"] and got["value"]["value"] == b64(live[key]), key
        else:
            assert not got["found"], key
        history = data(db, {"type": "kv_history", "branch": branch, "key": b64(key)})["items"]
        expected = [(v, None if value is None else b64(value)) for v, value in reversed(model.log[key])]
        assert [(h["version"], h["value"]) for h in history] == expected, key
    for stamp, snapshot in model.rounds:
        assert data(db, {"type": "kv_count", "branch": branch, "as_of": stamp}) == len(snapshot)
        assert list_keys(db, branch, stamp) == [b64(k) for k in sorted(snapshot)]
        for key in rng.sample(model.keys, 10):
            got = data(db, {"type": "kv_get", "branch": branch, "key": b64(key), "as_of": stamp})
            if key in snapshot:
                assert got["found"] and got["value"]["value"] == b64(snapshot[key]), (key, stamp)
            else:
                assert not got["found"], (key, stamp)


def test_durable_overwrite_rounds_compact_and_read_back_exactly(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(14)
    model = Model([f"key{i:04d}" for i in range(300)])
    db = open_durable(path, memory_budget=BUDGET)
    # Twenty rounds flush far more tables than level 0 may hold; none of the
    # writes is refused.
    write_rounds(db, model, rng, 20, 4000)
    # The compactions that take level 0 deeper run in the background and may still be behind the last writes.
    wait_until(lambda: any(level != "l0000" for level in table_levels(path)), describe=lambda: table_levels(path))
    check_reads(db, model, random.Random(1))
    db.close()

    db = open_durable(path, memory_budget=BUDGET)
    check_reads(db, model, random.Random(2))
    # More rounds after the reopen compact over the restored levels.
    write_rounds(db, model, rng, 5, 4000)
    check_reads(db, model, random.Random(3))
    db.close()

    db = open_durable(path, memory_budget=BUDGET)
    check_reads(db, model, random.Random(4))
    db.close()


def test_cache_overwrite_rounds_read_back_exactly(monkeypatch):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    rng = random.Random(15)
    model = Model([f"key{i:04d}" for i in range(300)])
    db = _velmordb.Handle.open_cache()
    write_rounds(db, model, rng, 20, 4000)
    check_reads(db, model, random.Random(5))
    db.close()


@pytest.mark.parametrize("durable", [False, True], ids=["cache", "durable"])
def test_branches_compact_apart_and_keep_their_own_history(tmp_path, monkeypatch, durable):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET) if durable else _velmordb.Handle.open_cache()
    rng = random.Random(16)
    data(db, {"type": "branch_create", "branch": "other"})
    models = {"default": Model([f"a{i:03d}" for i in range(200)]), "other": Model([f"b{i:03d}" for i in range(200)])}
    for _ in range(4):
        for branch, model in models.items():
            write_rounds(db, model, rng, 3, 4000, branch)
    for branch, model in models.items():
        check_reads(db, model, random.Random(6), branch)
    if durable:
        db.close()
        db = open_durable(path, memory_budget=BUDGET)
        for branch, model in models.items():
            check_reads(db, model, random.Random(7), branch)
    db.close()


class BranchModel:
    """One branch: per key its versions (timestamp, value or None), oldest first, shared from the parent at a fork."""

    def __init__(self, log=None):
        self.log = {k: list(v) for k, v in (log or {}).items()}

    def at(self, key, stamp=None):
        value = None
        for ts, v in self.log.get(key, []):
            if stamp is not None and ts > stamp:
                break
            value = v
        return value

    def live(self, stamp=None):
        return {k: v for k in self.log if (v := self.at(k, stamp)) is not None}


def check_branch(db, branch, model, stamps, rng, full=False):
    live = model.live()
    keys = sorted(model.log)
    for key in keys if full else rng.sample(keys, min(len(keys), 20)):
        got = data(db, {"type": "kv_get", "branch": branch, "key": b64(key)})
        assert got["found"] == (key in live), (branch, key)
        if key in live:
            assert got["value"]["value"] == b64(live[key]), (branch, key)
    assert data(db, {"type": "kv_count", "branch": branch}) == len(live)
    if full:
        assert list_keys(db, branch) == [b64(k) for k in sorted(live)]
    for stamp in rng.sample(stamps, min(len(stamps), 3)):
        snapshot = model.live(stamp)
        assert data(db, {"type": "kv_count", "branch": branch, "as_of": stamp}) == len(snapshot), (branch, stamp)
        for key in rng.sample(keys, min(len(keys), 10)):
            got = data(db, {"type": "kv_get", "branch": branch, "key": b64(key), "as_of": stamp})
            assert got["found"] == (key in snapshot), (branch, key, stamp)
            if key in snapshot:
                assert got["value"]["value"] == b64(snapshot[key]), (branch, key, stamp)


@pytest.mark.parametrize("durable", [False, True], ids=["cache", "durable"])
def test_random_operations_over_branches_and_forks_match_a_model(tmp_path, monkeypatch, durable):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    path = tmp_path / "db"
    reopen = (lambda: open_durable(path, memory_budget=BUDGET)) if durable else None
    db = reopen() if durable else _velmordb.Handle.open_cache()
    rng = random.Random(17)
    keys = [f"r{i:03d}" for i in range(150)]
    models = {"default": BranchModel()}
    stamps = {"default": []}  # per branch, commit timestamps taken while it existed
    forks = set()
    # A cache database holds every version in memory: its run stays within
    # the budget the small host gives it.
    for step in range(12000 if durable else 7000):
        # Forks of a durable database keep their own tables in memory until
        # they are materialized: they take a smaller share of the writes.
        names = sorted(models)
        branch = rng.choices(names, [0.1 if n in forks else 1.0 for n in names])[0]
        roll = rng.random()
        if roll < 0.004 and len(models) < 6:
            child = f"b{step}"
            if rng.random() < 0.5:
                data(db, {"type": "branch_create", "branch": child})
                models[child] = BranchModel()
            else:
                data(db, {"type": "branch_fork_current", "source": branch, "branch": child})
                models[child] = BranchModel(models[branch].log)
                forks.add(child)
            stamps[child] = []
            continue
        if durable and roll > 0.9995:
            db.close()
            db = reopen()
            continue
        key = rng.choice(keys)
        if roll < 0.15:
            answer = data(db, {"type": "kv_delete", "branch": branch, "key": b64(key)})
            value = None
        else:
            value = bytes([rng.randrange(256)]) * rng.randrange(1000, 4000)
            answer = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)})
        if "commit" in answer:
            stamp = answer["commit"]["timestamp"]
            models[branch].log.setdefault(key, []).append((stamp, value))
            stamps[branch].append(stamp)
        if step % 1000 == 999:
            for name, model in models.items():
                if stamps[name]:
                    check_branch(db, name, model, stamps[name], rng)
    if durable:
        db.close()
        db = reopen()
    for name, model in models.items():
        check_branch(db, name, model, stamps[name] or [0], rng, full=True)
    db.close()
