"""Imports stream: a Parquet, CSV or JSON Lines file is decoded a part at a time
and each record batch let go of once written, so an import's memory does not
grow with the file beyond what the database keeps. A JSON Lines file's column
types still come from every line, and its rows import as a Parquet file's do.

Memory is measured in a process of its own (its resident high-water mark
reset just before the import), and only against a generous bound."""

import base64
import json
import os
import subprocess
import sys
import textwrap

import pyarrow
import pyarrow.compute
import pyarrow.csv
import pyarrow.json
import pyarrow.parquet
import pytest

import _velmordb

ROWS = 600_000
KEY_BYTES = 400


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))


MEASURE = textwrap.dedent("""
    import json, os, resource, sys
    import _velmordb

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def peak():
        # ru_maxrss carries over from the parent across exec; the kernel's
        # high-water mark, reset just before the import, does not.
        try:
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    db = _velmordb.Handle.open_cache()
    command = json.loads(sys.argv[1])
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass
    start = resident()
    answer = json.loads(db.execute(json.dumps(command)))["data"]
    print(json.dumps({"answer": answer, "peak_above_start": peak() - start}))
    db.close()
""")


def import_in_child(command):
    """The import's answer and its peak resident bytes above the start, in a fresh process."""
    out = subprocess.run([sys.executable, "-c", MEASURE, json.dumps(command)], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout
    return json.loads(out)


def long_keys(rows):
    return pyarrow.compute.utf8_lpad(pyarrow.compute.cast(pyarrow.array(range(rows), pyarrow.int64()), pyarrow.string()),
                                     width=KEY_BYTES, padding="k")


def write_jsonl(table, path):
    with open(path, "w") as out:
        for row in table.to_pylist():
            out.write(json.dumps(row, separators=(",", ":")) + "\n")


@pytest.mark.parametrize("fmt,target", [("parquet", "kv"), ("parquet", "json"), ("csv", "kv"), ("csv", "json"),
                                        ("jsonl", "kv"), ("jsonl", "json")])
def test_an_import_holds_a_part_of_the_file_at_a_time(tmp_path, fmt, target):
    """Every row is skipped, so nothing is stored and whatever the import
    holds is the reader's: kv pairs whose values are null, documents whose
    ids (empty) the id rule refuses, beside long cells unique to each row."""
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs the kernel's resident high-water mark")
    path = tmp_path / f"skipped.{fmt}"
    if target == "kv":
        table = pyarrow.table({"key": long_keys(ROWS), "value": pyarrow.nulls(ROWS, pyarrow.string())})
    else:
        documents = pyarrow.compute.binary_join_element_wise('{"s":"', long_keys(ROWS), '"}', "")
        table = pyarrow.table({"key": pyarrow.array([""] * ROWS), "document": documents})
    if fmt == "parquet":
        pyarrow.parquet.write_table(table, path, row_group_size=100_000, compression="snappy")
    elif fmt == "jsonl":
        write_jsonl(table, path)
    else:
        # A null is written as an empty cell, which reads back as null; an
        # empty text is written quoted, which reads back as itself.
        pyarrow.csv.write_csv(table, path)
    del table
    result = import_in_child({"type": "arrow_import", "target": target, "file_path": str(path)})
    assert result["answer"] == {"target": target, "file_path": str(path), "rows_imported": 0,
                                "rows_skipped": ROWS, "batches_processed": (ROWS + 1023) // 1024}
    # A whole read holds every decoded cell (ROWS * KEY_BYTES, about 229 MiB);
    # a streamed one a run of them and the row group being read.
    assert result["peak_above_start"] < ROWS * KEY_BYTES // 2, result


def test_json_lines_rows_across_text_parts_import_as_parquet_rows(tmp_path):
    """A JSON Lines file of more rows than one part of a text column holds
    (65,536) gives the documents and batches its Parquet twin gives."""
    rows = 70_000
    documents = [{"key": "d%06d" % i, "document": json.dumps({"i": i, "s": "t" * (i % 7)}, separators=(",", ":"))
                  if i % 1000 else None} for i in range(rows)]
    jsonl = tmp_path / "docs.jsonl"
    with open(jsonl, "w") as out:
        for row in documents:
            out.write(json.dumps(row) + "\n")
    parquet = tmp_path / "docs.parquet"
    pyarrow.parquet.write_table(pyarrow.Table.from_pylist(documents), parquet)
    exported = {}
    for path in (jsonl, parquet):
        db = _velmordb.Handle.open_cache()
        try:
            answer = execute(db, {"type": "arrow_import", "target": "json", "file_path": str(path)})["data"]
            assert (answer["rows_imported"], answer["rows_skipped"], answer["batches_processed"]) == (rows, 0, 69)
            out = str(path) + ".back.jsonl"
            execute(db, {"type": "arrow_export", "primitive": "json", "format": "jsonl", "path": out})
            with open(out) as lines:
                exported[path.suffix] = [(row["key"], row["document"]) for row in map(json.loads, lines)]
        finally:
            db.close()
    assert exported[".jsonl"] == exported[".parquet"]
    assert len(exported[".jsonl"]) == rows
    assert dict(exported[".jsonl"])["d065536"] == json.dumps({"i": 65536, "s": "t" * (65536 % 7)},
                                                              separators=(",", ":"))
    assert dict(exported[".jsonl"])["d065000"] == "null"


@pytest.mark.parametrize("name,text,pairs", [
    ("quoted header", '"key","value"\r\nk1,"v,1"\r\nk2,v2', {"k1": "v,1", "k2": "v2"}),
    ("no line break", "key,value\nk1,v1", {"k1": "v1"}),
    ("header alone", "key,value\n", {}),
    ("header without a break", "key,value", None),
    ("byte order mark", "\ufeffkey,value\nk1,v1\n", {"k1": "v1"}),
    ("empty first line", "\nkey,value\nk1,v1\n", {"k1": "v1"}),
    ("a name twice", "key,value,value\nk1,v1,v2\n", {"k1": "v1"}),
    ("unread columns", "n,key,x,value\n1,k1,,v1\nx,k2,2.5,v2\n", {"k1": "v1", "k2": "v2"}),
])
def test_csv_headers_read_as_the_whole_file_reads_them(tmp_path, name, text, pairs):
    """The streamed CSV read takes its column names from the header line alone;
    files whose names it cannot take so are read whole, with the same rows or
    the same refusal (None: a header without a line break reads as no header)."""
    path = tmp_path / "h.csv"
    path.write_bytes(text.encode())
    db = _velmordb.Handle.open_cache()
    try:
        if pairs is None:
            with pytest.raises(_velmordb.VelmorNativeError) as refused:
                execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})
            assert json.loads(str(refused.value))["message"] == (
                "failed to infer CSV schema: Invalid: CSV parse error: Empty CSV file or block: cannot infer number of "
                "columns")
            return
        answer = execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})["data"]
        assert answer["rows_imported"] == len(pairs)
        got = {}
        for key in pairs:
            item = execute(db, {"type": "kv_get", "key": base64.b64encode(key.encode()).decode()})["data"]
            got[key] = base64.b64decode(item["value"]["value"]).decode()
        assert got == pairs
    finally:
        db.close()


def test_a_csv_record_of_most_of_a_read_block_imports_whole(tmp_path):
    """The streamed CSV reader reads blocks of 1 MiB, as the whole read did, and
    only a few ahead of the batches asked for: a record of 900 KiB holding line
    breaks, beside short ones, spans two blocks and imports whole; one that
    spans three is refused as the library refuses it."""
    long_value = ("x" * 1023 + "\n") * 900
    path = tmp_path / "long.csv"
    path.write_text(f'key,value\na,1\nb,"{long_value}"\nc,3\n', newline="")
    db = _velmordb.Handle.open_cache()
    try:
        answer = execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})["data"]
        assert answer["rows_imported"] == 3
        item = execute(db, {"type": "kv_get", "key": base64.b64encode(b"b").decode()})["data"]
        assert base64.b64decode(item["value"]["value"]).decode() == long_value
        path.write_text(f'key,value\na,1\nb,"{long_value * 3}"\nc,3\n', newline="")
        with pytest.raises(_velmordb.VelmorNativeError) as refused:
            execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"})
        assert json.loads(str(refused.value))["message"] == (
            "failed to read CSV batch: Invalid: straddling object straddles two block boundaries (try to increase "
            "block size?)")
    finally:
        db.close()


def import_both(tmp_path, rows, name):
    """Imports the JSON Lines file of `rows` and its Parquet twin (the table the
    library reads from the same lines) into kv pairs: each import's answer and
    stored pairs."""
    jsonl = tmp_path / f"{name}.jsonl"
    with open(jsonl, "w") as out:
        for row in rows:
            out.write(json.dumps(row, separators=(",", ":")) + "\n")
    parquet = tmp_path / f"{name}.parquet"
    pyarrow.parquet.write_table(pyarrow.json.read_json(jsonl), parquet)
    stored = {}
    for path in (jsonl, parquet):
        db = _velmordb.Handle.open_cache()
        try:
            answer = execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})["data"]
            pairs = execute(db, {"type": "kv_list", "limit": 100_000})["data"]
            stored[path.suffix] = (answer["rows_imported"], answer["rows_skipped"], answer["batches_processed"], pairs)
        finally:
            db.close()
    return stored[".jsonl"], stored[".parquet"]


@pytest.mark.parametrize("name,value_at", [
    # Integers for the first batches, a fraction near the end: the whole
    # column is Float64, the integers of the early batches included.
    ("fraction last", lambda i: 0.5 if i == 4500 else i * 1_000_003),
    # Null for the first batches, texts after: a text column, its early
    # rows skipped as null values.
    ("text late", lambda i: None if i < 3000 else "v%d" % i),
    # A value column first named after several batches.
    ("named late", lambda i: "missing" if i < 2100 else "w%d" % i),
])
def test_a_column_typed_by_a_late_line_imports_as_the_whole_file_types_it(tmp_path, name, value_at):
    rows = []
    for i in range(5000):
        value = value_at(i)
        rows.append({"key": "k%05d" % i} if value == "missing" else {"key": "k%05d" % i, "value": value})
    from_jsonl, from_parquet = import_both(tmp_path, rows, name.replace(" ", "_"))
    assert from_jsonl == from_parquet
    imported, skipped, batches, pairs = from_jsonl
    assert (imported + skipped, batches) == (5000, 5)
    assert imported == sum(1 for row in rows if row.get("value") is not None)


@pytest.mark.parametrize("line,message", [
    # A member whose kind changes: the library reads the file and refuses its batch.
    ('{"key":"bad","value":"text"}', "failed to read JSONL batch: Invalid: JSON parse error: Column(/value) changed "
                                     "from number to string in row 199000"),
    # A line that is not JSON.
    ('{"key":"bad","value":1,}', "failed to infer JSONL schema: Invalid: JSON parse error: Missing a name for object "
                                 "member. in row 199000"),
])
def test_a_bad_line_deep_in_a_large_file_refuses_it_before_any_row_is_stored(tmp_path, line, message):
    """The quick reader checks every line before it hands out a batch, so a bad
    line near the end of a large file is refused as the whole read refused it:
    with the library's error, and no row of the batches before it stored."""
    path = tmp_path / "bad.jsonl"
    with open(path, "w") as out:
        for i in range(200_000):
            out.write(line + "\n" if i == 199_000 else '{"key":"k%06d","value":%d}\n' % (i, i))
    db = _velmordb.Handle.open_cache()
    try:
        with pytest.raises(_velmordb.VelmorNativeError) as refused:
            execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})
        error = json.loads(str(refused.value))
        assert error["code"] == "unavailable.executor.arrow_io"
        assert error["message"] == message
        assert execute(db, {"type": "kv_count"})["data"] == 0
    finally:
        db.close()


SETTLE = textwrap.dedent("""
    import json, os, sys, time
    import _velmordb

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def peak():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024

    db = _velmordb.Handle.open_cache()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = resident()
    answer = json.loads(db.execute(json.dumps(json.loads(sys.argv[1]))))["data"]
    time.sleep(float(sys.argv[2]))
    print(json.dumps({"answer": answer, "peak": peak() - start, "resident": resident() - start}))
    db.close()
""")


def test_a_csv_import_into_a_fresh_database_leaves_no_merge_of_its_tables_behind(tmp_path):
    """A CSV file does not say how many rows it holds: its groups are sized
    from the rows of the blocks read so far. Sized from a fifth of them, a
    200,000-row file went in as seven groups, and with the catalog's table
    those queued a merge of level 0 as the import ended, whose peak was 2.7
    times the import's (86 MB for 30 MB kept). Settled, the process's
    high-water mark stays near what it keeps."""
    if not os.path.exists("/proc/self/clear_refs"):
        pytest.skip("needs the kernel's resident high-water mark reset")
    rows = 200_000
    path = tmp_path / "kv.csv"
    keys = pyarrow.compute.utf8_lpad(pyarrow.compute.cast(pyarrow.array(range(rows), pyarrow.int64()), pyarrow.string()),
                                     width=14, padding="0")
    pyarrow.csv.write_csv(pyarrow.table({"key": keys, "value": pyarrow.array(["v" * 64] * rows)}), path)
    command = {"type": "arrow_import", "target": "kv", "file_path": str(path)}
    out = subprocess.run([sys.executable, "-c", SETTLE, json.dumps(command), "3"], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout
    result = json.loads(out)
    assert result["answer"]["rows_imported"] == rows
    assert result["peak"] < 1.5 * result["resident"], result
