"""Whether a kv_put reports "created" or "updated" (and a kv_delete whether it deleted anything) wherever the
key's newest version lives: the active table, a frozen or level table after rotations, a fork's parent, another
space, behind a deletion, on cache and durable databases."""

import random

import pytest

from conftest import b64, data, open_durable

import _velmordb

# A small host gives the runtime a small budget: tables rotate, flush and
# compact within a short run.
SMALL_HOST = str(96 << 20)
BUDGET = 4 << 20


def put_kind(db, key, value="v", **extra):
    return data(db, {"type": "kv_put", "key": b64(key), "value": b64(value), **extra})["effect"]["kind"]


def delete_kind(db, key, **extra):
    return data(db, {"type": "kv_delete", "key": b64(key), **extra})["effect"]["kind"]


def test_put_effects_across_deletes_spaces_and_forks(db):
    assert put_kind(db, "a") == "created"
    assert put_kind(db, "a") == "updated"
    assert delete_kind(db, "a") == "deleted"
    assert put_kind(db, "a") == "created"
    # A delete of a missing key commits nothing; the next put still creates.
    assert delete_kind(db, "never") == "not_found"
    assert put_kind(db, "never") == "created"
    # The first write to a space also lists the space; the same key elsewhere
    # is another row.
    assert put_kind(db, "a", space="other") == "created"
    assert put_kind(db, "a", space="other") == "updated"
    assert put_kind(db, "gone") == "created"
    assert delete_kind(db, "gone") == "deleted"

    data(db, {"type": "branch_fork_current", "source": "default", "branch": "child"})
    assert put_kind(db, "after") == "created"  # on the parent, after the fork
    cases = [
        ("fresh", "created"),  # the child's first write
        ("a", "updated"),  # inherited from the parent
        ("a", "updated"),  # now the child's own
        ("gone", "created"),  # the parent deleted it before the fork
        ("after", "created"),  # written to the parent after the fork
    ]
    for key, kind in cases:
        assert put_kind(db, key, branch="child") == kind, key
    assert put_kind(db, "a", branch="child", space="other") == "updated"
    assert delete_kind(db, "never", branch="child") == "deleted"
    assert put_kind(db, "never", branch="child") == "created"
    # The parent is untouched by the child's writes.
    assert put_kind(db, "fresh") == "created"


@pytest.mark.parametrize("durable", [False, True], ids=["cache", "durable"])
def test_effects_match_a_model_through_rotations_and_forks(tmp_path, monkeypatch, durable):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    db = open_durable(tmp_path / "db", memory_budget=BUDGET) if durable else _velmordb.Handle.open_cache()
    rng = random.Random(23)
    keys = [f"e{i:03d}" for i in range(120)]
    live = {"default": set()}
    for step in range(3000):
        branch = rng.choice(sorted(live))
        roll = rng.random()
        if roll < 0.004 and len(live) < 5:
            child = f"f{step}"
            data(db, {"type": "branch_fork_current", "source": branch, "branch": child})
            live[child] = set(live[branch])
            continue
        key = rng.choice(keys)
        if roll < 0.2:
            kind = delete_kind(db, key, branch=branch)
            assert kind == ("deleted" if key in live[branch] else "not_found"), (step, branch, key)
            live[branch].discard(key)
        else:
            value = bytes([rng.randrange(256)]) * rng.randrange(1000, 4000)
            kind = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)})["effect"]["kind"]
            assert kind == ("updated" if key in live[branch] else "created"), (step, branch, key)
            live[branch].add(key)
    for branch, keys_live in live.items():
        assert data(db, {"type": "kv_count", "branch": branch}) == len(keys_live), branch
    db.close()
    if durable:
        # The run did reach flushed tables, not just the active one.
        assert any((tmp_path / "db" / "tables").rglob("*.object@"))
