"""A cache database written well past its rotation size moves its frozen
tables into table objects; every read answers exactly as it did before."""

import json

import pytest

import _velmordb
from conftest import b64, envelope, run


@pytest.fixture
def small_db(monkeypatch):
    # The budget of a cache database is derived from the host's memory at open:
    # 64 MiB of host memory gives a 16 MiB budget with a rotation size of a few MiB.
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", str(64 * 1024 * 1024))
    handle = _velmordb.Handle.open_cache()
    budget = json.loads(handle.execute('{"type":"info"}'))["data"]["memory_budget"]
    assert budget["total_bytes"] == 16 * 1024 * 1024
    yield handle
    handle.close()


def pages(db, kind, position, **extra):
    """Every page of a kv_scan or kv_list walk, as envelope texts."""
    out, start = [], None
    while True:
        command = {"type": kind, "limit": 7, **extra}
        if start is not None:
            command[position] = start
        text = run(db, command)
        out.append(text)
        data = json.loads(text)["data"]
        if not data["has_more"]:
            return out
        start = data["cursor"]


def reads(db, commits):
    """Every read the test compares, as the exact envelope texts."""
    out = []
    for i in range(0, 60, 3):
        out.append(run(db, {"type": "kv_get", "key": b64("key%03d" % i)}))
        out.append(run(db, {"type": "kv_history", "key": b64("key%03d" % i)}))
    for commit in commits[::5]:
        for key in ("key000", "key007", "key031", "key059", "missing"):
            out.append(run(db, {"type": "kv_get", "key": b64(key), "as_of": commit["timestamp"]}))
        out.extend(pages(db, "kv_list", "cursor", as_of=commit["timestamp"]))
    out.extend(pages(db, "kv_scan", "start"))
    out.extend(pages(db, "kv_scan", "start", start=b64("key030")))
    out.extend(pages(db, "kv_list", "cursor", prefix=b64("key01")))
    out.append(run(db, {"type": "kv_list", "prefix": b64("key0"), "limit": 10}))
    out.append(run(db, {"type": "kv_count"}))
    for doc in range(10):
        out.append(run(db, {"type": "json_get", "key": "doc%d" % doc, "path": "$"}))
        out.append(run(db, {"type": "json_get", "key": "doc%d" % doc, "path": "$.n"}))
        out.append(run(db, {"type": "json_history", "key": "doc%d" % doc}))
    out.append(run(db, {"type": "json_list", "limit": 100}))
    for seq in range(0, 30, 4):
        out.append(run(db, {"type": "event_get", "sequence": seq}))
    out.append(run(db, {"type": "event_range", "start_seq": 0, "end_seq": 29, "direction": "forward"}))
    out.append(run(db, {"type": "event_list", "limit": 100}))
    out.append(run(db, {"type": "event_verify_chain"}))
    return out


def test_reads_are_unchanged_after_frozen_tables_become_table_objects(small_db):
    db = small_db
    commits = []
    for round_ in range(4):
        for i in range(60):
            key = "key%03d" % i
            if round_ > 0 and (i + round_) % 11 == 0:
                commits.append(envelope(db, {"type": "kv_delete", "key": b64(key)})["data"]["commit"])
            else:
                value = "value-%d-%d-" % (round_, i) + "x" * (i % 17)
                commits.append(envelope(db, {"type": "kv_put", "key": b64(key), "value": b64(value)})["data"]["commit"])
    for doc in range(10):
        for n in range(3):
            envelope(db, {"type": "json_set", "key": "doc%d" % doc, "path": "$", "value": {"n": n, "tags": ["t%d" % doc]}})
    for seq in range(30):
        envelope(db, {"type": "event_append", "event_type": "kind%d" % (seq % 3), "payload": {"seq": seq}})
    before = reads(db, commits)

    # Well past the rotation size, in a space of its own, so every earlier row
    # is frozen and flushed into table objects.
    filler = b64("f" * 300)
    for i in range(15000):
        run(db, {"type": "kv_put", "space": "filler", "key": b64("fill%06d" % i), "value": filler})

    after = reads(db, commits)
    assert len(after) == len(before)
    for a, b in zip(before, after):
        assert a == b
    # The filler itself reads back, from the tables and from the newest rows.
    for i in (0, 1234, 7777, 14999):
        got = envelope(db, {"type": "kv_get", "space": "filler", "key": b64("fill%06d" % i)})["data"]
        assert got["value"]["value"] == filler
    assert run(db, {"type": "kv_count", "space": "filler"}) == '{"type":"uint","data":15000}'
