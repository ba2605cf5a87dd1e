"""arrow_import of hostile files: non-regular paths, files nested or wide
enough to exhaust the process, damaged files, and a fixed-seed fuzz run.
Every one ends in a result or a VelmorNativeError, and the handle stays
usable afterwards."""

import base64
import io
import json
import os
import random
import threading

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from _velmordb import VelmorNativeError
from conftest import failure, run

IO_CODE = "unavailable.executor.arrow_io"
FORMAT_CODE = "invalid_argument.executor.arrow_format"


def import_cmd(path, target="kv", **fields):
    return {"type": "arrow_import", "target": target, "file_path": str(path), **fields}


def stored_value(db, key):
    found = json.loads(run(db, {"type": "kv_get", "key": base64.b64encode(key.encode()).decode()}))["data"]
    return base64.b64decode(found["value"]["value"]) if found["value"] else None


def answers_ping(db):
    return json.loads(run(db, {"type": "ping"}))["data"] is not None


@pytest.mark.parametrize("fmt", ["parquet", "csv", "jsonl"])
def test_non_regular_files_are_refused_without_blocking(db, tmp_path, fmt):
    fifo = tmp_path / ("pipe." + fmt)
    os.mkfifo(fifo)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(failure(db, import_cmd(fifo))), daemon=True)
    worker.start()
    worker.join(20)
    if worker.is_alive():
        # Release the blocked open so the run can end, then fail.
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        worker.join(5)
        pytest.fail("arrow_import blocked on a FIFO")
    assert outcome == [(IO_CODE, f"failed to open file '{fifo}': not a file")]
    directory = tmp_path / ("dir." + fmt)
    directory.mkdir()
    assert failure(db, import_cmd(directory)) == (IO_CODE, f"failed to open file '{directory}': not a file")


@pytest.mark.parametrize("fmt,message", [("csv", "failed to infer CSV schema: "),
                                         ("jsonl", "failed to infer JSONL schema: ")])
def test_a_file_that_cannot_be_read_fails_the_schema_inference(db, fmt, message):
    # /proc/self/mem is a regular file whose size reads as 0 and whose first
    # bytes cannot be read (address 0 is never mapped): the inference pass is
    # the first to read it. It must not pass for an empty file.
    code, got = failure(db, import_cmd("/proc/self/mem", format=fmt))
    assert code == IO_CODE
    assert got.startswith(message) and "Input/output error" in got, got
    if fmt == "jsonl":
        # A file whose size reads as 0 but holds lines is read, not taken as empty.
        code, got = failure(db, import_cmd("/proc/self/status", format=fmt))
        assert code == IO_CODE and got.startswith(message), got
    assert json.loads(run(db, {"type": "kv_count"}))["data"] == 0


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("depth,refused", [(10_000, True), (101, True), (100, False)])
def test_jsonl_nesting_is_bounded_by_the_document_depth(db, tmp_path, depth, refused):
    # Line 1's value is an array too, so that both lines share one column type.
    path = tmp_path / "deep.jsonl"
    path.write_text('{"key": "a", "value": []}\n{"key": "b", "value": %s}\n' % nested(depth))
    command = import_cmd(path, target="json")
    if refused:
        assert failure(db, command) == (FORMAT_CODE, "line 2 nests values deeper than 100 levels")
        assert json.loads(run(db, {"type": "json_get", "key": "a", "path": "$"}))["data"]["found"] is False
    else:
        assert json.loads(run(db, command))["data"] == {
            "target": "json", "file_path": str(path), "rows_imported": 2, "rows_skipped": 0, "batches_processed": 1}
        stored = json.loads(run(db, {"type": "json_get", "key": "b", "path": "$"}))["data"]
        assert stored["found"] is True and stored["value"]["value"] == json.loads(nested(depth))
    assert answers_ping(db)


def test_brackets_inside_strings_do_not_count_as_nesting(db, tmp_path):
    path = tmp_path / "strings.jsonl"
    text = "[" * 500 + '\\"{' * 200
    path.write_text(json.dumps({"key": "k", "value": text}) + "\n")
    assert json.loads(run(db, import_cmd(path)))["data"] == {
        "target": "kv", "file_path": str(path), "rows_imported": 1, "rows_skipped": 0, "batches_processed": 1}
    assert stored_value(db, "k") == text.encode()


def test_deeply_nested_parquet_schema_is_refused(db, tmp_path):
    t = pyarrow.int64()
    for _ in range(150):
        t = pyarrow.struct([("a", t)])
    path = tmp_path / "deep.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array(["k"]), "value": pyarrow.array([None], t)}), path)
    code, message = failure(db, import_cmd(path))
    assert code == IO_CODE and message.startswith("failed to open Parquet file: ")
    assert answers_ping(db)


def test_very_wide_csv_is_refused_from_its_header(db, tmp_path):
    path = tmp_path / "wide.csv"
    names = ",".join("c%d" % i for i in range(200_000))
    path.write_text(names + "\n" + ",".join("1" for _ in range(200_000)) + "\n")
    assert failure(db, import_cmd(path)) == (FORMAT_CODE, "CSV header names more than 10000 columns")
    # A quoted comma is part of a name, not a separator: three columns.
    path.write_text('key,"' + ",".join("c" for _ in range(20_000)) + '",value\nk,x,v\n')
    assert json.loads(run(db, import_cmd(path)))["data"] == {
        "target": "kv", "file_path": str(path), "rows_imported": 1, "rows_skipped": 0, "batches_processed": 1}
    assert stored_value(db, "k") == b"v"


def test_jsonl_rows_naming_too_many_columns_are_refused(db, tmp_path):
    path = tmp_path / "wide.jsonl"
    # One wide row, and many rows of a column each: both add up past the limit.
    path.write_text(json.dumps({"c%d" % i: 1 for i in range(20_000)}) + "\n")
    assert failure(db, import_cmd(path)) == (FORMAT_CODE, "JSON Lines rows name more than 10000 columns")
    path.write_text("".join(json.dumps({"key": "k", "c%d" % i: 1}) + "\n" for i in range(10_000)))
    assert failure(db, import_cmd(path)) == (FORMAT_CODE, "JSON Lines rows name more than 10000 columns")
    # Members of nested objects are not columns.
    path.write_text(json.dumps({"key": "k", "value": "v", "doc": {"c%d" % i: 1 for i in range(20_000)}}) + "\n")
    assert json.loads(run(db, import_cmd(path)))["data"] == {
        "target": "kv", "file_path": str(path), "rows_imported": 1, "rows_skipped": 0, "batches_processed": 1}
    assert stored_value(db, "k") == b"v"


@pytest.mark.parametrize("others,refused", [(9997, False), (9998, True)])
def test_jsonl_column_names_cut_by_the_read_buffer_count_once(db, tmp_path, others, refused):
    # The file is read in pieces of 1 MiB: the first line ends three bytes
    # before that boundary, so the name "abcdef" of the second line is cut by
    # it; the same name again later must not count as another column.
    head = '{"key":"k","pad":"'
    first = head + "x" * (2**20 - 3 - len(head) - len('"}\n')) + '"}\n'
    assert len(first) == 2**20 - 3
    wide = {"key": "k3", "abcdef": 2, **{"c%d" % i: 1 for i in range(others)}}
    path = tmp_path / "cut.jsonl"
    path.write_text(first + '{"abcdef":1,"key":"k2"}\n' + json.dumps(wide) + "\n")
    if refused:
        assert failure(db, import_cmd(path)) == (FORMAT_CODE, "JSON Lines rows name more than 10000 columns")
    else:
        # key, pad, abcdef and the others: 10000 columns, the most a file may name.
        assert json.loads(run(db, import_cmd(path)))["data"] == {
            "target": "kv", "file_path": str(path), "rows_imported": 3, "rows_skipped": 0, "batches_processed": 1}


def test_error_quoting_bytes_that_are_not_utf8_keeps_its_status(db, tmp_path):
    path = tmp_path / "bad.csv"
    path.write_bytes(b"key,value\nk,v\nk2,\xff\xfe,extra\n")
    with pytest.raises(VelmorNativeError) as e:
        run(db, import_cmd(path))
    status = json.loads(e.value.args[0])
    assert status["code"] == IO_CODE
    assert "\\xff\\xfe" in status["message"]
    assert answers_ping(db)


# ---- damaged files and the fuzz run ------------------------------------------

def seed_files():
    """One small valid file per format, with nested, text, numeric and null cells."""
    table = pyarrow.table({
        "key": pyarrow.array(["k%d" % i for i in range(40)]),
        "value": pyarrow.array(["v%d" % i if i % 7 else None for i in range(40)]),
        "n": pyarrow.array([i * 3 for i in range(40)], pyarrow.int64()),
        "f": pyarrow.array([i / 3 for i in range(40)]),
        "tags": pyarrow.array([[str(i), "x"] for i in range(40)]),
        "doc": pyarrow.array([{"a": i, "b": [i, i + 1]} for i in range(40)]),
    })
    seeds = {}
    for name, kwargs in [("plain", {"compression": "none"}), ("snappy", {"compression": "snappy"}),
                         ("dict", {"compression": "zstd", "use_dictionary": True, "data_page_size": 64})]:
        out = io.BytesIO()
        pyarrow.parquet.write_table(table, out, row_group_size=16, **kwargs)
        seeds["parquet-" + name] = ("parquet", out.getvalue())
    csv = "key,value,n,f\n" + "".join('k%d,"v,%d",%d,%s\n' % (i, i, i, i / 3) for i in range(40))
    seeds["csv"] = ("csv", csv.encode())
    jsonl = "".join(json.dumps({"key": "k%d" % i, "value": "v%d" % i, "n": i, "doc": {"a": [i, {"b": None}]}}) + "\n"
                    for i in range(40))
    seeds["jsonl"] = ("jsonl", jsonl.encode())
    return seeds


# What a damaged file may be refused with: a mutation can break any layer of
# the file (unreadable: arrow_io), the shape of a line (arrow_format), the
# columns an import needs (key, value, the event and JSON key columns) or
# repeat a key within one batch. Never an internal error, never one of
# another command.
DAMAGED_FILE_REFUSALS = {
    IO_CODE, FORMAT_CODE, "invalid_argument.executor.arrow_event", "invalid_argument.executor.arrow_key_column",
    "invalid_argument.executor.arrow_value_column", "invalid_argument.executor.arrow_json_key",
    "invalid_argument.executor.kv_batch_duplicate_key", "invalid_argument.executor.json_batch_duplicate_key",
}

INTERESTING = [0x00, 0x01, 0x7F, 0x80, 0xFF, ord("["), ord("{"), ord('"'), ord(","), ord("\n"), 0xC3, 0xFE]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(6)
        pos = rng.randrange(len(data)) if data else 0
        if kind == 0 and data:  # flip bits
            data[pos] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:  # an interesting byte
            data[pos] = rng.choice(INTERESTING)
        elif kind == 2:  # cut the file
            del data[pos:]
        elif kind == 3 and len(data) > 8:  # a little-endian length or offset overwritten
            pos = min(pos, len(data) - 4)
            data[pos:pos + 4] = rng.choice([0, 0x7FFFFFFF, 0xFFFFFFFF, rng.randrange(1 << 32)]).to_bytes(4, "little")
        elif kind == 4 and data:  # a run repeated
            end = min(len(data), pos + rng.randint(1, 64))
            data[pos:pos] = data[pos:end] * rng.randint(1, 8)
        else:  # random bytes inserted
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def test_damaged_files_end_in_a_result_or_an_error(tmp_path):
    """A few thousand mutated files through arrow_import on one handle (fixed seed)."""
    rng = random.Random(44)
    seeds = list(seed_files().values())
    db = _velmordb.Handle.open_cache()
    outcomes = {"ok": 0, "error": 0}
    for i in range(3000):
        fmt, data = seeds[i % len(seeds)]
        path = tmp_path / ("f." + fmt)
        path.write_bytes(mutate(rng, data))
        target = ["kv", "json", "event"][rng.randrange(3)]
        command = import_cmd(path, target=target, space="s%d" % (i % 8))
        try:
            run(db, command)
            outcomes["ok"] += 1
        except VelmorNativeError as e:
            status = json.loads(e.args[0])
            assert status["code"] in DAMAGED_FILE_REFUSALS, status
            assert status["message"], status
            outcomes["error"] += 1
        assert answers_ping(db), "handle unusable after file %d" % i
    assert outcomes["ok"] > 0 and outcomes["error"] > 0
    db.close()
