"""A document import reads a Parquet file's flat text columns page by page,
copying each cell once out of the decompressed page. A file whose columns
that reader leaves to the general one (the same rows typed as large text)
must import the same: the same answer (counts, batches) or the same error,
and the same stored documents."""

import json

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from _velmordb import VelmorNativeError


def execute(db, command):
    return json.loads(db.execute(json.dumps(command)))


def import_and_read(path):
    """The import's answer (or its error) and every stored document, from a
    fresh database."""
    db = _velmordb.Handle.open_cache()
    try:
        try:
            answer = execute(db, {"type": "arrow_import", "target": "json", "file_path": str(path)})["data"]
            del answer["file_path"]
        except VelmorNativeError as error:
            answer = json.loads(str(error))
            del answer["reference_id"]  # counts the process's errors
        out = str(path) + ".back.jsonl"
        execute(db, {"type": "arrow_export", "primitive": "json", "format": "jsonl", "path": out})
        with open(out) as lines:
            stored = sorted((row["key"], row["document"]) for row in map(json.loads, lines))
        return answer, stored
    finally:
        db.close()


def document(i):
    return '{"n":%d,"name":"name %d","tags":["a","b"],"score":%d.5}' % (i, i, i)


def rows_with(count, changes):
    keys = ["doc-%06d" % i for i in range(count)]
    documents = [document(i) for i in range(count)]
    for at, (key, text) in changes.items():
        keys[at] = key if key != "same" else keys[at]
        documents[at] = text
    return keys, documents


ROWS = 5_000
CASES = [
    # (name, changes by row, writer options)
    ("several row groups and small pages", {}, {"row_group_size": 1_500, "data_page_size": 700}),
    ("a page ending inside a batch", {}, {"data_page_size": 333, "compression": "none"}),
    ("a dictionary then plain pages", {}, {"dictionary_pagesize_limit": 3_000, "data_page_size": 1_000}),
    ("null keys and documents", {7: (None, document(7)), 1_030: ("same", None), 4_999: (None, None)},
     {"data_page_size": 900}),
    ("empty texts", {3: ("same", ""), 2_050: ("", document(2_050))}, {"data_page_size": 900}),
    ("a text not in stored form", {12: ("same", '{ "b": 1, "a": [1, 2.50] }'), 3_000: ("same", '"x"')}, {}),
    ("a repeated id in a batch", {2_100: ("doc-002099", document(1))}, {"row_group_size": 2_000}),
    ("a repeated id across batches", {3_000: ("doc-000001", document(2))}, {}),
    ("a malformed document", {2_500: ("same", '{"n":')}, {"data_page_size": 1_000}),
    ("an id the id rule refuses", {40: ("x" * 5_000, document(40))}, {}),
    ("a key that is not UTF-8", {41: (b"doc-\xff", document(41))}, {}),
]


def text_array(values, large):
    raw = pyarrow.array([v.encode() if isinstance(v, str) else v for v in values], pyarrow.binary())
    return raw.cast(pyarrow.large_binary()).view(pyarrow.large_string()) if large else raw.view(pyarrow.string())


@pytest.mark.parametrize("name,changes,options", CASES, ids=[case[0] for case in CASES])
def test_text_columns_import_as_the_general_reader_imports_them(tmp_path, name, changes, options):
    keys, documents = rows_with(ROWS, changes)
    outcomes = []
    for large in (False, True):
        table = pyarrow.table({"key": text_array(keys, large), "document": text_array(documents, large)})
        path = tmp_path / ("large.parquet" if large else "plain.parquet")
        pyarrow.parquet.write_table(table, path, **options)
        assert pyarrow.parquet.read_schema(path).field("key").type == (
            pyarrow.large_string() if large else pyarrow.string())
        outcomes.append(import_and_read(path))
    assert outcomes[0] == outcomes[1]
    answer, stored = outcomes[0]
    if "rows_imported" in answer:
        assert answer["rows_imported"] + answer["rows_skipped"] == ROWS
        assert answer["rows_imported"] >= len(stored) > 0
    else:
        assert answer["code"].startswith("invalid_argument.")


def test_exported_documents_import_back_unchanged(tmp_path):
    """Documents exported to Parquet (the file the page reader takes) import
    into a fresh database as the same documents, several runs' worth."""
    rows = 70_000
    db = _velmordb.Handle.open_cache()
    try:
        for start in range(0, rows, 1_000):
            entries = [{"key": "doc-%06d" % i, "path": "$", "value": json.loads(document(i))}
                       for i in range(start, start + 1_000)]
            execute(db, {"type": "json_batch_set", "entries": entries})
        path = tmp_path / "docs.parquet"
        execute(db, {"type": "arrow_export", "primitive": "json", "format": "parquet", "path": str(path)})
        out = tmp_path / "docs.jsonl"
        execute(db, {"type": "arrow_export", "primitive": "json", "format": "jsonl", "path": str(out)})
        with open(out) as lines:
            exported = sorted((row["key"], row["document"]) for row in map(json.loads, lines))
    finally:
        db.close()
    answer, stored = import_and_read(path)
    assert (answer["rows_imported"], answer["rows_skipped"], answer["batches_processed"]) == (rows, 0, 69)
    assert stored == exported
