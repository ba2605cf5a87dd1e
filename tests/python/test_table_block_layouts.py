"""Tables written before data blocks took the compact layout stay readable: a database of such tables (written by
that earlier build and kept in tests/python/data/plain_block_tables.tgz) opens, reads back every row and version it
holds, takes new writes in compact tables, and compacts old and new tables together without losing or changing a
row. The archive was made with a 4 MiB memory budget by three rounds over keys k00000..k00999: round r put
value(i, r) on every key, except that round 2 deleted every fifth key instead."""

import base64
import json
import struct
import tarfile
from pathlib import Path

import _velmordb
from conftest import stored_objects, wait_until

ARCHIVE = Path(__file__).parent / "data" / "plain_block_tables.tgz"
KEYS = 1000
COMPACT_TAG = 0xFFFF0002


def b64(raw):
    return base64.b64encode(raw).decode()


def value(i, round_):
    return (b"%05d-%d-" % (i, round_)) * 25


def key(i):
    return b"k%05d" % i


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))["data"]


def get(db, i):
    found = execute(db, {"type": "kv_get", "key": b64(key(i))})["value"]
    return base64.b64decode(found["value"]) if found else None


def history(db, i):
    """Each version's value, newest first (None for a deletion)."""
    out = []
    for v in execute(db, {"type": "kv_history", "key": b64(key(i))})["items"]:
        out.append(None if v["tombstone"] else base64.b64decode(v["value"]))
    return out


def fixture_history(i):
    rounds = [value(i, 0), value(i, 1), None if i % 5 == 0 else value(i, 2)]
    return list(reversed(rounds))


def data_block_layouts(path, open_now=False):
    """For every table object of the default branch: whether its first data block is compact. While the database
    is open (`open_now`), a table the sweep removes after the listing is passed over, and so is a compaction output
    still being streamed: its header, written over zeros when the output is finished, is not there yet."""
    out = []
    for f in stored_objects(path, "tables"):
        if not (f.parent.name.startswith("l") and f.parent.parent.name.startswith("01010101-")):
            continue
        try:
            raw = f.read_bytes()
        except FileNotFoundError:
            if open_now:
                continue
            raise
        if open_now and raw[:4] == bytes(4):
            continue
        assert raw[:4] == b"VMTB"
        first, = struct.unpack_from("<I", raw, 64 + 12)
        if raw[64 + 1] == 0:  # stored as is
            out.append(first == COMPACT_TAG)
    return out


def test_tables_of_the_plain_layout_read_merge_and_compact_with_new_ones(tmp_path):
    path = tmp_path / "db"
    with tarfile.open(ARCHIVE) as archive:
        archive.extractall(path, filter="data")
    assert data_block_layouts(path) and not any(data_block_layouts(path))

    db = _velmordb.Handle.open_durable(str(path), memory_budget=4 << 20)
    for i in range(KEYS):
        assert history(db, i) == fixture_history(i), i
        assert get(db, i) == fixture_history(i)[0], i
    # Two more rounds: new tables in the compact layout, and compactions that
    # merge them with the old ones.
    for r in (3, 4):
        for i in range(KEYS):
            execute(db, {"type": "kv_put", "key": b64(key(i)), "value": b64(value(i, r))})
    wait_until(lambda: any(data_block_layouts(path, open_now=True)),
               describe=lambda: data_block_layouts(path, open_now=True))
    db.close()

    db = _velmordb.Handle.open_durable(str(path), memory_budget=4 << 20)
    for i in range(KEYS):
        assert history(db, i) == [value(i, 4), value(i, 3)] + fixture_history(i), i
        assert get(db, i) == value(i, 4)
    assert execute(db, {"type": "kv_count"}) == KEYS
    db.close()
