"""A file of a few MiB is written to storage in several groups of record
batches, each batch still its own commit: what it imports, the commit each
batch is, and where a refused batch stops the import do not depend on where
a group ends. Every format and both row targets that write in groups."""

import base64
import json

import pyarrow
import pyarrow.csv
import pyarrow.parquet
import pytest

import _velmordb

ROWS = 40_000  # about 9 MiB of rows as storage counts them: several groups
BATCH = 1024
BATCHES = (ROWS + BATCH - 1) // BATCH
REPEATED = 38_000  # in the last batches, repeating the key of row 3


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))


def failure(db, command):
    with pytest.raises(_velmordb.VelmorNativeError) as refused:
        execute(db, command)
    error = json.loads(str(refused.value))
    return error["code"], error["message"]


def rows(target, duplicate_in_batch=None):
    """(key, cell) pairs: kv values long enough that a CSV file spans several
    read blocks, stored-form documents; row REPEATED repeats row 3's key. With
    `duplicate_in_batch`, that batch repeats one of its own keys."""
    if target == "kv":
        made = [(f"k{i:06d}", f"v{i:06d}-" + "x" * 32) for i in range(ROWS)]
    else:
        made = [(f"d{i:06d}", json.dumps({"n": i, "s": "t" * (i % 5)}, separators=(",", ":"), sort_keys=True))
                for i in range(ROWS)]
    made[REPEATED] = (made[3][0], made[REPEATED][1])
    if duplicate_in_batch is not None:
        first = duplicate_in_batch * BATCH
        made[first + 5] = (made[first + 1][0], made[first + 5][1])
    return made


def write(path, fmt, target, pairs):
    cell = "value" if target == "kv" else "document"
    table = pyarrow.table({"key": [k for k, _ in pairs], cell: [v for _, v in pairs]})
    if fmt == "parquet":
        pyarrow.parquet.write_table(table, path, row_group_size=10_000)
    elif fmt == "csv":
        pyarrow.csv.write_csv(table, path)
    else:
        with open(path, "w") as out:
            for key, value in pairs:
                out.write(json.dumps({"key": key, cell: value}) + "\n")
    return str(path)


def read_back(db, target, key):
    if target == "kv":
        got = execute(db, {"type": "kv_get", "key": base64.b64encode(key.encode()).decode()})["data"]["value"]
        return base64.b64decode(got["value"]).decode(), got["version"]
    got = execute(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]
    return json.dumps(got["value"], separators=(",", ":"), sort_keys=True), got["version"]


def exported(db, target, tmp_path):
    path = tmp_path / f"back-{target}.jsonl"
    execute(db, {"type": "arrow_export", "primitive": target, "format": "jsonl", "path": str(path)})
    with open(path) as lines:
        if target == "kv":
            return {row["key"]: row["value"] for row in map(json.loads, lines)}
        return {row["key"]: row["document"] for row in map(json.loads, lines)}


@pytest.mark.parametrize("fmt", ["parquet", "csv", "jsonl"])
@pytest.mark.parametrize("target", ["kv", "json"])
def test_a_file_of_several_groups_imports_every_row_one_commit_per_batch(tmp_path, fmt, target):
    pairs = rows(target)
    path = write(tmp_path / f"rows.{fmt}", fmt, target, pairs)
    db = _velmordb.Handle.open_cache()
    try:
        answer = execute(db, {"type": "arrow_import", "target": target, "file_path": path})["data"]
        assert answer == {"target": target, "file_path": path, "rows_imported": ROWS, "rows_skipped": 0,
                          "batches_processed": BATCHES}
        # Every row, the later of a repeated key's two values winning.
        assert exported(db, target, tmp_path) == dict(pairs)
        # Batch b is the b-th commit of the import, whatever group wrote it.
        _, first = read_back(db, target, pairs[0][0])
        for row in (BATCH, 11 * BATCH + 7, 25 * BATCH, ROWS - 1):
            value, version = read_back(db, target, pairs[row][0])
            assert (value, version) == (pairs[row][1], first + row // BATCH), row
        assert read_back(db, target, pairs[3][0]) == (pairs[REPEATED][1], first + REPEATED // BATCH)
    finally:
        db.close()


@pytest.mark.parametrize("fmt", ["parquet", "csv", "jsonl"])
@pytest.mark.parametrize("target,count,code,message", [
    ("kv", "kv_count", "invalid_argument.executor.kv_batch_duplicate_key", "KV batch contains duplicate keys"),
    ("json", "json_count", "invalid_argument.executor.json_batch_duplicate_key",
     "JSON batch contains duplicate document targets")])
def test_a_refused_batch_in_a_later_group_keeps_every_batch_before_it(tmp_path, fmt, target, count, code, message):
    failing = 30  # past the first groups, after batches of its own group
    pairs = rows(target, duplicate_in_batch=failing)
    path = write(tmp_path / f"dup.{fmt}", fmt, target, pairs)
    db = _velmordb.Handle.open_cache()
    try:
        assert failure(db, {"type": "arrow_import", "target": target, "file_path": path}) == (code, message)
        assert execute(db, {"type": count})["data"] == failing * BATCH
        before = exported(db, target, tmp_path)
        assert before == dict(pairs[:failing * BATCH])
    finally:
        db.close()


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("target", ["kv", "json"])
def test_kept_values_outlive_the_reader_the_file_and_other_imports(tmp_path, fmt, target):
    # A group's tables point into the reader's buffers; those must stay
    # whole after the reader, the file and another import's buffers are gone.
    pairs = rows(target)
    path = write(tmp_path / f"rows.{fmt}", fmt, target, pairs)
    first, second = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        for db in (first, second):
            execute(db, {"type": "arrow_import", "target": target, "file_path": path})
        (tmp_path / f"rows.{fmt}").unlink()
        first.close()
        first = None
        assert exported(second, target, tmp_path) == dict(pairs)
    finally:
        for db in (first, second):
            if db is not None:
                db.close()
