"""A kv import reads the text and binary columns a Parquet file holds wholly
dictionary-encoded through their dictionaries. The same rows written without
dictionaries must import the same: the same answer (counts, batches, error
text), the same pairs and the same commits."""

import base64
import json

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from _velmordb import VelmorNativeError


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))


def import_and_read(path):
    """The import's answer (or its error) and every stored pair with its
    commit version, from a fresh database."""
    db = _velmordb.Handle.open_cache()
    try:
        try:
            answer = execute(db, {"type": "arrow_import", "target": "kv", "file_path": str(path)})["data"]
        except VelmorNativeError as error:
            answer = json.loads(str(error))
            del answer["reference_id"]  # counts the process's errors
        out = str(path) + ".back.jsonl"
        execute(db, {"type": "arrow_export", "primitive": "kv", "format": "jsonl", "path": out})
        with open(out) as lines:
            rows = [json.loads(line) for line in lines]
        stored = sorted((row["key"], row["key_encoding"], row["value"], row["value_encoding"], row["version"])
                        for row in rows)
        return answer, stored
    finally:
        db.close()


def b64(raw):
    return base64.b64encode(raw).decode()


ROWS = 2600  # batches of 1,024 rows run across row groups of 700


def mixed_encodings():
    """Text cells under encodings that repeat: as they stand, base64, and
    spellings only the general encoding reader takes; a null key and a null
    value among them (skipped rows)."""
    keys, key_encodings, values, value_encodings = [], [], [], []
    for i in range(ROWS):
        if i % 3 == 0:
            keys.append(b64(b"k-%05d-\xff" % i)), key_encodings.append("base64")
        else:
            keys.append("k-%05d" % i), key_encodings.append(" UTF8 " if i % 7 == 0 else "utf8")
        if i % 4 == 0:
            values.append(b64(bytes([i % 5]) * 3)), value_encodings.append("base64")
        else:
            values.append("same value"), value_encodings.append("Utf8" if i % 11 == 0 else "utf8")
    keys[5], values[8] = None, None
    return pyarrow.table({"key": keys, "key_encoding": key_encodings, "value": values,
                          "value_encoding": value_encodings})


def binary_cells():
    return pyarrow.table({"key": pyarrow.array([b"key-%05d" % i for i in range(ROWS)], pyarrow.binary()),
                          "value": pyarrow.array([b"\x00\xffv" * (i % 3) for i in range(ROWS)], pyarrow.binary())})


def objects_from_remaining_columns():
    """No value column: each value is the object of the other columns."""
    return pyarrow.table({"key": ["o-%05d" % i for i in range(ROWS)], "colour": [["red", "green"][i % 2] for i in range(ROWS)],
                          "n": list(range(ROWS))})


def null_encodings():
    """Encoding cells that are null, the first word of their dictionary
    "base64": a null cell's slot may point at any word, and its cell is taken
    as it stands, not decoded."""
    key_encodings = [None if i % 5 == 0 else "utf8" for i in range(ROWS)]
    value_encodings = ["base64" if i % 2 == 0 else None for i in range(ROWS)]
    return pyarrow.table({"key": ["k-%05d" % i for i in range(ROWS)], "key_encoding": key_encodings,
                          "value": [b64(b"v-%d" % (i % 5)) for i in range(ROWS)], "value_encoding": value_encodings})


def null_values_only():
    """Every value null (a dictionary of no words): every row skipped."""
    return pyarrow.table({"key": ["k-%05d" % i for i in range(ROWS)], "value": pyarrow.array([None] * ROWS, pyarrow.string())})


def unread_columns_between():
    """Columns the import does not read (dictionary-encoded text, numbers)
    before and between the ones it reads, as an export's version and
    timestamp columns lie: only key, value and encodings are decoded, each
    through its own dictionary."""
    table = mixed_encodings()
    table = table.add_column(0, "note", pyarrow.array([["x", "y"][i % 2] for i in range(ROWS)]))
    table = table.add_column(2, "version", pyarrow.array(range(ROWS), pyarrow.uint64()))
    return table.add_column(4, "colour", pyarrow.array([["red", None][i % 3 == 0] for i in range(ROWS)]))


def bad_encoding_late():
    """An encoding cell no reader takes, in the third record batch: the two
    batches before it are written, and the error names it."""
    table = mixed_encodings()
    encodings = table.column("value_encoding").to_pylist()
    encodings[2100] = "hex"
    return table.set_column(3, "value_encoding", pyarrow.array(encodings))


@pytest.mark.parametrize("make,stored", [
    (mixed_encodings, ROWS - 2),
    (binary_cells, ROWS),
    (objects_from_remaining_columns, ROWS),
    (null_encodings, ROWS),
    (null_values_only, 0),
    (bad_encoding_late, 2046),  # two batches, a null key and a null value skipped
    (unread_columns_between, ROWS - 2),
])
def test_dictionary_encoded_file_imports_as_the_same_rows_written_plain(tmp_path, make, stored):
    table = make()
    kept = tmp_path / "dictionaries.parquet"
    plain = tmp_path / "plain.parquet"
    pyarrow.parquet.write_table(table, kept, row_group_size=700, use_dictionary=True)
    pyarrow.parquet.write_table(table, plain, row_group_size=700, use_dictionary=False)
    # The fixture is what it claims: the first file's text columns are in
    # dictionary pages, the second's are not.
    for path, dictionaries in ((kept, True), (plain, False)):
        group = pyarrow.parquet.ParquetFile(path).metadata.row_group(0)
        for column in range(table.num_columns):
            if table.schema.field(column).type in (pyarrow.string(), pyarrow.binary()):
                assert ("RLE_DICTIONARY" in group.column(column).encodings) == dictionaries
    kept_answer, kept_rows = import_and_read(kept)
    plain_answer, plain_rows = import_and_read(plain)
    assert json.dumps(kept_answer).replace(str(kept), "<file>") == json.dumps(plain_answer).replace(str(plain), "<file>")
    assert kept_rows == plain_rows
    assert len(kept_rows) == stored
    if make is bad_encoding_late:
        assert "unsupported cell encoding 'hex'" in json.dumps(kept_answer)
    else:
        assert kept_answer["rows_imported"] == stored


def test_one_value_in_every_row_reads_back_whole(tmp_path):
    # The same value in all rows of a large row group (one dictionary word):
    # every row holds it, not a neighbour's bytes or an empty value.
    rows = 70000
    path = tmp_path / "one.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": ["k%06d" % i for i in range(rows)], "key_encoding": ["utf8"] * rows,
                                               "value": ["v" * 64] * rows, "value_encoding": ["utf8"] * rows}), path)
    answer, stored = import_and_read(path)
    assert answer["rows_imported"] == rows and answer["batches_processed"] == 69
    assert {row[2] for row in stored} == {"v" * 64} and len(stored) == rows


def read_outcome(path, target):
    """The import's error when the file did not read; None when it read."""
    answer, stored = import_and_read(path) if target == "kv" else (None, [])
    if target != "kv":
        db = _velmordb.Handle.open_cache()
        try:
            execute(db, {"type": "arrow_import", "target": target, "file_path": str(path)})
        except VelmorNativeError as error:
            answer = json.loads(str(error))
            del answer["reference_id"]
        finally:
            db.close()
    if answer is None or "message" not in answer or "Parquet" not in answer["message"]:
        return None
    assert stored == []  # a file that does not read leaves nothing behind
    return answer


def test_damaged_dictionary_column_fails_as_a_plain_read_does(tmp_path):
    # Every byte of a dictionary-encoded column chunk damaged in turn: where
    # the kv import (which reads the column through its dictionary) cannot
    # read the file, a JSON import (which reads it plain) fails the same way,
    # and the other way round.
    rows = 300
    table = pyarrow.table({"key": ["k-%04d" % i for i in range(rows)],
                           "value": [["red", "green", "blue"][i * 7 % 3] for i in range(rows)]})
    clean = tmp_path / "clean.parquet"
    pyarrow.parquet.write_table(table, clean, compression="none", use_dictionary=["value"])
    column = pyarrow.parquet.ParquetFile(clean).metadata.row_group(0).column(1)
    start = column.dictionary_page_offset
    data = clean.read_bytes()
    path = tmp_path / "damaged.parquet"
    failures = 0
    for at in range(start, start + column.total_compressed_size):
        for damage in (0xFF, 0x03):
            damaged = bytearray(data)
            damaged[at] ^= damage
            path.write_bytes(bytes(damaged))
            kv, plain = read_outcome(path, "kv"), read_outcome(path, "json")
            assert kv == plain, at
            failures += kv is not None
    assert failures > 10
