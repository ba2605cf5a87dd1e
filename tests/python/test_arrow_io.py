"""arrow_import and arrow_export end to end, with DuckDB as the outside tool
that reads the files we write and writes files we import."""

import base64
import json

import duckdb
import pyarrow
import pyarrow.csv
import pyarrow.json
import pyarrow.parquet
import pytest

import _velmordb
from conftest import b64, envelope, failure, failure_status, run

FORMATS = ["parquet", "csv", "jsonl"]


def export(db, primitive, fmt, path, **fields):
    return envelope(db, {"type": "arrow_export", "primitive": primitive, "format": fmt, "path": str(path), **fields})["data"]


def import_file(db, target, path, **fields):
    return envelope(db, {"type": "arrow_import", "target": target, "file_path": str(path), **fields})["data"]


def duck_rows(path, fmt, order="1", columns="*"):
    """Rows and column types as DuckDB reads the file. JSON Lines leave null
    cells out, so DuckDB orders those columns by first appearance: name the
    columns to compare them in schema order."""
    source = {
        "parquet": f"read_parquet('{path}')",
        # An empty quoted field is an empty text, only an empty unquoted one is null.
        "csv": f"read_csv('{path}', allow_quoted_nulls=false)",
        "jsonl": f"read_json('{path}', format='newline_delimited')",
    }[fmt]
    relation = duckdb.sql(f"select {columns} from {source} order by {order}")
    return relation.fetchall(), [str(t) for t in relation.types]


def kv_pairs(db, space="default"):
    keys = envelope(db, {"type": "kv_list", "space": space})["data"]["items"]
    if not keys:
        return {}
    items = envelope(db, {"type": "kv_batch_get", "space": space, "keys": keys})["data"]["items"]
    return {base64.b64decode(i["result"]["key"]): base64.b64decode(i["result"]["value"]) for i in items}


KV_SOURCE = {
    b"alpha": b"hello",
    b"b,c": b"\xff",
    b"empty": b"",
    b"\xfe\x01": b'say "hi"\nthere',
}


@pytest.fixture
def kv_db(db):
    run(db, {"type": "kv_batch_put", "entries": [{"key": b64(k), "value": b64(v)} for k, v in KV_SOURCE.items()]})
    return db


def put_documents(db):
    documents = {"d1": {"b": 1, "a": [1.5, "x", None]}, "d2": "text", "d3": None, "d4": {}}
    run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": v} for k, v in documents.items()]})
    return documents


def append_events(db):
    events = [("login", {"user": "ann", "n": 1}), ("logout", {"user": "bob"}), ("login", {"z": [1, 2], "a": None})]
    run(db, {"type": "event_batch_append", "entries": [{"event_type": t, "payload": p} for t, p in events]})
    return events


# ---- refusals ---------------------------------------------------------------

def write_text(path, text):
    path.write_text(text)
    return path


REFUSALS = [
    # (name, files to create, command, code, message)
    ("no extension", {}, {"target": "kv", "file_path": "{d}/data"},
     "invalid_argument.executor.arrow_format", "file has no extension; specify the Arrow file format"),
    ("unknown extension", {}, {"target": "kv", "file_path": "{d}/data.txt"},
     "invalid_argument.executor.arrow_format",
     "unrecognized file extension '.txt'; expected .parquet, .csv, .jsonl, or .json"),
    ("missing file", {}, {"target": "kv", "file_path": "{d}/none.parquet"},
     "invalid_argument.executor.arrow_input_missing", "file not found: '{d}/none.parquet'"),
    ("no key column", {"a.csv": "Key,value\nx,1\n"}, {"target": "kv", "file_path": "{d}/a.csv"},
     "invalid_argument.executor.arrow_key_column", "no key column found; available columns: Key, value"),
    ("missing named key column", {"a.csv": "key,value\nx,1\n"},
     {"target": "kv", "file_path": "{d}/a.csv", "key_column": "k"},
     "invalid_argument.executor.arrow_key_column", "key column 'k' not found; available columns: key, value"),
    ("no value column", {"a.csv": "key,value_encoding\nx,utf8\n"}, {"target": "kv", "file_path": "{d}/a.csv"},
     "invalid_argument.executor.arrow_value_column",
     "no value column found; provide a `value` column, pass --value-column, or include value columns. "
     "available columns: key, value_encoding"),
    ("encoding", {"a.csv": "key,value,value_encoding\nx,1,hex\n"}, {"target": "kv", "file_path": "{d}/a.csv"},
     "invalid_argument.executor.arrow_encoding", "unsupported cell encoding 'hex'; expected 'utf8' or 'base64'"),
    ("base64", {"a.csv": "key,key_encoding,value\nab*d, Base64 ,1\n"}, {"target": "kv", "file_path": "{d}/a.csv"},
     "invalid_argument.executor.arrow_base64", "failed to decode base64 Arrow cell: Invalid symbol 42, offset 2."),
    ("collection on kv", {}, {"target": "kv", "file_path": "{d}/none.csv", "collection": "c"},
     "invalid_argument.executor.arrow_collection", "a collection is only valid for a vector import"),
    ("graph on kv", {}, {"target": "kv", "file_path": "{d}/none.csv", "graph": "g"},
     "invalid_argument.executor.arrow_graph", "a graph is only valid for a graph import"),
    ("graph without graph", {}, {"target": "graph", "file_path": "{d}/g.csv"},
     "invalid_argument.executor.arrow_graph", "graph Arrow import requires a graph"),
    ("vector without collection", {"v.jsonl": '{"key":"a","embedding":[1.0,2.0]}\n'},
     {"target": "vector", "file_path": "{d}/v.jsonl"},
     "invalid_argument.executor.arrow_collection", "vector Arrow import requires a collection"),
    ("embedding type", {"v.jsonl": '{"key":"a","embedding":"x"}\n'},
     {"target": "vector", "file_path": "{d}/v.jsonl", "collection": "c"},
     "invalid_argument.executor.arrow_embedding_type", "embedding column 'embedding' has type Utf8; expected a float list"),
    ("payload json", {"e.csv": 'event_type,payload\nt,not json\n'}, {"target": "event", "file_path": "{d}/e.csv"},
     "invalid_argument.executor.arrow_event", "event import payload cell is not valid JSON: expected ident at line 1 column 2"),
    ("event column", {"e.csv": 'event_type,body\nt,{}\n'}, {"target": "event", "file_path": "{d}/e.csv"},
     "invalid_argument.executor.arrow_event", "event import file is missing the `payload` column"),
    ("event type column", {"e.jsonl": '{"event_type":1,"payload":"{}"}\n'}, {"target": "event", "file_path": "{d}/e.jsonl"},
     "invalid_argument.executor.arrow_event", "event import expects a string column at index 0"),
    # A message ending in ": " is the prefix before the library's own description.
    ("jsonl kinds", {"a.jsonl": '{"key":"a","n":1}\n{"key":"b","n":"x"}\n'}, {"target": "kv", "file_path": "{d}/a.jsonl"},
     "unavailable.executor.arrow_io", "failed to read JSONL batch: "),
    ("jsonl not json", {"a.jsonl": '{"key":"a"}\n{"key": \n'}, {"target": "kv", "file_path": "{d}/a.jsonl"},
     "unavailable.executor.arrow_io", "failed to infer JSONL schema: "),
    ("jsonl not an object", {"a.jsonl": '{"key":"a"}\n[1,2]\n'}, {"target": "kv", "file_path": "{d}/a.jsonl"},
     "unavailable.executor.arrow_io", "failed to infer JSONL schema: "),
    ("csv ragged record", {"a.csv": "key,value\nx,1\ny,2,3\n"}, {"target": "kv", "file_path": "{d}/a.csv"},
     "unavailable.executor.arrow_io", "failed to infer CSV schema: "),
    ("csv without header", {"a.csv": ""}, {"target": "kv", "file_path": "{d}/a.csv"},
     "unavailable.executor.arrow_io", "failed to infer CSV schema: "),
]


def test_format_refusal_carries_its_suggested_fix(db, tmp_path):
    status = failure_status(db, {"type": "arrow_import", "target": "kv", "file_path": str(tmp_path / "data.arrow")})
    assert status["code"] == "invalid_argument.executor.arrow_format"
    assert (status["retryable"], status["commit_outcome"]) == (False, "not_started")
    assert status["suggested_fix"] == "Use a supported Arrow file format such as IPC or Parquet."


@pytest.mark.parametrize("name,files,command,code,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_import_refusals_write_nothing(db, tmp_path, name, files, command, code, message):
    for file_name, text in files.items():
        write_text(tmp_path / file_name, text)
    fields = {k: v.replace("{d}", str(tmp_path)) if isinstance(v, str) else v for k, v in command.items()}
    got_code, got_message = failure(db, {"type": "arrow_import", **fields})
    assert got_code == code
    if message.endswith(": "):
        assert got_message.startswith(message) and len(got_message) > len(message)
    else:
        assert got_message == message.replace("{d}", str(tmp_path))
    assert kv_pairs(db) == {}
    assert envelope(db, {"type": "json_list"})["data"]["items"] == []
    assert envelope(db, {"type": "event_count"})["data"]["count"] == 0


EXPORT_REFUSALS = [
    ({"primitive": "vector", "format": "csv"}, "invalid_argument.executor.arrow_format",
     "vector export to CSV is not supported: embeddings are nested list columns CSV cannot represent; export vectors "
     "as jsonl or parquet"),
    ({"primitive": "vector", "format": "parquet"}, "invalid_argument.executor.arrow_collection",
     "vector Arrow export requires a collection"),
    ({"primitive": "graph", "format": "parquet"}, "invalid_argument.executor.arrow_graph", "graph Arrow export requires a graph"),
    ({"primitive": "kv", "format": "csv", "branch": "nope"}, "not_found.engine.branch", "branch `nope` does not exist"),
    ({"primitive": "event", "format": "csv", "event_type": " "}, "invalid_argument.engine.event_type", None),
]


@pytest.mark.parametrize("fields,code,message", EXPORT_REFUSALS)
def test_export_refusals_leave_the_path_alone(kv_db, tmp_path, fields, code, message):
    path = tmp_path / "out.file"
    path.write_text("previous")
    got_code, got_message = failure(kv_db, {"type": "arrow_export", "path": str(path), **fields})
    assert got_code == code
    if message is not None:
        assert got_message == message
    assert path.read_text() == "previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.file"]


def create_collection(db, name="docs", dimension=3):
    run(db, {"type": "vector_create_collection", "collection": name, "dimension": dimension, "metric": "cosine"})


VECTORS = [
    ("a", [0.1, -2.5, 3.0], {"tag": "x", "n": 1}),
    ("b", [1e-7, 0.0, 65504.0], None),
    ("c", [1.0, 2.0, 3.0], {"nested": {"z": [1, 2]}}),
]


def put_vectors(db, name="docs"):
    run(db, {"type": "vector_batch_upsert", "collection": name,
             "entries": [{"key": k, "vector": v, **({"metadata": m} if m is not None else {})} for k, v, m in VECTORS]})


def vector_state(db, name="docs"):
    keys = envelope(db, {"type": "vector_list_keys", "collection": name})["data"]["items"]
    items = envelope(db, {"type": "vector_batch_get", "collection": name, "keys": keys})["data"]["items"]
    return {i["result"]["value"]["key"]: (i["result"]["value"]["data"]["embedding"],
                                          i["result"]["value"]["data"].get("metadata")) for i in items}


@pytest.mark.parametrize("fmt", ["parquet", "jsonl"])
def test_vector_export_read_by_duckdb_and_imported_again(db, tmp_path, fmt):
    create_collection(db)
    put_vectors(db)
    path = tmp_path / f"vectors.{fmt}"
    result = export(db, "vector", fmt, path, collection="docs")
    assert (result["row_count"], result["paths"]) == (3, [str(path)])
    rows, types = duck_rows(path, fmt, columns="key, embedding, metadata, version, timestamp, vector_revision")
    if fmt == "parquet":
        # The pinned DuckDB reads a Parquet fixed-size list as a plain list (FLOAT[]); the Arrow schema
        # check below is what the file promises to every reader.
        assert types == ["VARCHAR", "FLOAT[]", "VARCHAR", "UBIGINT", "UBIGINT", "UBIGINT"]
        # Arrow readers get the stored Arrow schema back: a fixed-size list of three Float32.
        embedding = pyarrow.parquet.read_schema(path).field("embedding").type
        assert (pyarrow.types.is_fixed_size_list(embedding), embedding.list_size, str(embedding.value_type)) == (
            True, 3, "float")
    import struct
    f32 = lambda xs: [struct.unpack("f", struct.pack("f", x))[0] for x in xs]
    assert [(r[0], f32(r[1]), r[2]) for r in rows] == [
        ("a", f32([0.1, -2.5, 3.0]), '{"n":1,"tag":"x"}'),
        ("b", f32([1e-7, 0.0, 65504.0]), None),
        ("c", f32([1.0, 2.0, 3.0]), '{"nested":{"z":[1,2]}}'),
    ]
    fresh = _velmordb.Handle.open_cache()
    try:
        create_collection(fresh)
        assert import_file(fresh, "vector", path, collection="docs") == {
            "target": "vector", "file_path": str(path), "rows_imported": 3, "rows_skipped": 0, "batches_processed": 1}
        assert vector_state(fresh) == vector_state(db)
    finally:
        fresh.close()


def test_vector_import_rules(db, tmp_path):
    write_text(tmp_path / "v.jsonl", '{"key":"a","embedding":[1.0,2.0,3.0]}\n{"key":"b","embedding":[1e39,0,0]}\n')
    missing = ("not_found.engine.vector_collection",
               "vector collection `docs` does not exist; create it with the desired distance metric before importing "
               "(Arrow import does not create vector collections)")
    assert failure(db, {"type": "arrow_import", "target": "vector", "file_path": str(tmp_path / "v.jsonl"),
                        "collection": "docs"}) == missing
    # Rows without a usable embedding are skipped before the collection matters.
    write_text(tmp_path / "w.jsonl", '{"key":"a","embedding":[1e39]}\n{"key":null,"embedding":[1.0]}\n')
    assert import_file(db, "vector", tmp_path / "w.jsonl", collection="docs")["rows_skipped"] == 2
    create_collection(db)
    result = import_file(db, "vector", tmp_path / "v.jsonl", collection="docs")
    assert (result["rows_imported"], result["rows_skipped"]) == (1, 1)
    # The dimension is the batch upsert's check, per item: the row it refuses is counted skipped.
    write_text(tmp_path / "x.jsonl", '{"id":"x","vector":[1.0,2.0],"tag":"t","vector_revision":4}\n')
    result = import_file(db, "vector", tmp_path / "x.jsonl", collection="docs")
    assert (result["rows_imported"], result["rows_skipped"]) == (0, 1)
    assert "x" not in vector_state(db)
    write_text(tmp_path / "y.jsonl", '{"id":"y","vector":[1.0,2.0,4.0],"tag":"t","vector_revision":4}\n')
    import_file(db, "vector", tmp_path / "y.jsonl", collection="docs")
    assert vector_state(db)["y"] == ([1.0, 2.0, 4.0], {"tag": "t"})
    assert failure(db, {"type": "arrow_export", "primitive": "vector", "format": "jsonl", "path": str(tmp_path / "o"),
                        "collection": "nope"}) == ("not_found.engine.vector_collection", "vector collection does not exist")
    assert not (tmp_path / "o").exists()


def test_vector_export_limit_and_prefix(db, tmp_path):
    create_collection(db, dimension=1)
    run(db, {"type": "vector_batch_upsert", "collection": "docs",
             "entries": [{"key": f"k{i:05d}", "vector": [float(i)]} for i in range(2600)]})
    assert export(db, "vector", "parquet", tmp_path / "l.parquet", collection="docs", limit=2500)["row_count"] == 2500
    rows, _ = duck_rows(tmp_path / "l.parquet", "parquet")
    assert [r[0] for r in rows] == [f"k{i:05d}" for i in range(2500)]
    assert export(db, "vector", "jsonl", tmp_path / "p.jsonl", collection="docs", prefix="k0001")["row_count"] == 10
    assert export(db, "vector", "jsonl", tmp_path / "z.jsonl", collection="docs", limit=0)["size_bytes"] == 0


@pytest.mark.parametrize("fmt", ["parquet", "jsonl"])
def test_vector_export_from_the_store_in_memory_equals_the_scanned_rows(db, tmp_path, fmt):
    """While the collection's store in memory stands at the branch head an export takes the rows
    from it; after a commit it has not seen, from the stored records. Both files are the same bytes."""
    create_collection(db)
    keys = [f"k{i:04d}" for i in range(0, 3000, 7)] + ["\u00e9t\u00e9", "\u00e9a", "Z", "k"]
    entries = [{"key": k, "vector": [i / 7.0, -1e-30 * i, 3.4e38 if i % 5 else -0.0],
                **({"metadata": {"i": i, "s": k, "f": i / 3.0, "l": [None, True]}} if i % 3 else {})}
               for i, k in enumerate(keys)]
    run(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": entries})
    run(db, {"type": "vector_batch_upsert", "collection": "docs",
             "entries": [{"key": "k0007", "vector": [1.0, 2.0, 3.0], "metadata": {"again": 1}}]})
    run(db, {"type": "vector_batch_delete", "collection": "docs", "keys": ["k0014", "Z"]})
    cases = [{}, {"prefix": "k00"}, {"prefix": "\u00e9"}, {"limit": 5}, {"prefix": "k01", "limit": 3}]

    def files(tag):
        texts = []
        for n, fields in enumerate(cases):
            path = tmp_path / f"{tag}-{n}.{fmt}"
            export(db, "vector", fmt, path, collection="docs", **fields)
            texts.append(path.read_bytes())
        return texts

    from_memory = files("memory")
    run(db, {"type": "kv_put", "key": b64("elsewhere"), "value": b64("x")})
    assert files("stored") == from_memory
    rows, _ = duck_rows(tmp_path / f"memory-0.{fmt}", fmt, order="key", columns="key")
    assert len(rows) == len(keys) - 2
    assert [r[0] for r in duck_rows(tmp_path / f"memory-4.{fmt}", fmt, columns="key")[0]] == ["k0105", "k0112", "k0119"]


# ---- export read by DuckDB ------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_kv_export_read_by_duckdb(kv_db, tmp_path, fmt):
    path = tmp_path / f"kv.{fmt}"
    result = export(kv_db, "kv", fmt, path)
    assert result == {"primitive": "kv", "format": fmt, "paths": [str(path)], "row_count": 4,
                      "size_bytes": path.stat().st_size}
    rows, types = duck_rows(path, fmt)
    version_type = "UBIGINT" if fmt == "parquet" else "BIGINT"
    assert types == ["VARCHAR"] * 4 + [version_type] * 2
    cells = sorted(r[:4] for r in rows)
    assert cells == sorted([
        ("alpha", "utf8", "hello", "utf8"),
        ("b,c", "utf8", "/w==", "base64"),
        ("empty", "utf8", "", "utf8"),
        ("/gE=", "base64", 'say "hi"\nthere', "utf8"),
    ])
    assert all(r[4] == r[5] and r[4] > 0 for r in rows)


def test_kv_csv_text_exactly(kv_db, tmp_path):
    path = tmp_path / "kv.csv"
    export(kv_db, "kv", "csv", path)
    version = envelope(kv_db, {"type": "kv_get", "key": b64("alpha")})["data"]["value"]["version"]
    v = str(version)
    assert path.read_text() == (
        "key,key_encoding,value,value_encoding,version,timestamp\n"
        f"alpha,utf8,hello,utf8,{v},{v}\n"
        f"\"b,c\",utf8,/w==,base64,{v},{v}\n"
        f"empty,utf8,\"\",utf8,{v},{v}\n"
        f"/gE=,base64,\"say \"\"hi\"\"\nthere\",utf8,{v},{v}\n"
    )


def test_text_exports_keep_every_byte_that_needs_quoting_or_escaping(db, tmp_path):
    """Quotes, separators, escapes and non-UTF-8 bytes at every offset around
    the sixteen-byte steps of the line writers, over more rows than one
    written batch: CSV and JSON Lines read back by Python's own readers give
    the stored pairs and documents."""
    import csv

    specials = ['"', ",", "\n", "\r", "\\", "\x01", "\u00e9", '""']
    pairs, documents = {}, {}
    for offset in range(40):
        for n, special in enumerate(specials):
            text = "x" * offset + special + "y" * (offset % 7)
            pairs[f"k{offset:02d}{n}{text}".encode()] = text.encode()
            documents[f"d{offset:02d}{n}"] = {"s": text, "t": [text, offset]}
    pairs[b"\xfe\xff binary"] = b"\x80"
    pairs.update({b"fill-%06d" % i: b"v" for i in range(70_000)})
    keys = list(pairs)
    for start in range(0, len(keys), 1000):
        run(db, {"type": "kv_batch_put", "entries": [{"key": base64.b64encode(k).decode(),
                                                      "value": base64.b64encode(pairs[k]).decode()}
                                                     for k in keys[start:start + 1000]]})
    run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": v} for k, v in documents.items()]})

    def cell_bytes(text, encoding):
        return base64.b64decode(text) if encoding == "base64" else text.encode()

    export(db, "kv", "csv", tmp_path / "kv.csv")
    export(db, "kv", "jsonl", tmp_path / "kv.jsonl")
    with open(tmp_path / "kv.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    lines = [json.loads(line) for line in (tmp_path / "kv.jsonl").read_text(encoding="utf-8").splitlines()]
    for read in (rows, lines):
        assert {cell_bytes(r["key"], r["key_encoding"]): cell_bytes(r["value"], r["value_encoding"]) for r in read} == pairs
        assert len(read) == len(pairs)

    export(db, "json", "csv", tmp_path / "docs.csv")
    export(db, "json", "jsonl", tmp_path / "docs.jsonl")
    with open(tmp_path / "docs.csv", newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    lines = [json.loads(line) for line in (tmp_path / "docs.jsonl").read_text(encoding="utf-8").splitlines()]
    for read in (rows, lines):
        assert {r["key"]: json.loads(r["document"]) for r in read} == documents
        assert len(read) == len(documents)

def test_parquet_layout(kv_db, tmp_path):
    """Snappy pages and the Arrow schema; the key column, whose cells never
    repeat, without a dictionary, every other column with one."""
    put_documents(kv_db)
    for primitive in ("kv", "json"):
        path = tmp_path / f"{primitive}.parquet"
        export(kv_db, primitive, "parquet", path)
        codecs = {r[0] for r in duckdb.sql(f"select compression from parquet_metadata('{path}')").fetchall()}
        assert codecs == {"SNAPPY"}
        keys = {r[0] for r in duckdb.sql(f"select decode(key) from parquet_kv_metadata('{path}')").fetchall()}
        assert "ARROW:schema" in keys
        metadata = pyarrow.parquet.ParquetFile(path).metadata
        columns = [metadata.row_group(0).column(i) for i in range(metadata.num_columns)]
        dictionary = {c.path_in_schema: c.has_dictionary_page for c in columns}
        assert dictionary == {name: name != "key" for name in dictionary}, primitive
        assert "RLE_DICTIONARY" not in columns[0].encodings


@pytest.mark.parametrize("fmt", FORMATS)
def test_json_export_read_by_duckdb(db, tmp_path, fmt):
    documents = put_documents(db)
    path = tmp_path / f"docs.{fmt}"
    assert export(db, "json", fmt, path)["row_count"] == 4
    rows, types = duck_rows(path, fmt)
    number = "UBIGINT" if fmt == "parquet" else "BIGINT"
    assert types == ["VARCHAR", "VARCHAR", number, number, number]
    assert [(r[0], json.loads(r[1])) for r in rows] == sorted(documents.items())
    assert rows[0][1] == '{"a":[1.5,"x",null],"b":1}'
    assert all(r[4] == 1 for r in rows)


@pytest.mark.parametrize("fmt", FORMATS)
def test_json_export_of_ids_plain_and_escaped(db, tmp_path, fmt):
    """Ids the id rule allows, plain printable ASCII and not (a quote, a
    backslash, a tab, DEL, non-ASCII text: a record escapes some of them):
    each exported as itself beside its own document, in byte order."""
    ids = ["plain-1", 'say "hi"', "back\\slash", "tab\there", "del\x7f", "caf\u00e9", "\u6f22\u5b57", "~", " lead"]
    documents = {key: {"id": key, "n": i, "s": "x" * i} for i, key in enumerate(ids)}
    run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": v} for k, v in documents.items()]})
    path = tmp_path / f"docs.{fmt}"
    assert export(db, "json", fmt, path)["row_count"] == len(ids)
    rows, _ = duck_rows(path, fmt)
    expected = sorted(documents.items(), key=lambda item: item[0].encode())
    assert [(r[0], json.loads(r[1])) for r in rows] == expected
    for key, text, *_ in rows:
        assert json.loads(text) == envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]["value"]


def test_json_parquet_export_of_each_space_reads_its_own_documents(db, tmp_path):
    """Spaces whose names put the escaped bytes of every row key elsewhere (a
    long name's length holds its zero byte last, and its keys run past many
    words), the same ids in each: an export of a space holds exactly its own
    documents, as DuckDB reads them."""
    spaces = ["s", "n" * 255, "p" * 300]
    ids = ["a", "doc-0001", "k" * 15, "k" * 16, "k" * 17, "x" * 70]
    for space in spaces:
        run(db, {"type": "json_batch_set", "space": space,
                 "entries": [{"key": key, "path": "$", "value": {"space": len(space), "id": key}} for key in ids]})
    for space in spaces:
        path = tmp_path / f"docs-{len(space)}.parquet"
        assert export(db, "json", "parquet", path, space=space)["row_count"] == len(ids)
        rows, _ = duck_rows(path, "parquet", order="key")
        assert [(key, json.loads(text)) for key, text, *_ in rows] == [
            (key, {"space": len(space), "id": key}) for key in sorted(ids)]


def test_json_parquet_export_of_unusual_documents_over_many_pages(db, tmp_path):
    """Documents of every kind, escapes, non-ASCII text and one larger than a
    data page among tens of thousands (several pages and write batches per
    column): DuckDB reads each document back as the text the JSON Lines
    export holds for it, beside the same counters, none null."""
    unusual = [
        {"q": 'say "hi"', "b": "back\\slash", "c": "line\nfeed\ttab\u0001\u001f", "del": "\x7f"},
        {"caf\u00e9": "\u6f22\u5b57", "astral": "\U0001f600", "mixed": ["\u00e9", 1, None, True]},
        None, "a string", "", 0, -1, 18446744073709551615, -9223372036854775808, 1.5, -0.0, 1e300, 2.5e-08,
        [], {}, [[[[]]]], {"n": {"m": {"k": [1, {"z": None}]}}},
        {"big": "x" * 1_500_000, "tail": 1},
    ]
    documents = {f"u{i:03d}": value for i, value in enumerate(unusual)}
    documents.update({f"n{i:06d}": {"i": i, "s": f"text {i}", "f": i + 0.25, "t": [i % 7, "a"]} for i in range(45000)})
    items = list(documents.items())
    for start in range(0, len(items), 1000):
        run(db, {"type": "json_batch_set",
                 "entries": [{"key": k, "path": "$", "value": v} for k, v in items[start:start + 1000]]})
    assert export(db, "json", "parquet", tmp_path / "docs.parquet")["row_count"] == len(documents)
    assert export(db, "json", "jsonl", tmp_path / "docs.jsonl")["row_count"] == len(documents)
    rows, types = duck_rows(tmp_path / "docs.parquet", "parquet", order="key")
    assert types == ["VARCHAR", "VARCHAR", "UBIGINT", "UBIGINT", "UBIGINT"]
    lines = [json.loads(line) for line in (tmp_path / "docs.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [tuple(line.values()) for line in lines] == rows
    assert all(None not in row for row in rows)
    assert {key: json.loads(text) for key, text, *_ in rows} == documents
    for key, text, *_ in rows[:len(unusual)]:
        got = envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]["value"]
        assert json.loads(text) == got, key


@pytest.mark.parametrize("fmt", FORMATS)
def test_json_export_of_documents_that_share_a_layout_but_for_a_value(db, tmp_path, fmt):
    """Thousands of documents of one shape, some holding at one place a value
    of another kind or form (a text with an escape or non-ASCII bytes, a long
    or negative number, a container), others of another shape, in id order
    among ids that a record escapes: each is exported as the document
    json_get answers, as DuckDB reads the file."""
    odd_values = ["line\nfeed", 'say "hi"', "back\\slash", "caf\u00e9 \U0001f600", "\x7f", "",
                  18446744073709551615, -9223372036854775808, -0.0, 1e300, 2.5e-08, None, True, [], {"x": [1]}]
    ids = ["plain", 'quote"', "back\\", "tab\t", "\u00e9", "\x7f"]
    documents = {}
    for i in range(6000):
        value = {"i": i, "name": f"name {i}", "score": i + 0.5, "tags": ["a", "b"]}
        if i % 7 == 3:
            value["name"] = odd_values[i % len(odd_values)]
        if i % 11 == 5:
            value = {"other": i} if i % 2 else [i, f"t{i}"]
        documents[f"{ids[i % len(ids)]}-{i:05d}"] = value
    items = list(documents.items())
    for start in range(0, len(items), 1000):
        run(db, {"type": "json_batch_set",
                 "entries": [{"key": k, "path": "$", "value": v} for k, v in items[start:start + 1000]]})
    path = tmp_path / f"docs.{fmt}"
    assert export(db, "json", fmt, path)["row_count"] == len(documents)
    rows, _ = duck_rows(path, fmt, order="key")
    assert [(key, json.loads(text)) for key, text, *_ in rows] == sorted(documents.items())
    assert all(None not in row for row in rows)
    for key, text, *_ in rows[::97]:
        got = envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]["value"]
        assert json.loads(text) == got, key


@pytest.mark.parametrize("repeated", [False, True])
def test_parquet_document_column_layout(db, tmp_path, repeated):
    """The document column gets a dictionary only when its documents repeat,
    and no minimum and maximum; the key column keeps its statistics. DuckDB
    reads the same rows either way."""
    shapes = [{"kind": "a"}, {"kind": "b", "n": 1}, [1, 2, 3]]
    documents = {f"d{i:05d}": shapes[i % 3] if repeated else {"i": i} for i in range(3000)}
    run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": v} for k, v in documents.items()]})
    path = tmp_path / "docs.parquet"
    export(db, "json", "parquet", path)
    metadata = pyarrow.parquet.ParquetFile(path).metadata
    columns = {c.path_in_schema: c for c in (metadata.row_group(0).column(i) for i in range(metadata.num_columns))}
    assert columns["document"].has_dictionary_page == repeated
    assert columns["key"].has_dictionary_page is False
    assert all(columns[name].has_dictionary_page for name in ("version", "timestamp", "document_version"))
    assert columns["document"].statistics is None or not columns["document"].statistics.has_min_max
    key_statistics = columns["key"].statistics
    assert (key_statistics.min, key_statistics.max) == ("d00000", "d02999")
    rows, _ = duck_rows(path, "parquet")
    assert {key: json.loads(text) for key, text, *_ in rows} == documents


@pytest.mark.parametrize("fmt", FORMATS)
def test_json_export_of_uneven_documents_outgrowing_the_builders(db, tmp_path, fmt):
    """Thousands of documents, most small and some far larger than every row
    before them, ids of every length: each row is exported whole beside its
    own counters, whenever the columns run out of room."""
    documents = {}
    for i in range(3000):
        text = "x" * (20000 if i % 997 == 5 else i % 37)
        documents["d" + "k" * (i % 50) + f"{i:05d}"] = {"i": i, "t": text} if i % 3 else [i, text]
    items = list(documents.items())
    for start in range(0, len(items), 500):
        run(db, {"type": "json_batch_set",
                 "entries": [{"key": k, "path": "$", "value": v} for k, v in items[start:start + 500]]})
        if start == 1000:  # a second write: its documents carry other counters
            run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": documents[k]}
                                                           for k, _ in items[:700]]})
    path = tmp_path / f"docs.{fmt}"
    assert export(db, "json", fmt, path)["row_count"] == len(documents)
    rows, _ = duck_rows(path, fmt)
    assert [(r[0], json.loads(r[1])) for r in rows] == sorted(documents.items())
    for key, _, version, timestamp, document_version in rows[::271] + rows[-3:]:
        got = envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]
        assert (version, timestamp) == (got["version"], got["timestamp"]), key
        assert document_version == (2 if int(key[-5:]) < 700 else 1), key


@pytest.mark.parametrize("fmt", FORMATS)
def test_event_export_read_by_duckdb(db, tmp_path, fmt):
    events = append_events(db)
    path = tmp_path / f"events.{fmt}"
    assert export(db, "event", fmt, path)["row_count"] == 3
    rows, types = duck_rows(path, fmt)
    number = "UBIGINT" if fmt == "parquet" else "BIGINT"
    assert types == [number, "VARCHAR", "VARCHAR", number, number, number, "VARCHAR", "VARCHAR"]
    stored = envelope(db, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
    assert [(r[0], r[1], json.loads(r[2])) for r in rows] == [(i, t, p) for i, (t, p) in enumerate(events)]
    assert [(r[3], r[4], r[6], r[7]) for r in rows] == [
        (s["event"]["timestamp"], s["version"], s["event"]["previous_hash"], s["event"]["hash"]) for s in stored]
    assert rows[2][2] == '{"a":null,"z":[1,2]}'
    filtered = tmp_path / f"logins.{fmt}"
    assert export(db, "event", fmt, filtered, event_type="login", limit=1)["row_count"] == 1


def test_event_jsonl_export_is_the_parquet_rows_written_as_json_lines(db, tmp_path):
    # Types and payloads with every kind of byte a JSON text escapes, and
    # enough events for the lines to run past one written batch.
    types = ["tick", 'a"b', "back\\slash", "tab\there", "ctl\x01x", "é 😀", "x" * 256]
    payloads = [{"n": 1}, {"s": 'q"uote \\ back'}, {"nl": "a\nb\tc\x02d\x7f"}, {"u": "é😀"},
                {"z": [1.5, None, True], "a": {}}, {}]
    entries = [{"event_type": types[i % len(types)], "payload": payloads[i % len(payloads)]} for i in range(70000)]
    for start in range(0, len(entries), 1000):
        run(db, {"type": "event_batch_append", "entries": entries[start:start + 1000]})
    for fields in [{}, {"event_type": 'a"b', "limit": 9}]:
        parquet, jsonl = tmp_path / "events.parquet", tmp_path / "events.jsonl"
        export(db, "event", "parquet", parquet, **fields)
        result = export(db, "event", "jsonl", jsonl, **fields)
        rows = pyarrow.parquet.read_table(parquet).to_pylist()
        lines = "".join(json.dumps(row, ensure_ascii=False, separators=(",", ":")) + "\n" for row in rows)
        assert result["row_count"] == len(rows) == (len(entries) if not fields else 9)
        assert jsonl.read_bytes() == lines.encode()


def test_limit_zero_writes_empty_files(kv_db, tmp_path):
    assert export(kv_db, "kv", "csv", tmp_path / "z.csv", limit=0)["size_bytes"] == 56
    assert (tmp_path / "z.csv").read_text() == "key,key_encoding,value,value_encoding,version,timestamp\n"
    result = export(kv_db, "kv", "jsonl", tmp_path / "z.jsonl", limit=0)
    assert (result["row_count"], result["size_bytes"], (tmp_path / "z.jsonl").read_bytes()) == (0, 0, b"")
    export(kv_db, "kv", "parquet", tmp_path / "z.parquet", limit=0)
    assert duckdb.sql(f"select count(*) from '{tmp_path / 'z.parquet'}'").fetchall() == [(0,)]
    # An empty file of ours imports as nothing.
    for fmt in FORMATS:
        assert import_file(kv_db, "kv", tmp_path / f"z.{fmt}", space="fresh")["rows_imported"] == 0


def test_export_replaces_file_and_creates_directories(kv_db, tmp_path):
    path = tmp_path / "a" / "b" / "kv.jsonl"
    export(kv_db, "kv", "jsonl", path)
    first = path.read_text()
    assert export(kv_db, "kv", "jsonl", path, limit=1)["size_bytes"] == path.stat().st_size
    assert path.read_text() == first.splitlines(keepends=True)[0]
    assert sorted(p.name for p in path.parent.iterdir()) == ["kv.jsonl"]
    # The format decides, not the name: JSON Lines written into a .csv path.
    assert export(kv_db, "kv", "jsonl", tmp_path / "data.csv", limit=1)["format"] == "jsonl"
    assert (tmp_path / "data.csv").read_text().startswith('{"key":')
    (tmp_path / "plain").write_text("x")
    code, message = failure(kv_db, {"type": "arrow_export", "primitive": "kv", "format": "csv",
                                    "path": str(tmp_path / "plain" / "kv.csv")})
    assert code == "unavailable.executor.arrow_io"
    assert message.startswith(f"failed to create output directory '{tmp_path / 'plain'}': ")


# ---- round trips ------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_our_files_import_equal_to_source(kv_db, tmp_path, fmt):
    documents = put_documents(kv_db)
    events = append_events(kv_db)
    for primitive in ["kv", "json", "event"]:
        export(kv_db, primitive, fmt, tmp_path / f"{primitive}.{fmt}")
    fresh = _velmordb.Handle.open_cache()
    try:
        assert import_file(fresh, "kv", tmp_path / f"kv.{fmt}") == {
            "target": "kv", "file_path": str(tmp_path / f"kv.{fmt}"), "rows_imported": 4, "rows_skipped": 0,
            "batches_processed": 1}
        assert kv_pairs(fresh) == KV_SOURCE
        assert import_file(fresh, "json", tmp_path / f"json.{fmt}")["rows_imported"] == 4
        for key, value in documents.items():
            got = envelope(fresh, {"type": "json_get", "key": key, "path": "$"})["data"]
            assert got["found"] and got["value"]["value"] == value
        assert import_file(fresh, "event", tmp_path / f"event.{fmt}")["rows_imported"] == 3
        stored = envelope(fresh, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
        assert [(s["event"]["event_type"], s["event"]["payload"]) for s in stored] == events
    finally:
        fresh.close()


def test_imports_one_after_another_read_back_only_their_own_rows(tmp_path):
    # The reader keeps freed buffers for the next import: a file read after
    # one of longer cells, whose database was closed, gets pages holding the
    # first file's bytes. Its own rows (short texts, null ids and documents
    # that are skipped, documents out of stored form) must come back whole,
    # with nothing of the first file's.
    rows = 60000
    long_path, short_path = tmp_path / "long.parquet", tmp_path / "short.parquet"
    pyarrow.parquet.write_table(pyarrow.table({
        "key": ["long-%06d" % i for i in range(rows)],
        "document": ['{"text":"%s"}' % ("x" * 300) for _ in range(rows)]}), long_path)
    keys = [None if i % 11 == 5 else "s-%06d" % i for i in range(rows)]
    docs = ['{"n":%d}' % i if i % 3 else '{ "n" : %d, "a":[1,2] }' % i for i in range(rows)]
    pyarrow.parquet.write_table(pyarrow.table({"key": keys, "document": docs}), short_path)
    expected = {k: ({"n": i} if i % 3 else {"n": i, "a": [1, 2]}) for i, k in enumerate(keys) if k is not None}
    for round_number in range(2):
        first = _velmordb.Handle.open_cache()
        try:
            assert import_file(first, "json", long_path)["rows_imported"] == rows
        finally:
            first.close()
        second = _velmordb.Handle.open_cache()
        try:
            answer = import_file(second, "json", short_path)
            assert (answer["rows_imported"], answer["rows_skipped"]) == (len(expected), rows - len(expected))
            out = tmp_path / f"back-{round_number}.jsonl"
            export(second, "json", "jsonl", out)
            with open(out) as lines:
                back = {row["key"]: json.loads(row["document"]) for row in map(json.loads, lines)}
            assert back == expected
        finally:
            second.close()


@pytest.mark.parametrize("fmt,copy_options", [("parquet", "(format parquet)"), ("csv", "(header)"),
                                               ("json", "(format json)")])
def test_files_duckdb_wrote_import(db, tmp_path, fmt, copy_options):
    kv_path = tmp_path / f"kv.{fmt}"
    duckdb.sql(f"copy (select 'k' || i as key, 'v' || i as value from range(1500) t(i)) to '{kv_path}' {copy_options}")
    assert import_file(db, "kv", kv_path) == {"target": "kv", "file_path": str(kv_path), "rows_imported": 1500,
                                              "rows_skipped": 0, "batches_processed": 2}
    assert kv_pairs(db)[b"k7"] == b"v7"
    doc_path = tmp_path / f"docs.{fmt}"
    duckdb.sql(f"copy (select 'd' || i as id, i as n, 'name ' || i as name, (i * 0.5)::double as half from range(10) t(i)) "
               f"to '{doc_path}' {copy_options}")
    assert import_file(db, "json", doc_path)["rows_imported"] == 10
    doc = envelope(db, {"type": "json_get", "key": "d3", "path": "$"})["data"]["value"]["value"]
    assert doc == {"half": 1.5, "n": 3, "name": "name 3"}
    event_path = tmp_path / f"events.{fmt}"
    duckdb.sql(f"copy (select 'tick' as event_type, '{{\"i\":' || i || '}}' as payload from range(5) t(i)) "
               f"to '{event_path}' {copy_options}")
    assert import_file(db, "event", event_path)["rows_imported"] == 5
    assert envelope(db, {"type": "event_count"})["data"]["count"] == 5


# ---- column mapping -------------------------------------------------------------

def test_column_mapping_rules(db, tmp_path):
    def kv_import(name, text, **fields):
        path = write_text(tmp_path / name, text)
        return import_file(db, "kv", path, space=name.split(".")[0], **fields)

    # "key" wins over "id" whatever the column order; two columns: the other is the value.
    kv_import("order.csv", "id,key,payload\n1,a,x\n")
    assert kv_pairs(db, "order") == {b"a": b'{"id":1,"payload":"x"}'}
    kv_import("pair.csv", "key,timestamp\na,5\n")
    assert kv_pairs(db, "pair") == {b"a": b"5"}
    # Null value cells are skipped; text key cells keep their leading zeros.
    assert kv_import("nulls.csv", "key,value\n001,x\n002,\n,y\n")["rows_skipped"] == 2
    assert kv_pairs(db, "nulls") == {b"001": b"x"}
    # Explicit columns, and a base64 key encoding written in capitals with blanks.
    kv_import("named.csv", "k,v,key_encoding\naGk=,1, BASE64 \n", key_column="k", value_column="v")
    assert kv_pairs(db, "named") == {b"hi": b"1"}
    # json: "document" before "value"; a text cell holding JSON is parsed, others stay text.
    path = write_text(tmp_path / "docs.csv", 'key,value,document\na,1," {""x"": 1} "\nb,2,hello\nc,3,\n')
    assert import_file(db, "json", path, space="docs")["rows_imported"] == 3
    got = {k: envelope(db, {"type": "json_get", "space": "docs", "key": k, "path": "$"})["data"]["value"]["value"]
           for k in "abc"}
    assert got == {"a": {"x": 1}, "b": "hello", "c": None}
    path = write_text(tmp_path / "bare.jsonl", '{"_id":"a"}\n')
    import_file(db, "json", path, space="bare")
    assert envelope(db, {"type": "json_get", "space": "bare", "key": "a", "path": "$"})["data"]["value"]["value"] == {}


def test_kv_cells_converted_within_one_batch_keep_their_bytes(db, tmp_path):
    # One record batch where most key and value cells are decoded from base64
    # and the rest are taken as they stand, and one where every value is built
    # from the remaining columns: every pair must come back byte for byte.
    expected = {}
    keys, key_encodings, values, value_encodings = [], [], [], []
    for i in range(700):
        key, value = b"k-%04d-\xff" % i, bytes([i % 256]) * (i % 40)
        if i % 5 == 0:
            key, value = b"plain-%04d" % i, b"text %d" % i
            keys.append(key.decode()), key_encodings.append("utf8")
            values.append(value.decode()), value_encodings.append("utf8")
        else:
            keys.append(base64.b64encode(key).decode()), key_encodings.append("base64")
            values.append(base64.b64encode(value).decode()), value_encodings.append("base64")
        expected[key] = value
    path = tmp_path / "mixed.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": keys, "key_encoding": key_encodings, "value": values,
                                               "value_encoding": value_encodings}), path)
    assert import_file(db, "kv", path, space="mixed")["rows_imported"] == 700
    assert kv_pairs(db, "mixed") == expected
    path = tmp_path / "objects.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": [f"o{i}" for i in range(700)], "n": list(range(700)),
                                               "s": [f"s{i}" * (i % 7) for i in range(700)]}), path)
    assert import_file(db, "kv", path, space="objects")["rows_imported"] == 700
    assert kv_pairs(db, "objects") == {f"o{i}".encode(): json.dumps({"n": i, "s": f"s{i}" * (i % 7)},
                                                                     separators=(",", ":")).encode()
                                       for i in range(700)}


def test_limit_pages_and_batches(db, tmp_path):
    entries = [{"key": b64(f"k{i:05d}"), "value": b64(f"v{i}")} for i in range(3000)]
    for start in range(0, 3000, 1000):
        run(db, {"type": "kv_batch_put", "entries": entries[start:start + 1000]})
    for fmt in FORMATS:
        path = tmp_path / f"limited.{fmt}"
        assert export(db, "kv", fmt, path, limit=2500)["row_count"] == 2500
        rows, _ = duck_rows(path, fmt)
        assert [r[0] for r in rows] == [f"k{i:05d}" for i in range(2500)]
        # Read back in record batches of 1024, 1024 and 452 rows.
        assert import_file(db, "kv", path, space=f"back_{fmt}") == {
            "target": "kv", "file_path": str(path), "rows_imported": 2500, "rows_skipped": 0, "batches_processed": 3}


@pytest.mark.parametrize("rows,group_rows,batches", [
    (2500, 700, 3),        # row groups of 700, 700, 700 and 400
    (73000, 70000, 72),    # a row group longer than the reader's run of rows, then a short one
])
def test_parquet_row_groups_split_into_record_batches(db, tmp_path, rows, group_rows, batches):
    # Record batches of 1024 rows run on across row groups, the last one
    # shorter, however many rows the reader decodes at a time.
    path = tmp_path / "groups.parquet"
    table = pyarrow.table({"key": [f"k{i:06d}" for i in range(rows)], "value": [f"v{i}" for i in range(rows)]})
    pyarrow.parquet.write_table(table, path, row_group_size=group_rows)
    assert import_file(db, "kv", path) == {"target": "kv", "file_path": str(path), "rows_imported": rows,
                                           "rows_skipped": 0, "batches_processed": batches}
    pairs = kv_pairs(db)
    assert len(pairs) == rows
    for i in (0, group_rows - 1, group_rows, rows - 1):
        assert pairs[f"k{i:06d}".encode()] == f"v{i}".encode()


def test_prefix_and_duplicate_keys(db, tmp_path):
    run(db, {"type": "kv_batch_put", "entries": [{"key": b64(k), "value": b64("1")} for k in ["a1", "a2", "b1"]]})
    export(db, "kv", "csv", tmp_path / "a.csv", prefix="a")
    rows, _ = duck_rows(tmp_path / "a.csv", "csv")
    assert [r[0] for r in rows] == ["a1", "a2"]
    path = write_text(tmp_path / "dup.csv", "key,value\nx,1\nx,2\n")
    assert failure(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "dup"}) == (
        "invalid_argument.executor.kv_batch_duplicate_key", "KV batch contains duplicate keys")


# ---- graphs -----------------------------------------------------------------------

def test_graph_files_are_read_and_checked(db, tmp_path):
    base = tmp_path / "g.csv"
    write_text(tmp_path / "g_nodes.csv",
               'graph,node_id,properties,binding\n'
               'g,a,"{""w"":1}","{""target"":{""key"":""readme"",""primitive"":""json"",""space"":""default""}}"\n'
               'g,b,,\n')
    graph_import = {"type": "arrow_import", "target": "graph", "file_path": str(base), "graph": "g"}
    code, message = failure(db, graph_import)
    assert (code, message) == ("invalid_argument.executor.arrow_input_missing", f"file not found: '{tmp_path / 'g_edges.csv'}'")
    # Whole-number weights read as Int64 and are refused.
    write_text(tmp_path / "g_edges.csv", "src,edge_type,dst,weight\na,knows,b,1\n")
    assert failure(db, graph_import) == ("invalid_argument.executor.arrow_graph",
                                         "graph import expects a float64 weight column at index 3")
    write_text(tmp_path / "g_edges.csv", "src,edge_type,dst,weight\na,knows,b,1.0\n")
    # Both files convert; the import neither creates the graph nor writes part of it.
    assert failure(db, graph_import) == ("not_found.engine.graph", "graph does not exist")
    run(db, {"type": "graph_create", "graph": "g"})
    write_text(tmp_path / "g_edges.csv", "src,edge_type,dst,weight\na,knows,b,1.0\na,knows,zz,1.0\n")
    code, _ = failure(db, graph_import)
    assert code == "invalid_argument.engine.graph_edge_endpoint"
    assert envelope(db, {"type": "graph_list_nodes", "graph": "g"})["data"]["items"] == []
    write_text(tmp_path / "g_nodes.csv", 'node_id,binding\na,"{""target"":{""primitive"":""tree""}}"\n')
    code, message = failure(db, graph_import)
    assert code == "invalid_argument.executor.arrow_graph"
    assert message.startswith("graph import binding cell is not valid JSON: unknown variant `tree`")
    # Files with columns and no rows import nothing, and need no graph.
    write_text(tmp_path / "g_nodes.csv", "node_id\n")
    write_text(tmp_path / "g_edges.csv", "src,edge_type,dst,weight\n")
    assert envelope(db, graph_import)["data"] == {"target": "graph", "file_path": str(base), "rows_imported": 0,
                                                  "rows_skipped": 0, "batches_processed": 0}


def build_graph(db):
    run(db, {"type": "graph_create", "graph": "g"})
    binding = {"target": {"primitive": "json", "space": "default", "key": "readme"}}
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "a", "properties": {"z": 1, "a": [1]}, "binding": binding})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "b", "properties": {}})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "c"})
    run(db, {"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b", "weight": 2.0})
    run(db, {"type": "graph_add_edge", "graph": "g", "src": "b", "edge_type": "knows", "dst": "c",
             "properties": {"since": 2020}})
    run(db, {"type": "graph_add_edge", "graph": "g", "src": "c", "edge_type": "likes", "dst": "a", "weight": 1.0})


def graph_state(db):
    nodes = envelope(db, {"type": "graph_list_nodes", "graph": "g"})["data"]["items"]
    edges = []
    for node in nodes:
        page = envelope(db, {"type": "graph_neighbors", "graph": "g", "node_id": node["node_id"],
                             "direction": "outgoing"})["data"]["items"]
        edges += [(e["edge"]["src"], e["edge"]["edge_type"], e["edge"]["dst"], e["edge"]["weight"],
                   e["edge"].get("properties")) for e in page]
    return [(n["node_id"], n.get("properties"), n.get("binding")) for n in nodes], sorted(edges)


@pytest.mark.parametrize("fmt", FORMATS)
def test_graph_export_read_by_duckdb_and_imported_again(db, tmp_path, fmt):
    build_graph(db)
    base = tmp_path / "exports" / f"g.{fmt}"
    result = export(db, "graph", fmt, base, graph="g")
    nodes_path, edges_path = tmp_path / "exports" / f"g_nodes.{fmt}", tmp_path / "exports" / f"g_edges.{fmt}"
    assert result["paths"] == [str(nodes_path), str(edges_path)]
    assert result["row_count"] == 6
    assert result["size_bytes"] == nodes_path.stat().st_size + edges_path.stat().st_size
    nodes, node_types = duck_rows(nodes_path, fmt, order="node_id",
                                  columns="graph, node_id, properties, binding, version, timestamp")
    number = "UBIGINT" if fmt == "parquet" else "BIGINT"
    assert node_types == ["VARCHAR"] * 4 + [number] * 2
    assert [r[:4] for r in nodes] == [
        ("g", "a", '{"a":[1],"z":1}', '{"target":{"key":"readme","primitive":"json","space":"default"}}'),
        ("g", "b", "{}", None),
        ("g", "c", None, None),
    ]
    edges, edge_types = duck_rows(edges_path, fmt, order="src",
                                  columns="graph, src, edge_type, dst, weight, properties, version, timestamp")
    assert edge_types == ["VARCHAR"] * 4 + ["DOUBLE", "VARCHAR"] + [number] * 2
    assert [r[:6] for r in edges] == [("g", "a", "knows", "b", 2.0, None), ("g", "b", "knows", "c", 1.0, '{"since":2020}'),
                                      ("g", "c", "likes", "a", 1.0, None)]
    fresh = _velmordb.Handle.open_cache()
    try:
        run(fresh, {"type": "graph_create", "graph": "g"})
        assert import_file(fresh, "graph", base, graph="g") == {
            "target": "graph", "file_path": str(base), "rows_imported": 6, "rows_skipped": 0, "batches_processed": 2}
        assert graph_state(fresh) == graph_state(db)
    finally:
        fresh.close()


def test_graph_export_limit_prefix_and_refusals(db, tmp_path):
    build_graph(db)
    result = export(db, "graph", "jsonl", tmp_path / "g", graph="g", limit=2, prefix="a")
    assert result["paths"] == [str(tmp_path / "g_nodes.jsonl"), str(tmp_path / "g_edges.jsonl")]
    assert result["row_count"] == 3  # one node matches the prefix; edges ignore it, two at most
    assert export(db, "graph", "csv", tmp_path / "z.csv", graph="g", limit=0)["row_count"] == 0
    assert (tmp_path / "z_edges.csv").read_text() == "graph,src,edge_type,dst,weight,properties,version,timestamp\n"
    assert failure(db, {"type": "arrow_export", "primitive": "graph", "format": "csv", "path": str(tmp_path / "m.csv"),
                        "graph": "missing"}) == ("not_found.engine.graph", "graph does not exist")
    assert not list(tmp_path.glob("m_*"))


# ---- scans, commit batches and large files ---------------------------------------

def test_exports_scan_across_pages_under_a_prefix(db, tmp_path):
    """The exports read ordered scans in pages of 4096 rows: deleted rows, keys on
    both sides of the prefix and limits around a page boundary."""
    keys = [f"a{i:05d}" for i in range(4500)] + [f"b{i:05d}" for i in range(300)] + ["`", "a", "aa"]
    for start in range(0, len(keys), 1000):
        run(db, {"type": "kv_batch_put", "entries": [{"key": b64(k), "value": b64(k.upper())} for k in keys[start:start + 1000]]})
        run(db, {"type": "json_batch_set", "entries": [{"key": k, "path": "$", "value": {"k": k}} for k in keys[start:start + 1000]]})
    deleted = [f"a{i:05d}" for i in range(0, 4500, 10)]
    for start in range(0, len(deleted), 200):
        run(db, {"type": "kv_batch_delete", "keys": [b64(k) for k in deleted[start:start + 200]]})
        run(db, {"type": "json_batch_delete", "entries": [{"key": k, "path": "$"} for k in deleted[start:start + 200]]})
    live = sorted(k for k in keys if k.startswith("a") and k not in set(deleted))
    assert len(live) == 4052
    for limit in [None, 4095, 4096, 4097]:
        wanted = live if limit is None else live[:limit]
        limit_field = {} if limit is None else {"limit": limit}
        path = tmp_path / f"kv-{limit}.parquet"
        assert export(db, "kv", "parquet", path, prefix="a", **limit_field)["row_count"] == len(wanted)
        rows = pyarrow.parquet.read_table(path).to_pylist()
        assert [(r["key"], r["value"]) for r in rows] == [(k, k.upper()) for k in wanted]
        path = tmp_path / f"json-{limit}.parquet"
        assert export(db, "json", "parquet", path, prefix="a", **limit_field)["row_count"] == len(wanted)
        rows = pyarrow.parquet.read_table(path).to_pylist()
        assert [(r["key"], r["document"], r["document_version"]) for r in rows] == [
            (k, json.dumps({"k": k}, separators=(",", ":")), 1) for k in wanted]
    # Every column as the point reads answer it.
    kv_row = pyarrow.parquet.read_table(tmp_path / "kv-None.parquet").to_pylist()[-1]
    got = envelope(db, {"type": "kv_get", "key": b64(kv_row["key"])})["data"]["value"]
    assert (kv_row["version"], kv_row["timestamp"]) == (got["version"], got["timestamp"])
    json_row = pyarrow.parquet.read_table(tmp_path / "json-None.parquet").to_pylist()[-1]
    got = envelope(db, {"type": "json_get", "key": json_row["key"], "path": "$"})["data"]["value"]
    assert (json_row["version"], json_row["timestamp"]) == (got["version"], got["timestamp"])


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_text_exports_past_one_batch_hold_every_row_once(db, tmp_path, fmt):
    """Text files are written in batches of 65536 rows as the scan goes: around
    and past a batch's end every row appears once, in order, the CSV header
    once, the same rows as the Parquet file written from one batch."""
    count = 2 * 65536 + 3
    for start in range(0, count, 4000):
        chunk = range(start, min(count, start + 4000))
        run(db, {"type": "kv_batch_put", "entries": [{"key": b64(f"k{i:06d}"), "value": b64(f"v{i}")} for i in chunk]})
        run(db, {"type": "json_batch_set", "entries": [{"key": f"d{i:06d}", "path": "$", "value": i} for i in chunk]})
        for part in range(chunk.start, chunk.stop, 1000):  # an event commit holds two rows per event
            run(db, {"type": "event_batch_append",
                     "entries": [{"event_type": "t", "payload": {"i": i}} for i in range(part, min(chunk.stop, part + 1000))]})
    read = {"csv": lambda p: pyarrow.csv.read_csv(p), "jsonl": lambda p: pyarrow.json.read_json(p)}[fmt]
    for primitive, columns in [("kv", ["key", "value", "version"]), ("json", ["key", "document", "version"]),
                               ("event", ["sequence", "event_timestamp", "previous_hash", "hash"])]:
        whole = tmp_path / f"{primitive}.parquet"
        export(db, primitive, "parquet", whole)
        expected = pyarrow.parquet.read_table(whole, columns=columns).to_pylist()
        assert len(expected) == count
        for limit in [65536, 65537, None]:
            path = tmp_path / f"{primitive}-{limit}.{fmt}"
            limit_field = {} if limit is None else {"limit": limit}
            wanted = expected if limit is None else expected[:limit]
            assert export(db, primitive, fmt, path, **limit_field)["row_count"] == len(wanted)
            got = read(str(path)).select(columns).to_pylist()
            if primitive == "json":  # text columns read back as their JSON values
                got = [{**r, "document": str(r["document"])} for r in got]
            assert got == wanted, (primitive, limit)
            if fmt == "csv":
                header = {"kv": "key,key_encoding", "json": "key,document", "event": "sequence,event_type"}[primitive]
                assert path.read_text().count(header) == 1


def test_import_commits_per_record_batch(db, tmp_path):
    """A key repeated across record batches takes its later value; one repeated
    inside a batch refuses the import there, after the batches before it."""
    kv_lines = ["key,value"] + [f"k{i:04d},v{i}" for i in range(2500)]
    kv_lines[1 + 1500] = "k0000,later"  # row 1500 sits in the second batch of 1024 rows
    kv_lines.append('"",empty key')  # the batch write refuses an empty key: skipped
    path = write_text(tmp_path / "kv.csv", "\n".join(kv_lines) + "\n")
    assert import_file(db, "kv", path, space="kv") == {
        "target": "kv", "file_path": str(path), "rows_imported": 2500, "rows_skipped": 1, "batches_processed": 3}
    assert kv_pairs(db, "kv")[b"k0000"] == b"later"
    assert len(kv_pairs(db, "kv")) == 2499

    doc_lines = ["key,document"] + [f'd{i:04d},"{{""n"":{i}}}"' for i in range(2500)]
    doc_lines[1 + 1500] = 'd0000,"{""n"":-1}"'
    path = write_text(tmp_path / "docs.csv", "\n".join(doc_lines) + "\n")
    assert import_file(db, "json", path, space="docs") == {
        "target": "json", "file_path": str(path), "rows_imported": 2500, "rows_skipped": 0, "batches_processed": 3}
    got = envelope(db, {"type": "json_get", "space": "docs", "key": "d0000", "path": "$"})["data"]["value"]
    assert (got["value"], got["document_version"]) == ({"n": -1}, 2)

    for target, lines, code, message in [
            ("kv", ["key,value"] + [f"k{i:04d},v" for i in range(1100)] + ["k1050,again"],
             "invalid_argument.executor.kv_batch_duplicate_key", "KV batch contains duplicate keys"),
            ("json", ["key,document"] + [f"d{i:04d},1" for i in range(1100)] + ["d1050,2"],
             "invalid_argument.executor.json_batch_duplicate_key", "JSON batch contains duplicate document targets")]:
        path = write_text(tmp_path / f"dup-{target}.csv", "\n".join(lines) + "\n")
        command = {"type": "arrow_import", "target": target, "file_path": str(path), "space": f"dup_{target}"}
        assert failure(db, command) == (code, message)
        count = "kv_count" if target == "kv" else "json_count"
        assert envelope(db, {"type": count, "space": f"dup_{target}"})["data"] == 1024


def test_a_csv_file_parsed_in_pieces_imports_as_one(db, tmp_path):
    """A CSV file of a few MiB is parsed a piece at a time; what it imports does
    not depend on where a piece ends: values holding line breaks, record batches
    of 1024 rows running across pieces, a column whose kind only a late row
    settles, and a damaged late row reported as in the whole file. The file is
    read as it is written: the batches before the damaged row's piece stand,
    unless a column whose kind the whole file settles is read, whose first pass
    finds the damage before anything is written."""
    rows = 30000  # about 2.5 MB
    pad = "p" * 60
    key = [f"k{i:05d}" for i in range(rows)]

    def csv(name, header, cells):
        path = tmp_path / name
        path.write_text("\n".join([header] + [",".join(row) for row in cells]) + "\n", newline="")
        return path

    path = csv("breaks.csv", "key,value", ([k, f'"{pad}\n{i}\r\n,end"'] for i, k in enumerate(key)))
    assert import_file(db, "kv", path, space="breaks") == {
        "target": "kv", "file_path": str(path), "rows_imported": rows, "rows_skipped": 0, "batches_processed": 30}
    pairs = kv_pairs(db, "breaks")
    assert len(pairs) == rows
    assert all(pairs[k.encode()] == f"{pad}\n{i}\r\n,end".encode() for i, k in enumerate(key))

    # The last rows turn a column of whole numbers into text, or into numbers
    # with a fraction: every row's cell takes the kind the whole column has.
    for late, first, last in [("x", "0", "x"), ("2.5", 0.0, 2.5)]:
        path = csv(f"late-{late}.csv", "key,n", ([k, str(i) if i < rows - 5 else late] for i, k in enumerate(key)))
        space = "late_" + late.replace(".", "_")
        assert import_file(db, "json", path, space=space)["rows_imported"] == rows
        got = [envelope(db, {"type": "json_get", "space": space, "key": key[i], "path": "$"})["data"]["value"]["value"]
               for i in (0, rows - 1)]
        assert got == [{"n": first}, {"n": last}]
        assert [type(g["n"]) for g in got] == [type(first), type(last)]

    cells = [[k, pad] for k in key]
    cells[rows - 7] = [key[rows - 7]]
    path = csv("short.csv", "key,value", cells)
    assert failure(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "short"}) == (
        "unavailable.executor.arrow_io",
        f"failed to infer CSV schema: Invalid: CSV parse error: Row #{rows - 5}: Expected 2 columns, got 1: "
        f"{key[rows - 7]}")
    kept = kv_pairs(db, "short")
    assert 0 < len(kept) < rows - 7 and len(kept) % 1024 == 0
    assert kept == {key[i].encode(): pad.encode() for i in range(len(kept))}

    cells = [[k, str(i)] for i, k in enumerate(key)]
    cells[rows - 7] = [key[rows - 7]]
    path = csv("short-n.csv", "key,n", cells)
    assert failure(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "short_n"}) == (
        "unavailable.executor.arrow_io",
        f"failed to infer CSV schema: Invalid: CSV parse error: Row #{rows - 5}: Expected 2 columns, got 1: "
        f"{key[rows - 7]}")
    assert envelope(db, {"type": "json_count", "space": "short_n"})["data"] == 0


def test_cell_failure_in_a_later_batch_keeps_the_batches_before_it(db, tmp_path):
    """Rows are converted a few batches ahead of the commits: a cell that does not
    convert in the third batch still ends the import there, with its own error,
    after the first two batches and before any row of the third."""
    rows = 5000  # five record batches: the failing one is followed by more
    bad = 2100   # in the third batch of 1024 rows
    kv_values = [b64(f"v{i}") for i in range(rows)]
    kv_values[bad] = "not*base64"
    kv = pyarrow.table({"key": [f"k{i:05d}" for i in range(rows)], "value": kv_values,
                        "value_encoding": ["base64"] * rows})
    doc_keys = [f"d{i:05d}".encode() for i in range(rows)]
    doc_keys[bad] = b"\xff\xfe"
    docs = pyarrow.table({"key": pyarrow.array(doc_keys, pyarrow.binary()),
                          "document": [json.dumps({"n": i}) for i in range(rows)]})
    # The same ids in a text column (which the file may hold unchecked), read straight from the cells.
    text_docs = docs.set_column(0, "key", docs.column("key").cast(pyarrow.binary()).combine_chunks().view(pyarrow.string()))
    json_refusal = ("invalid_argument.executor.arrow_json_key",
                    "JSON import key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0")
    for target, table, count, code, message in [
            ("kv", kv, "kv_count", "invalid_argument.executor.arrow_base64",
             "failed to decode base64 Arrow cell: Invalid symbol 42, offset 3."),
            ("json", docs, "json_count", *json_refusal),
            ("json_text", text_docs, "json_count", *json_refusal)]:
        target = target.removesuffix("_text")
        path = tmp_path / f"late-{target}-{table.schema.field('key').type}.parquet"
        pyarrow.parquet.write_table(table, path)
        space = f"late_{target}_{table.schema.field('key').type}"
        command = {"type": "arrow_import", "target": target, "file_path": str(path), "space": space}
        assert failure(db, command) == (code, message)
        assert envelope(db, {"type": count, "space": space})["data"] == 2048
        # Into a branch that does not exist, the failing cell of the first batch
        # is reported before the branch, as the batch is converted first.
        first = table.slice(bad - 10)
        path = tmp_path / f"first-{target}-{table.schema.field('key').type}.parquet"
        pyarrow.parquet.write_table(first, path)
        assert failure(db, {**command, "file_path": str(path), "branch": "no-such-branch"}) == (code, message)


# Payloads in the form the export writes (sorted, compact objects) and in
# others: unsorted, spaced, a repeated key, not an object. Refused items (an
# empty type, a non-object payload) are skipped either way.
EVENT_PAYLOAD_FORMS = {
    "stored form": [("a", '{"n":1,"s":"x"}'), ("", "{}"), ("c", '{"x":[1,2.5,null],"z":{"y":true}}'),
                    ("d", "{}")],
    "mixed forms": [("a", '{"n":1,"s":"x"}'), ("b", '{"b":1,"a":2}'), ("", "{}"), ("c", '{ "x": [1, 2.50] }'),
                    ("d", "[1]"), ("e", '{"a":1,"a":2}'), ("f", '{"z":{"y":null}}')],
}


@pytest.mark.parametrize("form", sorted(EVENT_PAYLOAD_FORMS))
def test_event_import_answers_as_the_batch_append_whatever_the_payload_form(tmp_path, form):
    items = EVENT_PAYLOAD_FORMS[form]
    path = write_text(tmp_path / "e.jsonl", "".join(json.dumps({"event_type": t, "payload": p}) + "\n"
                                                       for t, p in items))
    entries = ",".join('{"event_type":%s,"payload":%s}' % (json.dumps(t), p) for t, p in items)
    imported, appended = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        result = import_file(imported, "event", path)
        batch = json.loads(appended.execute('{"type":"event_batch_append","entries":[%s]}' % entries))["data"]
        refused = sum(1 for item in batch["items"] if item["error"] is not None)
        assert (result["rows_imported"], result["rows_skipped"]) == (len(items) - refused, refused)
        logs = [envelope(handle, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
                for handle in (imported, appended)]
        assert [[(e["event"]["sequence"], e["event"]["event_type"], e["event"]["payload"]) for e in log]
                for log in logs] == [[(e["event"]["sequence"], e["event"]["event_type"], e["event"]["payload"])
                                      for e in logs[1]]] * 2
        assert len(logs[0]) == len(items) - refused
    finally:
        imported.close()
        appended.close()


# Event Parquet files whose type and payload columns stand anywhere among
# others: the import decodes those two alone, yet takes the first column of
# each name and, for a mistyped one, names its index in the whole file.
EVENT_COLUMN_LAYOUTS = [
    ("payload first, others between",
     [("payload", ['{"n":1}', '{"n":2}']), ("sequence", [7, 8]), ("hash", ["x", "y"]), ("event_type", ["a", "b"])],
     [("a", {"n": 1}), ("b", {"n": 2})]),
    ("a repeated name takes the first",
     [("event_type", ["a", "b"]), ("payload", ['{"n":1}', '{"n":2}']), ("payload", ['{"m":0}', "not json"])],
     [("a", {"n": 1}), ("b", {"n": 2})]),
    ("a payload column of numbers",
     [("sequence", [1, 2]), ("event_type", ["a", "b"]), ("payload", [1, 2])],
     "event import expects a string column at index 2"),
    ("a type column of numbers after the payload",
     [("hash", ["x", "y"]), ("payload", ["{}", "{}"]), ("timestamp", [1, 2]), ("event_type", [1, 2])],
     "event import expects a string column at index 3"),
]


@pytest.mark.parametrize("columns,expected", [c[1:] for c in EVENT_COLUMN_LAYOUTS],
                         ids=[c[0] for c in EVENT_COLUMN_LAYOUTS])
def test_event_import_of_parquet_reads_its_two_columns_wherever_they_stand(db, tmp_path, columns, expected):
    table = pyarrow.Table.from_arrays([pyarrow.array(values) for _, values in columns],
                                      names=[name for name, _ in columns])
    pyarrow.parquet.write_table(table, tmp_path / "e.parquet")
    command = {"type": "arrow_import", "target": "event", "file_path": str(tmp_path / "e.parquet")}
    if isinstance(expected, str):
        assert failure(db, command) == ("invalid_argument.executor.arrow_event", expected)
        assert envelope(db, {"type": "event_count"})["data"]["count"] == 0
        return
    assert envelope(db, command)["data"]["rows_imported"] == len(expected)
    log = envelope(db, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
    assert [(e["event"]["event_type"], e["event"]["payload"]) for e in log] == expected
    assert envelope(db, {"type": "event_verify_chain"})["data"]["valid"] is True


# Event JSON Lines files: the import builds the type and payload columns
# alone, yet every other member is still read through, so a file with a
# fault anywhere is refused as the library refuses it.
EVENT_JSONL_FILES = [
    ("members in any order, the texts escaped",
     '{"payload":"{\\"n\\":1}","hash":"x\\ty","sequence":7,"event_type":"a"}\n'
     '{"event_type":"b","sequence":8,"payload":"{}","extra":null}\n',
     [("a", {"n": 1}), ("b", {})]),
    ("a nested member",
     '{"hash":{"x":1},"event_type":"a","payload":"{}"}\n', [("a", {})]),
    ("a bad escape in a member not imported",
     '{"sequence":0,"event_type":"a","payload":"{}","hash":"ab"}\n'
     '{"sequence":1,"event_type":"b","payload":"{}","hash":"a\\x"}\n',
     ("unavailable.executor.arrow_io", "failed to infer JSONL schema: Invalid: JSON parse error: "
                                       "Invalid escape character in string. in row 1")),
    ("a member not imported changes its kind",
     '{"sequence":0,"event_type":"a","payload":"{}"}\n{"sequence":"1","event_type":"b","payload":"{}"}\n',
     ("unavailable.executor.arrow_io", "failed to read JSONL batch: Invalid: JSON parse error: "
                                       "Column(/sequence) changed from number to string in row 1")),
    ("a null payload on the first line",
     '{"event_type":"a","payload":null}\n{"event_type":"b","payload":"{}"}\n',
     ("invalid_argument.executor.arrow_event",
      "event import payload cell is not valid JSON: EOF while parsing a value at line 1 column 0")),
]


@pytest.mark.parametrize("text,expected", [c[1:] for c in EVENT_JSONL_FILES], ids=[c[0] for c in EVENT_JSONL_FILES])
def test_event_import_of_jsonl_reads_its_two_columns_and_checks_the_rest(db, tmp_path, text, expected):
    path = write_text(tmp_path / "e.jsonl", text)
    command = {"type": "arrow_import", "target": "event", "file_path": str(path)}
    if isinstance(expected, tuple):
        code, message = failure(db, command)
        assert (code, message[:len(expected[1])]) == expected
        assert envelope(db, {"type": "event_count"})["data"]["count"] == 0
        return
    assert envelope(db, command)["data"]["rows_imported"] == len(expected)
    log = envelope(db, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
    assert [(e["event"]["event_type"], e["event"]["payload"]) for e in log] == expected


def test_large_event_and_graph_files_round_trip(db, tmp_path):
    """Files past one storage commit: events append in runs, a graph goes through
    the chunked bulk insert; exporting the copy gives the same rows."""
    entries = [{"event_type": f"t{i % 3}", "payload": {"n": i}} for i in range(2500)]
    for start in range(0, 2500, 500):
        run(db, {"type": "event_batch_append", "entries": entries[start:start + 500]})
    nodes = [f"n{i:05d}" for i in range(1500)]
    run(db, {"type": "graph_create", "graph": "g"})
    run(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": n, "properties": {"i": i}}
                                                                  for i, n in enumerate(nodes)],
             "edges": [{"src": n, "edge_type": "next", "dst": nodes[(i + 1) % 1500], "weight": 0.5}
                       for i, n in enumerate(nodes)]})
    export(db, "event", "parquet", tmp_path / "events.parquet")
    export(db, "graph", "parquet", tmp_path / "g.parquet", graph="g")
    fresh = _velmordb.Handle.open_cache()
    try:
        assert import_file(fresh, "event", tmp_path / "events.parquet")["rows_imported"] == 2500
        run(fresh, {"type": "graph_create", "graph": "g"})
        assert import_file(fresh, "graph", tmp_path / "g.parquet", graph="g")["rows_imported"] == 3000
        export(fresh, "event", "parquet", tmp_path / "events-copy.parquet")
        export(fresh, "graph", "parquet", tmp_path / "copy.parquet", graph="g")
    finally:
        fresh.close()
    for name, columns in [("events", ["sequence", "event_type", "payload"]),
                          ("g_nodes", ["graph", "node_id", "properties", "binding"]),
                          ("g_edges", ["graph", "src", "edge_type", "dst", "weight", "properties"])]:
        copy = {"events": "events-copy"}.get(name, name.replace("g_", "copy_"))
        source = pyarrow.parquet.read_table(tmp_path / f"{name}.parquet", columns=columns).to_pylist()
        assert len(source) == {"events": 2500, "g_nodes": 1500, "g_edges": 1500}[name]
        assert pyarrow.parquet.read_table(tmp_path / f"{copy}.parquet", columns=columns).to_pylist() == source


def test_files_without_rows_import_nothing(db, tmp_path):
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array([], pyarrow.string()),
                                               "value": pyarrow.array([], pyarrow.string())}), tmp_path / "empty.parquet")
    write_text(tmp_path / "empty.csv", "key,value\n")
    write_text(tmp_path / "empty.jsonl", "")
    for fmt in FORMATS:
        for target in ["kv", "json"]:
            result = import_file(db, target, tmp_path / f"empty.{fmt}", space="nothing")
            assert (result["rows_imported"], result["rows_skipped"]) == (0, 0)
    assert envelope(db, {"type": "kv_count", "space": "nothing"})["data"] == 0


def test_import_into_a_new_space_lists_it_and_survives_reopen(tmp_path):
    """kv pairs and documents in the export's own form go to storage without the ordinary batch write: the
    first commit into a space must still list the space, on the import's branch, durably."""
    write_text(tmp_path / "kv.csv", "key,value\na,1\nb,2\n")
    write_text(tmp_path / "docs.jsonl", '{"key":"d1","document":"{\\"n\\":1}"}\n{"key":"d2","document":"[]"}\n')
    path = str(tmp_path / "db")
    db = _velmordb.Handle.open_durable(path)
    try:
        run(db, {"type": "branch_create", "branch": "feature"})
        for branch in ["default", "feature"]:
            assert import_file(db, "kv", tmp_path / "kv.csv", branch=branch, space="pairs")["rows_imported"] == 2
            assert import_file(db, "json", tmp_path / "docs.jsonl", branch=branch, space="docs")["rows_imported"] == 2
            # A second import into the now listed space takes the path without catalog rows.
            assert import_file(db, "kv", tmp_path / "kv.csv", branch=branch, space="pairs")["rows_imported"] == 2
    finally:
        db.close()
    db = _velmordb.Handle.open_durable(path)
    try:
        for branch in ["default", "feature"]:
            spaces = envelope(db, {"type": "space_list", "branch": branch})["data"]["items"]
            assert {"docs", "pairs"} <= set(spaces), spaces
            db.set_scope(branch=branch)
            assert kv_pairs(db, "pairs") == {b"a": b"1", b"b": b"2"}
            got = {k: envelope(db, {"type": "json_get", "space": "docs", "key": k, "path": "$"})["data"]["value"]
                   for k in ["d1", "d2"]}
            assert {k: (v["value"], v["document_version"]) for k, v in got.items()} == {"d1": ({"n": 1}, 1),
                                                                                      "d2": ([], 1)}
    finally:
        db.close()


@pytest.mark.parametrize("indexed", [False, True])
def test_json_import_of_document_texts_in_any_form(db, tmp_path, indexed):
    """A batch whose cells are all in the export's own form is written from the texts; one cell in any other
    form sends the whole batch through the trees. Both give the same documents, and a document imported
    again over a stored one takes the next document version (with or without an index on the space)."""
    if indexed:
        run(db, {"type": "json_create_index", "name": "by_n", "field_path": "n", "index_type": "numeric"})
    stored_form = {"a": '{"n":1,"tags":["x"]}', "b": '{"n":2.5,"s":"té"}', "c": "[1,-2,{}]"}
    other_form = {"d": '{ "n": 3 }', "e": '{"n":2.50}', "f": '{"b":1,"a":2}', "g": "not json",
                  "h": '{"s":"line\\nbreak"}'}
    expected = {**{k: json.loads(v) for k, v in stored_form.items()}, "d": {"n": 3}, "e": {"n": 2.5},
                "f": {"a": 2, "b": 1}, "g": "not json", "h": {"s": "line\nbreak"}}

    def write(name, documents):
        path = tmp_path / name
        pyarrow.parquet.write_table(pyarrow.table({"key": list(documents), "document": list(documents.values())}),
                                    path)
        return path

    assert import_file(db, "json", write("texts.parquet", stored_form))["rows_imported"] == 3
    assert import_file(db, "json", write("mixed.parquet", {**stored_form, **other_form}))["rows_imported"] == 8
    for key, value in expected.items():
        assert envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]["value"] == value
    export(db, "json", "parquet", tmp_path / "out.parquet")
    out = pyarrow.parquet.read_table(tmp_path / "out.parquet").to_pydict()
    versions = dict(zip(out["key"], out["document_version"]))
    assert versions == {"a": 2, "b": 2, "c": 2, "d": 1, "e": 1, "f": 1, "g": 1, "h": 1}
    assert dict(zip(out["key"], out["document"]))["f"] == '{"a":2,"b":1}'
    # The exported file imports again from its texts, each document one version on.
    assert import_file(db, "json", tmp_path / "out.parquet")["rows_imported"] == 8
    export(db, "json", "parquet", tmp_path / "again.parquet")
    again = pyarrow.parquet.read_table(tmp_path / "again.parquet").to_pydict()
    assert again["document"] == out["document"]
    assert [v + 1 for v in out["document_version"]] == again["document_version"]


def test_json_import_skips_ids_the_id_rule_refuses(db, tmp_path):
    """Keys of plain ASCII are judged by their length alone; one byte the id rule refuses (NUL, line feed), at
    any place of a key of any length, is refused with it. Refused ids are skipped, every other row of the batch
    imported, whatever else the batch holds."""
    short = ["k", "a" * 7, "b" * 8, "c" * 9, "d" * 64]
    controls = [("z" * size)[:at] + bad + ("z" * size)[at + 1:]
                for size in (1, 7, 8, 9, 16, 17, 64, 65) for at in {0, size // 2, size - 1} for bad in ("\0", "\n")]
    # One refused key a file: a batch is judged by its keys together.
    batches = {"plain": (short, []), "empty": (short, [""]), "long": (short + ["e" * 65, "x" * 1000, "é"], ["y" * 65536]),
               **{f"control{i}": (short, [key]) for i, key in enumerate(controls)}}
    for name, (good, bad) in batches.items():
        keys = good + bad
        path = tmp_path / f"{name}.parquet"
        pyarrow.parquet.write_table(pyarrow.table({"key": keys, "document": ['{"n":%d}' % i for i in range(len(keys))]}),
                                    path)
        result = import_file(db, "json", path)
        assert (result["rows_imported"], result["rows_skipped"]) == (len(good), len(bad)), name
    export(db, "json", "parquet", tmp_path / "out.parquet")
    assert sorted(pyarrow.parquet.read_table(tmp_path / "out.parquet").column("key").to_pylist()) == sorted(
        short + ["e" * 65, "x" * 1000, "é"])


@pytest.mark.parametrize("columns, fields, keys", [
    ({"key": ["a", "b"], "document": ['{"n":1}', "[2]"], "version": [1, 2], "value": ['"v"', '"w"']}, {}, ["a", "b"]),
    ({"key": ["YQ==", "Yg=="], "key_encoding": ["base64", "base64"], "document": ['{"n":1}', "[2]"],
      "timestamp": [3.5, None]}, {}, ["a", "b"]),
    ({"id": ["a", "b"], "body": ['{"n":1}', "[2]"], "key": ["x", "y"], "document": ["0", "0"]},
     {"key_column": "id", "value_column": "body"}, ["a", "b"]),
    ({"key": ["a", "b"], "n": [1, 2], "s": ["p", "q"]}, {}, ["a", "b"]),
])
def test_json_import_from_parquet_reads_only_the_columns_it_needs(tmp_path, columns, fields, keys):
    """A document import of a Parquet file decodes only the key, its encoding and the document column; the
    documents, answers and versions are those of the same rows read with every column (the CSV copy of the
    file, which is always read whole), and a file without a document column still makes each document of
    the other columns."""
    table = pyarrow.table(columns)
    pyarrow.parquet.write_table(table, tmp_path / "docs.parquet")
    pyarrow.csv.write_csv(table, tmp_path / "docs.csv")
    answers, documents = [], []
    for name in ["docs.parquet", "docs.csv"]:
        fresh = _velmordb.Handle.open_cache()
        try:
            answers.append(import_file(fresh, "json", tmp_path / name, **fields))
            documents.append({k: envelope(fresh, {"type": "json_get", "key": k, "path": "$"})["data"]["value"]
                              for k in keys})
        finally:
            fresh.close()
    assert answers[0]["rows_imported"] == len(keys)
    assert {k: v["value"] for k, v in documents[0].items()} == {k: v["value"] for k, v in documents[1].items()}
    assert [v["document_version"] for v in documents[0].values()] == [1] * len(keys)


@pytest.mark.parametrize("case", ["kv", "json texts", "json trees", "json indexed", "kv durable"])
def test_record_batch_larger_than_one_commit_is_written_whole(tmp_path, case):
    """One record batch whose rows together pass what one commit may hold (64 MiB) is written in parts, every
    row once, rather than refused; the kv pairs, document texts and document trees each take that path."""
    rows, size = 600, 120_000
    target = "kv" if case.startswith("kv") else "json"
    keys = [f"r{i:04d}" for i in range(rows)]
    if target == "kv":
        cells = [bytes([i % 251]) * size for i in range(rows)]
        table = pyarrow.table({"key": keys, "value": pyarrow.array(cells, pyarrow.binary())})
    else:
        # The trees path takes texts not in the stored form (a space after the colon).
        colon = ": " if case == "json trees" else ":"
        cells = ['{"n"%s%d,"pad"%s"%s"}' % (colon, i, colon, "x" * size) for i in range(rows)]
        table = pyarrow.table({"key": keys, "document": cells})
    path = tmp_path / "big.parquet"
    pyarrow.parquet.write_table(table, path)
    db = _velmordb.Handle.open_durable(str(tmp_path / "db")) if case == "kv durable" else _velmordb.Handle.open_cache()
    try:
        if case == "json indexed":
            run(db, {"type": "json_create_index", "name": "by_n", "field_path": "n", "index_type": "numeric"})
        assert import_file(db, target, path) == {
            "target": target, "file_path": str(path), "rows_imported": rows, "rows_skipped": 0, "batches_processed": 1}
        if target == "kv":
            assert envelope(db, {"type": "kv_count"})["data"] == rows
            got = envelope(db, {"type": "kv_batch_get", "keys": [b64(k.encode()) for k in (keys[0], keys[-1])]})
            assert [base64.b64decode(i["result"]["value"]) for i in got["data"]["items"]] == [cells[0], cells[-1]]
        else:
            assert envelope(db, {"type": "json_count"})["data"] == rows
            for i in (0, rows // 2, rows - 1):
                got = envelope(db, {"type": "json_get", "key": keys[i], "path": "$"})["data"]["value"]
                assert (got["value"]["n"], len(got["value"]["pad"]), got["document_version"]) == (i, size, 1)
    finally:
        db.close()
    if case == "kv durable":
        db = _velmordb.Handle.open_durable(str(tmp_path / "db"))
        try:
            assert envelope(db, {"type": "kv_count"})["data"] == rows
        finally:
            db.close()


@pytest.mark.parametrize("fmt,copy_options", [("parquet", "(format parquet)"), ("csv", "(header)")])
@pytest.mark.parametrize("rows,width", [(3, 5), (4000, 40), (30000, 300)])
def test_kv_files_of_any_column_size_import_every_pair(tmp_path, fmt, copy_options, rows, width):
    # Column buffers from a few bytes to megabytes, each grown as the file is
    # read: the pairs that come back out, as DuckDB reads them, are the file's.
    source = tmp_path / f"in.{fmt}"
    duckdb.sql(f"copy (select 'k' || lpad(i::varchar, 6, '0') as key, repeat(chr(97 + (i % 26)::int), {width}) || i "
               f"as value from range({rows}) t(i)) to '{source}' {copy_options}")
    fresh = _velmordb.Handle.open_cache()
    try:
        assert import_file(fresh, "kv", source)["rows_imported"] == rows
        out = tmp_path / "out.parquet"
        envelope(fresh, {"type": "arrow_export", "primitive": "kv", "format": "parquet", "path": str(out)})
    finally:
        fresh.close()
    reader = "read_parquet" if fmt == "parquet" else "read_csv"
    differing = duckdb.sql(f"select count(*) from ((select key, value from {reader}('{source}') except "
                           f"select key, value from '{out}') union all (select key, value from '{out}' except "
                           f"select key, value from {reader}('{source}')))").fetchall()
    assert differing == [(0,)]
