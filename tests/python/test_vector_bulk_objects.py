"""vector_batch_upsert handed over as the command object
(`execute_vector_batch_upsert`), embeddings as lists or float buffers: what
is stored and every answer are those of the same command as JSON text through
`execute`, and what it does not take it hands back untouched; velmordb's
`vectors.upsert_many` uses it for numpy and Arrow vectors."""

import array
import json

import pytest

import _velmordb
import velmordb
from conftest import outcome

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")

DIM = 4
# Values whose float32 and float64 forms differ, signed zeros, a subnormal
# float32, large and tiny magnitudes.
ROWS64 = np.array([
    [0.1, -0.0, 1e-40, 3.4e38],
    [1.0 / 3.0, 2.0 ** -149, -7.25, 123456789.123],
    [0.0, -1.5, 1e-7, 65504.0],
], dtype=np.float64)
ROWS32 = ROWS64.astype(np.float32)


def fresh():
    handle = _velmordb.Handle.open_cache()
    handle.execute(json.dumps({"type": "vector_create_collection", "collection": "c", "dimension": DIM,
                               "metric": "euclidean"}))
    return handle


def command(vectors, **extra):
    return {"type": "vector_batch_upsert", "collection": "c",
            "entries": [{"key": "k%d" % i, "vector": v, **extra} for i, v in enumerate(vectors)]}


def as_text(vectors):
    """The JSON text a caller would send: each number as its Python float."""
    lists = [[float(x) for x in (v.tolist() if hasattr(v, "tolist") else v)] for v in vectors]
    return json.dumps(command(lists))


def stored(handle, count):
    """The texts of each record as read back (its floats written from the
    stored ones, byte for byte) and of a query's answer."""
    records = [handle.execute(json.dumps({"type": "vector_get", "collection": "c", "key": "k%d" % i}))
               for i in range(count)]
    query = handle.execute(json.dumps({"type": "vector_query", "collection": "c", "query": [0.5, -0.25, 0.0, 1.0],
                                       "k": 10}))
    return records, query


def record(text):
    value = json.loads(text)["data"].get("value")
    return value and value["data"]


matrix = np.asfortranarray(np.vstack([ROWS64, ROWS64]))  # rows with a stride
wide = np.zeros((3, DIM * 2), dtype=np.float32)
wide[:, ::2] = ROWS32


@pytest.mark.parametrize("vectors", [
    pytest.param(ROWS64.tolist(), id="lists"),
    pytest.param([tuple(r) for r in ROWS64.tolist()], id="tuples"),
    pytest.param([[1, -2, 0, 2 ** 53 + 1]], id="ints"),
    pytest.param(list(ROWS32), id="numpy float32 rows"),
    pytest.param(list(ROWS64), id="numpy float64 rows"),
    pytest.param([matrix[i] for i in range(3)], id="strided float64 rows"),
    pytest.param([wide[i, ::2] for i in range(3)], id="strided float32 rows"),
    pytest.param([memoryview(array.array("d", r)) for r in ROWS64.tolist()], id="memoryview"),
    pytest.param([np.array(r, dtype=">f8") for r in ROWS64.tolist()], id="big-endian is handed back"),
])
def test_objects_store_exactly_what_the_text_stores(vectors):
    by_text, by_objects = fresh(), fresh()
    try:
        expected = outcome(lambda: by_text.execute(as_text(vectors)))
        assert expected[0] == "ok"
        answer = _velmordb.execute_vector_batch_upsert(by_objects, command(vectors))
        if isinstance(vectors[0], np.ndarray) and vectors[0].dtype.byteorder == ">":
            assert answer is None
            assert record(stored(by_objects, len(vectors))[0][0]) is None  # nothing was written
            return
        assert answer is not None
        assert outcome(lambda: answer) == expected
        assert stored(by_objects, len(vectors)) == stored(by_text, len(vectors))
    finally:
        by_text.close()
        by_objects.close()


def nested(depth):
    value = {"leaf": 1}
    for _ in range(depth):
        value = {"down": [value]}
    return value


@pytest.mark.parametrize("entries", [
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": {1: "a"}}], id="metadata key not text"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": {"a": float("nan")}}], id="metadata nan"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": {"a": 2 ** 64}}],
                 id="metadata int beyond 64 bits"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": {"a": {1, 2}}}], id="metadata set"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": {"a": "\ud800"}}], id="metadata lone surrogate"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "metadata": nested(40)}], id="metadata deeply nested"),
    pytest.param([{"key": "k0", "vector": np.array([1.0, np.nan, 0.0, 0.0])}], id="nan"),
    pytest.param([{"key": "k0", "vector": [1.0, float("inf"), 0.0, 0.0]}], id="infinity"),
    pytest.param([{"key": "k0", "vector": np.ones(DIM, dtype=np.float16)}], id="float16"),
    pytest.param([{"key": "k0", "vector": np.ones(DIM, dtype=np.int64)}], id="int64 array"),
    pytest.param([{"key": "k0", "vector": np.ones((2, 2), dtype=np.float64)}], id="matrix"),
    pytest.param([{"key": "k0", "vector": [True, 0.0, 0.0, 0.0]}], id="bool"),
    pytest.param([{"key": "k0", "vector": [2 ** 64, 0.0, 0.0, 0.0]}], id="int beyond 64 bits"),
    pytest.param([{"key": "k0", "vector": b"\x00\x00\x80\x3f" * DIM}], id="bytes"),
    pytest.param([{"key": "k0", "vector": [1.0] * DIM, "other": 1}], id="unknown field"),
    pytest.param([{"key": "k0"}], id="no vector"),
    pytest.param([{"key": 7, "vector": [1.0] * DIM}], id="key not text"),
    pytest.param([["k0", [1.0] * DIM]], id="array form"),
])
def test_what_is_not_plain_is_handed_back_with_nothing_written(entries):
    handle = fresh()
    try:
        assert _velmordb.execute_vector_batch_upsert(handle, {"type": "vector_batch_upsert", "collection": "c",
                                                              "entries": entries}) is None
        count = json.loads(handle.execute('{"type":"vector_count","collection":"c"}'))["data"]
        assert (count["count"] if isinstance(count, dict) else count) == 0
    finally:
        handle.close()


class Text(str):
    pass


@pytest.mark.parametrize("metadata", [
    pytest.param({"b": 1, "a": [True, False, None], "c": {"z": "", "y": -0.0}}, id="objects in another key order"),
    pytest.param({"n": [0, -1, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, 2 ** 64 - 1]}, id="integer bounds"),
    pytest.param({"f": [0.1, 1e300, -2.5e-308, 5e-324, 1.0, 123456789.0]}, id="floats"),
    pytest.param({"s": ["é", "\u2028", "\x00\"\\", "😀", Text("sub")], "ü": 1}, id="texts"),
    pytest.param({"t": (1, [2, (3,)]), "e": {}, "l": []}, id="tuples and empties"),
    pytest.param({"deep": nested(14)}, id="nested"),
    pytest.param({"a": 1, "A": 2, "ab": 3, "b": 4, "é": 5, "e\u0301": 6}, id="key byte order"),
])
def test_metadata_objects_store_exactly_what_the_text_stores(metadata):
    vectors = ROWS64.tolist()[:2]
    entries = [{"key": "k0", "vector": vectors[0], "metadata": metadata},
               {"key": "k1", "vector": vectors[1], "metadata": None}]
    text = {"type": "vector_batch_upsert", "collection": "c",
            "entries": [{"key": "k0", "vector": vectors[0], "metadata": metadata}, {"key": "k1", "vector": vectors[1]}]}
    by_text, by_objects = fresh(), fresh()
    try:
        expected = outcome(lambda: by_text.execute(json.dumps(text)))
        answer = _velmordb.execute_vector_batch_upsert(by_objects, {"type": "vector_batch_upsert", "collection": "c",
                                                                    "entries": entries})
        assert answer is not None
        assert outcome(lambda: answer) == expected
        assert stored(by_objects, 2) == stored(by_text, 2)
        records = stored(by_objects, 2)[0]
        assert record(records[0])["metadata"] is not None and "metadata" not in record(records[1])
    finally:
        by_text.close()
        by_objects.close()


def test_a_refused_batch_answers_as_its_text_does():
    for vectors in ([[1.0, 2.0]], [np.ones(DIM + 1, dtype=np.float32)]):
        by_text, by_objects = fresh(), fresh()
        try:
            expected = outcome(lambda: by_text.execute(as_text(vectors)))
            got = outcome(lambda: _velmordb.execute_vector_batch_upsert(by_objects, command(vectors)))
            assert got == expected
        finally:
            by_text.close()
            by_objects.close()
    handle = fresh()
    try:
        missing = {"type": "vector_batch_upsert", "collection": "nowhere", "entries": [{"key": "k", "vector": [1.0]}]}
        assert outcome(lambda: _velmordb.execute_vector_batch_upsert(handle, missing)) == \
            outcome(lambda: handle.execute(json.dumps(missing)))
    finally:
        handle.close()


def test_upsert_many_from_numpy_and_arrow_stores_what_lists_store():
    keys = ["k%d" % i for i in range(len(ROWS32))]
    arrow_rows = pa.FixedSizeListArray.from_arrays(pa.array(ROWS32.reshape(-1)), DIM)
    sources = {
        "lists": lambda: zip(keys, ROWS32.tolist()),
        "numpy": lambda: zip(keys, ROWS32),
        "numpy float64": lambda: zip(keys, ROWS32.astype(np.float64)),
        "arrow rows": lambda: zip(keys, arrow_rows),
        "arrow arrays": lambda: zip(keys, (pa.array(r) for r in ROWS32)),
        "with metadata": lambda: ((k, v, {"i": i}) for i, (k, v) in enumerate(zip(keys, ROWS32))),
    }
    seen = {}
    for name, entries in sources.items():
        with velmordb.memory() as db:
            db.vectors.create_collection("c", DIM, "euclidean")
            assert isinstance(db.vectors.upsert_many("c", entries()), int)
            records = db.vectors.get_many("c", keys)
            seen[name] = [(r.key, r.embedding) for r in records]
            if name == "with metadata":
                assert [r.metadata for r in records] == [{"i": i} for i in range(len(keys))]
            matches = db.vectors.query("c", np.array([0.5, -0.25, 0.0, 1.0], dtype=np.float32), k=3)
            seen[name].append([(m.key, m.score) for m in matches])
    assert all(value == seen["lists"] for value in seen.values()), seen
    # Stored as float32, answered in the shortest text of each float32.
    assert np.array_equal(np.array(seen["lists"][0][1], dtype=np.float32), ROWS32[0])


def test_upsert_many_errors_are_those_of_the_text():
    with velmordb.memory() as db:
        db.vectors.create_collection("c", DIM, "euclidean")
        with pytest.raises(velmordb.VelmorError) as by_numpy:
            db.vectors.upsert_many("c", [("k", np.ones(DIM + 1, dtype=np.float32))])
        with pytest.raises(velmordb.VelmorError) as by_list:
            db.vectors.upsert_many("c", [("k", [1.0] * (DIM + 1))])
        assert type(by_numpy.value) is type(by_list.value)
        assert str(by_numpy.value) == str(by_list.value)
        assert db.vectors.count("c") == 0
