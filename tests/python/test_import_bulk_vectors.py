"""A vector import into an in-memory database hands record batches whose
keys follow one another to storage together, one commit per batch still:
the collection it leaves reads and answers queries as the one
vector_batch_upsert leaves when given the same batches, and a bad row ends
the import at its batch as it did."""

import json
import struct

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from conftest import envelope, failure

BATCH = 1024  # rows per record batch of a Parquet import
DIMENSION = 4


def vector_file(tmp_path, rows, name="vectors.parquet"):
    table = pyarrow.table({"key": [k for k, _, _ in rows],
                           "embedding": pyarrow.array([v for _, v, _ in rows], pyarrow.list_(pyarrow.float32(), DIMENSION)),
                           "metadata": [m for _, _, m in rows]})
    path = tmp_path / name
    pyarrow.parquet.write_table(table, path, row_group_size=BATCH)
    return path


def upsert_batches(db, rows):
    for start in range(0, len(rows), BATCH):
        entries = [{"key": k, "vector": v, **({"metadata": json.loads(m)} if m else {})}
                   for k, v, m in rows[start:start + BATCH]]
        envelope(db, {"type": "vector_batch_upsert", "collection": "c", "entries": entries})


def state_of(db, keys):
    """What the reads answer: every record as listed and got (its revision,
    version and timestamp), the count, and a few queries."""
    out = {"keys": envelope(db, {"type": "vector_list_keys", "collection": "c"})["data"],
           "count": envelope(db, {"type": "vector_count", "collection": "c"})["data"]}
    for key in keys:
        out[key] = envelope(db, {"type": "vector_get", "collection": "c", "key": key})["data"]
    for query in ([1, 0, 0, 0], [0.5, 0.25, 1, 0], [0, 0, 0, 1]):
        out[tuple(query)] = envelope(db, {"type": "vector_query", "collection": "c", "query": query, "k": 7})["data"]
    return out


def rows_of(keys):
    return [(k, [((i * 7 + d) % 11) / 11.0 + 0.01 for d in range(DIMENSION)], '{"n":%d}' % i if i % 3 else None)
            for i, k in enumerate(keys)]


CASES = {
    # Keys in order across the batches: one group.
    "ascending": (rows_of([f"v{i:05d}" for i in range(3 * BATCH + 50)]), []),
    # Keys out of order across the batches, some of them already stored
    # (their revisions go on) and one of them repeated in a later batch.
    "out of order": (rows_of([f"v{(i * 389) % 3000:05d}" for i in range(2 * BATCH)] + [f"v{i:05d}" for i in range(40)]),
                     rows_of([f"v{i:05d}" for i in range(0, 3000, 5)])),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_vector_import_leaves_the_collection_the_batch_upserts_leave(tmp_path, case):
    rows, existing = CASES[case]
    path = vector_file(tmp_path, rows)
    imported, upserted = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        for db in (imported, upserted):
            envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION,
                          "metric": "cosine"})
            if existing:
                upsert_batches(db, existing)
            # A query before the import builds the collection's search state.
            envelope(db, {"type": "vector_query", "collection": "c", "query": [1, 0, 0, 0], "k": 1})
        result = envelope(imported, {"type": "arrow_import", "target": "vector", "collection": "c",
                                     "file_path": str(path)})["data"]
        assert (result["rows_imported"], result["rows_skipped"]) == (len(rows), 0)
        upsert_batches(upserted, rows)
        keys = sorted({k for k, _, _ in rows})[::97] + ["v00000", "v00003"]
        assert state_of(imported, keys) == state_of(upserted, keys)
    finally:
        imported.close()
        upserted.close()


@pytest.mark.parametrize("repeat_at, repeated", [
    (2 * BATCH + 3, 2 * BATCH + 1),  # a key again further on: the batch is out of key order
    (2 * BATCH + 2, 2 * BATCH + 1),  # a key twice in a row: the batch is still in key order
])
def test_a_bad_row_ends_a_vector_import_at_its_batch(tmp_path, repeat_at, repeated):
    """The batches before the bad row are written, as each was when it came; none of its own."""
    keys = [f"v{i:05d}" for i in range(3 * BATCH)]
    keys[repeat_at] = keys[repeated]  # a key twice in the third batch
    path = vector_file(tmp_path, rows_of(keys))
    db = _velmordb.Handle.open_cache()
    try:
        envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION, "metric": "cosine"})
        assert failure(db, {"type": "arrow_import", "target": "vector", "collection": "c", "file_path": str(path)}) == (
            "invalid_argument.executor.vector_batch_duplicate_key", "vector batch contains duplicate keys")
        assert envelope(db, {"type": "vector_count", "collection": "c"})["data"] == 2 * BATCH
        assert envelope(db, {"type": "vector_get", "collection": "c", "key": keys[2 * BATCH]})["data"]["found"] is False
    finally:
        db.close()


def test_the_stored_records_of_a_vector_import_read_back_from_storage(tmp_path):
    """Reads at a past point read the stored records, not the collection's
    store in memory: each imported record reads back there as it reads at the
    head, also once later writes have moved the head and the file is gone."""
    rows = rows_of([f"v{i:05d}" for i in range(2 * BATCH + 10)])
    path = vector_file(tmp_path, rows)
    db = _velmordb.Handle.open_cache()
    try:
        envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION, "metric": "cosine"})
        envelope(db, {"type": "arrow_import", "target": "vector", "collection": "c", "file_path": str(path)})
        path.unlink()
        keys = [k for k, _, _ in rows][::37] + [rows[-1][0]]
        head = {key: envelope(db, {"type": "vector_get", "collection": "c", "key": key})["data"]["value"] for key in keys}
        upsert_batches(db, rows_of([f"w{i:05d}" for i in range(BATCH)]))
        envelope(db, {"type": "vector_delete", "collection": "c", "key": keys[0]})
        for key in keys:
            at = envelope(db, {"type": "vector_get", "collection": "c", "key": key,
                               "as_of": head[key]["timestamp"]})["data"]["value"]
            assert at == head[key], key
        assert [v for v in head.values() if v["data"].get("metadata")], "some records carry metadata"
    finally:
        db.close()


# Metadata cells as a file may hold them: objects in stored form (compact,
# members in key order) and objects written otherwise, which import as their
# trees; cells that are no object skip their row.
METADATA_CELLS = [
    '{"n":1}',
    '{"a":{"b":[1,2.5,"x",true,null]},"n":2,"z":"caf\u00e9"}',
    '{"n":1,"b":"out of order"}',
    '{"n": 2}',
    '{"n":1,"s":"a\\"b"}',
    '{"big":18446744073709551615,"n":-3}',
    None,
    '[1]',
    'not json',
]


def export_text(db, tmp_path, name):
    path = tmp_path / name
    envelope(db, {"type": "arrow_export", "primitive": "vector", "collection": "c", "format": "jsonl",
                  "path": str(path)})
    return path.read_bytes()


def test_imported_metadata_reads_filters_and_exports_as_upserted_metadata(tmp_path):
    """Whichever way a metadata cell is written, the imported collection
    answers gets, filtered queries and exports byte for byte as the one
    vector_batch_upsert leaves with the cells' objects, before and after a
    filter has read the metadata and after another write moved the head."""
    rows = [(f"v{i:05d}", [((i * 5 + d) % 7) / 7.0 + 0.1 for d in range(DIMENSION)],
             METADATA_CELLS[i % len(METADATA_CELLS)]) for i in range(300)]
    usable = [row for row in rows if row[2] is None or row[2].startswith("{")]
    path = vector_file(tmp_path, rows)
    imported, upserted = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    only_n1 = {"conditions": [{"field": "n", "op": "eq", "value": ["number", 1]}]}
    try:
        for db in (imported, upserted):
            envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION,
                          "metric": "cosine"})
        result = envelope(imported, {"type": "arrow_import", "target": "vector", "collection": "c",
                                     "file_path": str(path)})["data"]
        assert (result["rows_imported"], result["rows_skipped"]) == (len(usable), len(rows) - len(usable))
        upsert_batches(upserted, usable)
        assert export_text(imported, tmp_path, "a0") == export_text(upserted, tmp_path, "b0")

        def filtered(db):
            return envelope(db, {"type": "vector_query", "collection": "c", "query": [1, 0.5, 0, 0], "k": 1000,
                                 "filter": only_n1})["data"]
        hits = filtered(imported)
        assert hits == filtered(upserted)
        assert len(hits) == sum(1 for _, _, m in usable if m and json.loads(m).get("n") == 1)
        assert export_text(imported, tmp_path, "a1") == export_text(upserted, tmp_path, "b1")
        keys = [k for k, _, _ in usable][:2 * len(METADATA_CELLS)]
        assert state_of(imported, keys) == state_of(upserted, keys)
        for db in (imported, upserted):
            envelope(db, {"type": "kv_put", "key": "a2V5", "value": "dg=="})
        assert filtered(imported) == filtered(upserted)
        assert export_text(imported, tmp_path, "a2") == export_text(upserted, tmp_path, "b2")
    finally:
        imported.close()
        upserted.close()


# Awkward 32-bit values: both zeros, subnormals, the normal extremes, values
# whose shortest text needs nine digits, and neighbours of 1.
AWKWARD = [0.0, -0.0, 1.401298464324817e-45, -2.938735877055719e-39, 1.1754943508222875e-38, 3.4028234663852886e38,
           -3.4028234663852886e38, 1.0000001192092896, 0.9999999403953552, 0.1, 0.3333333432674408, 16777216.0,
           123456.7890625, -7.006492321624085e-45, 1e-07, 9.99999993922529e-09]


def awkward_rows():
    """Usable rows cycling through AWKWARD, then rows every file skips: a
    non-finite item, a null item, a null cell, another dimension."""
    usable = [(f"v{i:05d}", [AWKWARD[(i * 3 + d) % len(AWKWARD)] for d in range(DIMENSION)], None)
              for i in range(2 * len(AWKWARD))]
    skipped = [("x-nan", [float("nan"), 0.5, 0.5, 0.5]), ("x-inf", [0.5, float("-inf"), 0.5, 0.5]),
               ("x-huge", [0.5, 0.5, 0.5, 3.5e38]),  # beyond the float range (infinite as a Float32 item)
               ("x-null-item", [0.5, None, 0.5, 0.5]), ("x-null-cell", None), ("x-short", [0.5, 0.5, 0.5])]
    return usable, skipped


@pytest.mark.parametrize("item_type", ["float32 list", "float32 fixed list", "float64 list"])
def test_awkward_embeddings_import_as_upserted_whatever_the_item_type(tmp_path, item_type):
    """Float32 items are written from where the file's batch holds them,
    Float64 items narrowed first: either way the collection reads, answers
    and exports byte for byte as the one vector_batch_upsert leaves with the
    same values, and the rows the checks refuse are skipped alike."""
    usable, skipped = awkward_rows()
    item = pyarrow.float64() if item_type == "float64 list" else pyarrow.float32()
    list_type = pyarrow.list_(item, DIMENSION) if item_type == "float32 fixed list" else pyarrow.list_(item)
    if item_type == "float32 fixed list":
        skipped = [row for row in skipped if row[0] != "x-short"]  # a fixed list holds no other length
    rows = [(k, v) for k, v, _ in usable] + skipped
    table = pyarrow.table({"key": [k for k, _ in rows], "embedding": pyarrow.array([v for _, v in rows], list_type)})
    path = tmp_path / "awkward.parquet"
    pyarrow.parquet.write_table(table, path, row_group_size=7)  # several batches, one row of a batch on its own
    imported, upserted = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        for db in (imported, upserted):
            envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION,
                          "metric": "cosine"})
        result = envelope(imported, {"type": "arrow_import", "target": "vector", "collection": "c",
                                     "file_path": str(path)})["data"]
        assert (result["rows_imported"], result["rows_skipped"]) == (len(usable), len(skipped))
        upsert_batches(upserted, usable)
        assert export_text(imported, tmp_path, "a") == export_text(upserted, tmp_path, "b")
        keys = [k for k, _, _ in usable]
        assert state_of(imported, keys) == state_of(upserted, keys)
        got = envelope(imported, {"type": "vector_get", "collection": "c", "key": "v00000"})["data"]["value"]
        # The stored values are the 32-bit floats given, bit for bit (-0.0 too).
        assert struct.pack("<4f", *got["data"]["embedding"]) == struct.pack("<4f", *usable[0][1])
    finally:
        imported.close()
        upserted.close()
