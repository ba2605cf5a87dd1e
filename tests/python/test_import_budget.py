"""Imports under a small memory budget. A file of many groups, written first in small groups and then in whole
ones, goes into a durable database of 4 or 8 MiB whole: its commits wait for flushes to make room as any
commit does, and none of them fails for the pressure. An in-memory database of that budget holds what
ordinary commits of the same batches would: a file that fits imports whole, one that does not fails with the
budget's refusal, never answers success, and keeps exactly the batches written before it, each its own
commit."""

import base64
import json

import pyarrow
import pyarrow.csv
import pyarrow.parquet
import pytest

from conftest import open_durable

import _velmordb

MIB = 1 << 20
BATCH = 1024
VALUE = 200  # a row charges about 390 bytes: 170k rows fill a whole group of 64 MiB


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))


def b64(text):
    return base64.b64encode(text.encode()).decode()


def key(i):
    return f"k{i:07d}"


def value(i):
    return f"{i:07d}-" + chr(97 + i % 26) * VALUE


def write(path, fmt, count):
    table = pyarrow.table({"key": [key(i) for i in range(count)], "value": [value(i) for i in range(count)]})
    if fmt == "parquet":
        pyarrow.parquet.write_table(table, path, row_group_size=50_000)
    else:
        pyarrow.csv.write_csv(table, path)
    return str(path)


def get(db, i):
    answer = execute(db, {"type": "kv_get", "key": b64(key(i))})["data"]["value"]
    return base64.b64decode(answer["value"]).decode(), answer["version"]


# 60k rows charge about 23 MiB (groups of a quarter of that); 300k rows about 110 MiB, which a CSV file's
# first guess of its rows underestimates, so its groups start small and grow to whole ones.
@pytest.mark.parametrize("fmt,count,budget", [("csv", 60_000, 4 * MIB), ("csv", 60_000, 8 * MIB),
                                              ("csv", 300_000, 4 * MIB), ("csv", 300_000, 8 * MIB),
                                              ("parquet", 300_000, 4 * MIB)])
def test_a_durable_import_under_a_small_budget_waits_for_room_and_writes_every_row(tmp_path, budget, fmt, count):
    path = write(tmp_path / f"rows.{fmt}", fmt, count)
    db = open_durable(tmp_path / "db", memory_budget=budget)
    try:
        answer = execute(db, {"type": "arrow_import", "target": "kv", "file_path": path})["data"]
        batches = (count + BATCH - 1) // BATCH
        assert (answer["rows_imported"], answer["rows_skipped"], answer["batches_processed"]) == (count, 0, batches)
        assert execute(db, {"type": "kv_count"})["data"] == count
        _, first = get(db, 0)
        for i in (BATCH - 1, count // 2, count - 1):
            assert get(db, i) == (value(i), first + i // BATCH), i
    finally:
        db.close()
    db = open_durable(tmp_path / "db", memory_budget=budget)
    try:
        assert execute(db, {"type": "kv_count"})["data"] == count
        assert get(db, count - 1)[0] == value(count - 1)
    finally:
        db.close()


def batch_puts_until_refused(db, count):
    """The rows ordinary commits of the same batches keep in `db` before the budget refuses one."""
    for start in range(0, count, BATCH):
        entries = [{"key": b64(key(i)), "value": b64(value(i))} for i in range(start, min(start + BATCH, count))]
        try:
            execute(db, {"type": "kv_batch_put", "entries": entries})
        except _velmordb.VelmorNativeError:
            break
    return execute(db, {"type": "kv_count"})["data"]


# An in-memory budget is a quarter of the host's memory: 4 and 8 MiB. 12k rows (about 4.5 MiB) fit in 8 MiB,
# 300k rows in neither.
@pytest.mark.parametrize("host,count,whole", [(16 * MIB, 300_000, False), (32 * MIB, 300_000, False),
                                              (32 * MIB, 12_000, True)])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_an_in_memory_import_under_a_small_budget_keeps_what_ordinary_commits_would(tmp_path, monkeypatch, host,
                                                                                     count, whole, fmt):
    path = write(tmp_path / f"rows.{fmt}", fmt, count)
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", str(host))
    db = _velmordb.Handle.open_cache()
    try:
        fits = batch_puts_until_refused(db, count)
    finally:
        db.close()
    assert (fits == count) == whole
    db = _velmordb.Handle.open_cache()
    try:
        command = {"type": "arrow_import", "target": "kv", "file_path": path}
        if fits == count:
            assert execute(db, command)["data"]["rows_imported"] == count
            kept = count
        else:
            with pytest.raises(_velmordb.VelmorNativeError) as refused:
                execute(db, command)
            error = json.loads(str(refused.value))
            assert (error["code"], error["message"]) == ("resource_exhausted.engine.persistence_budget",
                                                         "persistence resource budget is exhausted")
            # Whole batches stand, each its own commit, and nothing of the refused one. The import never
            # keeps more than ordinary commits would, and stops at most a fifth earlier: the file's value
            # arrays it keeps in place of copies charge up to a quarter more than the copies.
            kept = execute(db, {"type": "kv_count"})["data"]
            assert kept % BATCH == 0 and fits * 4 // 5 - BATCH <= kept <= fits, (kept, fits)
            assert execute(db, {"type": "kv_get", "key": b64(key(kept))})["data"]["found"] is False
        _, first = get(db, 0)
        assert get(db, kept - 1) == (value(kept - 1), first + (kept - 1) // BATCH)
    finally:
        db.close()
