"""kv_count takes a table's key facts instead of its rows wherever no other source shares the table's keys; the
answer stays the one a scan gives. Batches written in their own key ranges leave tables that stand alone, a fork
and later writes overlap some of them, and every count (whole, by prefix, back in time, on the fork, after a
reopen) is compared with the keys kv_list hands over and with a model."""

import random

from conftest import b64, data, listed_count, open_durable

BUDGET = 4 << 20
BATCHES = 6
KEYS = 2500


def counted(db, branch, prefix=None, as_of=None):
    command = {"type": "kv_count", "branch": branch}
    if prefix is not None:
        command["prefix"] = b64(prefix)
    if as_of is not None:
        command["as_of"] = as_of
    return data(db, command)


def write(db, branch, model, key, value):
    if value is None:
        answer = data(db, {"type": "kv_delete", "branch": branch, "key": b64(key)})
    else:
        answer = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)})
    model[key] = value
    return answer.get("commit", {}).get("timestamp")


def live(model, prefix=""):
    return sum(1 for k, v in model.items() if v is not None and k.startswith(prefix))


def check(db, branch, model, stamps):
    prefixes = [f"g{b}/" for b in range(BATCHES)] + ["g1/00", "g3/01", "new/", "nothing/"]
    assert counted(db, branch) == listed_count(db, branch) == live(model)
    for prefix in prefixes:
        assert counted(db, branch, prefix) == listed_count(db, branch, prefix) == live(model, prefix), (branch, prefix)
    for stamp, expected in stamps:
        assert counted(db, branch, as_of=stamp) == listed_count(db, branch, as_of=stamp) == expected, (branch, stamp)


def test_counts_match_the_scan_over_lone_and_overlapping_tables(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    rng = random.Random(7)
    model, stamps = {}, []
    for batch in range(BATCHES):
        keys = [f"g{batch}/{i:05d}" for i in range(KEYS)]
        for key in keys:
            write(db, "default", model, key, bytes([batch]) * rng.randrange(200, 600))
        for key in rng.sample(keys, KEYS // 4):
            write(db, "default", model, key, b"again")
        for key in rng.sample(keys, KEYS // 3):
            stamp = write(db, "default", model, key, None)
        stamps.append((stamp, live(model)))
        if batch % 2:
            db.close()  # the close flushes what the memory tables hold
            db = open_durable(path, memory_budget=BUDGET)
    check(db, "default", model, stamps)

    # A fork shares every table of its parent; its own writes then overlap
    # two of the batches, and the parent goes on writing in a range of its own.
    data(db, {"type": "branch_fork_current", "source": "default", "branch": "fork"})
    fork = dict(model)
    for key in rng.sample([f"g2/{i:05d}" for i in range(KEYS)], 400):
        write(db, "fork", fork, key, None if rng.random() < 0.5 else b"fork")
    for i in range(300):
        write(db, "fork", fork, f"g4/{i:05d}x", b"between")
    for i in range(500):
        write(db, "default", model, f"new/{i:04d}", b"n")
    check(db, "default", model, stamps)
    check(db, "fork", fork, [])

    db.close()
    db = open_durable(path, memory_budget=BUDGET)
    check(db, "default", model, stamps)
    check(db, "fork", fork, [])
    db.close()
