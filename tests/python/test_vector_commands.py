"""The vector commands on a cache database: collections, writes, reads, history,
listings, batches, deletes and the order of the input checks."""

import json
import struct

import pytest

from conftest import check_commit, envelope, failure, failure_status, run

CREATED = {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
UPDATED = {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}
DELETED = {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
NOT_FOUND = {"applied": False, "kind": "not_found", "matched": False, "affected_count": 0}
MISSING_COLLECTION = ("not_found.engine.vector_collection", "vector collection does not exist")
CONFLICT = (
    "invalid_argument.executor.as_of_conflict",
    "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both",
)


def create(db, name="docs", dimension=3, metric="cosine", **extra):
    return envelope(db, {"type": "vector_create_collection", "collection": name, "dimension": dimension,
                         "metric": metric, **extra})["data"]


def upsert(db, key, vector, collection="docs", **extra):
    return envelope(db, {"type": "vector_upsert", "collection": collection, "key": key, "vector": vector,
                         **extra})["data"]


def get(db, key, collection="docs", **extra):
    return envelope(db, {"type": "vector_get", "collection": collection, "key": key, **extra})["data"]


def stats(db, name="docs"):
    return envelope(db, {"type": "vector_collection_stats", "collection": name})["data"]["items"][0]


# ---- collections -------------------------------------------------------------


def test_collection_lifecycle(db):
    assert run(db, {"type": "vector_create_collection", "collection": "docs", "dimension": 3, "metric": "cosine"}) == (
        '{"type":"vector_collection_list","data":{"items":[{"name":"docs","dimension":3,"metric":"cosine",'
        '"count":0}],"has_more":false,"cursor":null}}')
    assert failure(db, {"type": "vector_create_collection", "collection": "docs", "dimension": 9,
                        "metric": "euclidean"}) == ("already_exists.engine.vector_collection",
                                                    "vector collection already exists")
    create(db, "b", 2, "dot_product", embedding_model="m1")
    create(db, "aa", 1, "euclidean")
    upsert(db, "k", [1, 2, 3])
    listing = envelope(db, {"type": "vector_list_collections"})["data"]
    # Listed by name bytes although rows sort by name length first.
    assert listing == {"items": [
        {"name": "aa", "dimension": 1, "metric": "euclidean", "count": 0},
        {"name": "b", "dimension": 2, "metric": "dot_product", "count": 0, "embedding_model": "m1"},
        {"name": "docs", "dimension": 3, "metric": "cosine", "count": 1},
    ], "has_more": False, "cursor": None}
    assert envelope(db, {"type": "vector_list_collections", "space": "other"})["data"]["items"] == []

    message = "vector collection `docs` contains visible data; retry with force=true to delete it"
    assert failure(db, {"type": "vector_delete_collection", "collection": "docs"}) == (
        "failed_precondition.engine.vector_collection_not_empty", message)
    assert stats(db)["count"] == 1
    assert run(db, {"type": "vector_delete_collection", "collection": "docs", "force": True}) == '{"type":"bool","data":true}'
    assert failure(db, {"type": "vector_collection_stats", "collection": "docs"}) == MISSING_COLLECTION
    assert run(db, {"type": "vector_delete_collection", "collection": "docs"}) == '{"type":"bool","data":false}'
    assert run(db, {"type": "vector_delete_collection", "collection": "aa"}) == '{"type":"bool","data":true}'

    # Re-created, the collection starts empty with its new settings.
    create(db, "docs", 2, "euclidean")
    assert stats(db) == {"name": "docs", "dimension": 2, "metric": "euclidean", "count": 0}
    assert get(db, "k") == {"found": False, "value": None}


def test_embedding_model_is_set_once(db):
    create(db)
    upsert(db, "a", [1, 0, 0])
    set_model = {"type": "vector_set_embedding_model", "collection": "docs", "model": "m1"}
    first = envelope(db, set_model)["data"]["items"][0]
    assert first == {"name": "docs", "dimension": 3, "metric": "cosine", "count": 1, "embedding_model": "m1"}
    before = envelope(db, {"type": "vector_history", "collection": "docs", "key": "a"})
    # The same model again writes nothing.
    assert envelope(db, set_model)["data"]["items"][0] == first
    assert envelope(db, {"type": "vector_history", "collection": "docs", "key": "a"}) == before
    assert failure(db, {**set_model, "model": "m2"}) == (
        "failed_precondition.engine.embedding_model_mismatch",
        "vector collection `docs` stores vectors from `m1`; `m2` would mix two models in one collection, "
        "whose distances are not comparable")
    assert failure(db, {**set_model, "collection": "nope"}) == MISSING_COLLECTION
    assert stats(db)["embedding_model"] == "m1"


@pytest.mark.parametrize("extra, error", [
    ({"dimension": 0}, ("invalid_argument.engine.vector_dimension", "vector collection dimension is outside the supported range")),
    ({"dimension": 32769}, ("invalid_argument.engine.vector_dimension", "vector collection dimension is outside the supported range")),
    ({"embedding_model": ""}, ("invalid_argument.engine.embedding_model", "embedding model must not be empty")),
    ({"embedding_model": "m" * 257}, ("invalid_argument.engine.embedding_model", "embedding model is too long (257 bytes; the limit is 256)")),
    ({"embedding_model": "a\nb"}, ("invalid_argument.engine.embedding_model", "embedding model contains an unsupported control byte")),
    ({"collection": ""}, ("invalid_argument.engine.vector_collection", "vector collection name must not be empty")),
    ({"collection": "_x"}, ("invalid_argument.engine.vector_collection_reserved", "vector collection name is reserved for engine internals")),
    ({"collection": "a/b"}, ("invalid_argument.engine.vector_collection", "vector collection name must not contain `/`")),
    ({"collection": "c" * 257}, ("invalid_argument.engine.vector_collection", "vector collection name is too long (257 bytes; the limit is 256)")),
    ({"branch": "nope"}, ("not_found.engine.branch", "branch `nope` does not exist")),
])
def test_create_refusals(db, extra, error):
    command = {"type": "vector_create_collection", "collection": "docs", "dimension": 3, "metric": "cosine", **extra}
    assert failure(db, command) == error


@pytest.mark.parametrize("dimension, model", [(1, None), (32768, "m" * 256)])
def test_create_limits_accepted(db, dimension, model):
    extra = {"embedding_model": model} if model else {}
    assert create(db, dimension=dimension, **extra)["items"][0]["dimension"] == dimension


# ---- writes and reads ------------------------------------------------------


def test_upsert_get_update_delete(db):
    create(db)
    first = upsert(db, "a", [1, 0.5, 0.1], metadata={"tag": "x", "n": 1})
    assert list(first) == ["collection", "key", "effect", "commit", "vector_revision"]
    assert (first["collection"], first["key"], first["effect"], first["vector_revision"]) == ("docs", "a", CREATED, 1)
    check_commit(first["commit"], 1, 0)
    second = upsert(db, "a", [0, 0, 0])
    assert (second["effect"], second["vector_revision"]) == (UPDATED, 2)
    c = second["commit"]
    assert run(db, {"type": "vector_get", "collection": "docs", "key": "a"}) == (
        '{"type":"vector_data","data":{"found":true,"value":{"key":"a","data":{"embedding":[0.0,0.0,0.0]},'
        '"version":%d,"timestamp":%d,"vector_revision":2}}}' % (c["version"], c["timestamp"]))
    assert run(db, {"type": "vector_exists", "collection": "docs", "key": "a"}) == '{"type":"bool","data":true}'
    assert get(db, "") == {"found": False, "value": None}

    emb = envelope(db, {"type": "vector_update_embedding", "collection": "docs", "key": "a", "vector": [3, 2, 1]})
    assert emb["type"] == "vector_embedding_update_result"
    assert (emb["data"]["effect"], emb["data"]["vector_revision"]) == (UPDATED, 3)
    meta = envelope(db, {"type": "vector_update_metadata", "collection": "docs", "key": "a",
                         "patch": {"n": None, "m": {"x": 1}}})["data"]
    assert (meta["effect"], meta["vector_revision"]) == (UPDATED, 4)
    assert get(db, "a")["value"]["data"] == {"embedding": [3.0, 2.0, 1.0], "metadata": {"m": {"x": 1}, "n": None}}
    meta = envelope(db, {"type": "vector_update_metadata", "collection": "docs", "key": "a",
                         "patch": {"m": {"y": 2}, "z": True}})["data"]
    # Top-level fields are replaced whole; fields the patch leaves out stay.
    assert get(db, "a")["value"]["data"]["metadata"] == {"m": {"y": 2}, "n": None, "z": True}

    for kind, extra in (("vector_update_embedding", {"vector": [1, 1, 1]}), ("vector_update_metadata", {"patch": {"a": 1}})):
        missing = envelope(db, {"type": kind, "collection": "docs", "key": "nope", **extra})["data"]
        assert missing == {"collection": "docs", "key": "nope", "effect": NOT_FOUND}

    deleted = envelope(db, {"type": "vector_delete", "collection": "docs", "key": "a"})
    assert deleted["type"] == "vector_delete_result"
    assert deleted["data"]["effect"] == DELETED
    check_commit(deleted["data"]["commit"], 0, 1)
    assert envelope(db, {"type": "vector_delete", "collection": "docs", "key": "a"})["data"] == {
        "collection": "docs", "key": "a", "effect": NOT_FOUND}
    assert run(db, {"type": "vector_exists", "collection": "docs", "key": "a"}) == '{"type":"bool","data":false}'

    # A deleted key written again is created, continuing its revision.
    again = upsert(db, "a", [1, 1, 1])
    assert (again["effect"], again["vector_revision"]) == (CREATED, 6)


def test_metadata_patch_on_a_record_without_metadata_and_its_size_limit(db):
    create(db, dimension=1)
    upsert(db, "a", [1])
    envelope(db, {"type": "vector_update_metadata", "collection": "docs", "key": "a", "patch": {"b": 1}})
    assert get(db, "a")["value"]["data"]["metadata"] == {"b": 1}
    # The merged object {"b":1,"s":"..."} is one byte over the limit, though
    # the patch alone is within it.
    over = "x" * (16777216 - len('{"b":1,"s":""}') + 1)
    status = failure_status(db, {"type": "vector_update_metadata", "collection": "docs", "key": "a",
                                 "patch": {"s": over}})
    assert status["code"] == "invalid_argument.engine.vector_metadata_too_large"
    assert status["message"] == "vector metadata exceeds the maximum encoded size (16777217 bytes; the limit is 16777216)"
    assert get(db, "a")["value"]["vector_revision"] == 2


def test_history_newest_first_with_tombstones(db):
    create(db, dimension=1)
    one = upsert(db, "k", [1])
    two = upsert(db, "k", [2], metadata={"v": 2})
    gone = envelope(db, {"type": "vector_delete", "collection": "docs", "key": "k"})["data"]
    items = envelope(db, {"type": "vector_history", "collection": "docs", "key": "k"})["data"]["items"]
    assert [i["version"] for i in items] == [gone["commit"]["version"], two["commit"]["version"],
                                             one["commit"]["version"]]
    assert items[0] == {"key": "k", "version": gone["commit"]["version"], "timestamp": gone["commit"]["timestamp"],
                        "tombstone": True, "committed_at": gone["commit"]["committed_at"]}
    assert list(items[1]) == ["key", "data", "version", "timestamp", "vector_revision", "tombstone", "committed_at"]
    assert (items[1]["data"], items[1]["vector_revision"]) == ({"embedding": [2.0], "metadata": {"v": 2}}, 2)
    assert items[2]["data"] == {"embedding": [1.0]}
    assert run(db, {"type": "vector_history", "collection": "docs", "key": "never"}) == (
        '{"type":"vector_version_history","data":null}')
    # The history outlives its collection while an earlier collection row is kept.
    run(db, {"type": "vector_delete_collection", "collection": "docs", "force": True})
    assert len(envelope(db, {"type": "vector_history", "collection": "docs", "key": "k"})["data"]["items"]) == 3
    assert failure(db, {"type": "vector_history", "collection": "never", "key": "k"}) == MISSING_COLLECTION


def test_reads_at_earlier_points(db):
    before = envelope(db, {"type": "kv_put", "key": "YQ==", "value": "YQ=="})["data"]["commit"]
    create(db, dimension=1)
    one = upsert(db, "k", [1])
    upsert(db, "k", [2])
    envelope(db, {"type": "vector_delete", "collection": "docs", "key": "k"})
    assert get(db, "k") == {"found": False, "value": None}
    at_one = get(db, "k", as_of=one["commit"]["timestamp"])["value"]
    assert (at_one["data"], at_one["version"], at_one["vector_revision"]) == ({"embedding": [1.0]}, one["commit"]["version"], 1)
    at_time = get(db, "k", as_of_time=one["commit"]["committed_at"])["value"]
    assert at_time == at_one
    for kind in ("vector_count", "vector_list_keys"):
        base = {"type": kind, "collection": "docs"}
        assert envelope(db, base)["data"] in (0, {"items": [], "has_more": False, "cursor": None})
        assert envelope(db, {**base, "as_of": one["commit"]["timestamp"]})["data"] in (
            1, {"items": ["k"], "has_more": False, "cursor": None})
        assert failure(db, {**base, "as_of": 1, "as_of_time": 1}) == CONFLICT
        # Before the collection existed there is nothing to read.
        assert failure(db, {**base, "as_of": before["timestamp"]}) == MISSING_COLLECTION
    assert failure(db, {"type": "vector_get", "collection": "docs", "key": "k", "as_of": before["timestamp"]}) == (
        MISSING_COLLECTION)
    assert failure(db, {"type": "vector_get", "collection": "docs", "key": "k", "as_of": 1, "as_of_time": 1}) == CONFLICT


def test_list_scan_and_sample_pages(db):
    create(db, dimension=1)
    keys = ["a", "ab", "abc", "b", "c", "d", "e", "f", "g", "h"]
    envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                  "entries": [{"key": k, "vector": [i + 1]} for i, k in enumerate(keys)]})
    envelope(db, {"type": "vector_delete", "collection": "docs", "key": "c"})
    live = [k for k in keys if k != "c"]

    def page(**extra):
        return envelope(db, {"type": "vector_list_keys", "collection": "docs", **extra})["data"]

    assert page() == {"items": live, "has_more": False, "cursor": None}
    assert page(prefix="ab") == {"items": ["ab", "abc"], "has_more": False, "cursor": None}
    assert page(cursor="ab") == {"items": live[2:], "has_more": False, "cursor": None}
    collected, cursor = [], None
    while True:
        p = page(limit=2, **({"cursor": cursor} if cursor is not None else {}))
        collected += p["items"]
        if not p["has_more"]:
            break
        cursor = p["cursor"]
    assert collected == live
    assert page(limit=0) == {"items": [], "has_more": False, "cursor": None}
    assert page(limit=18446744073709551615)["items"] == live

    def scan(**extra):
        return envelope(db, {"type": "vector_scan", "collection": "docs", **extra})["data"]

    first = scan(limit=2)
    assert ([i["key"] for i in first["items"]], first["has_more"], first["cursor"]) == (["a", "ab"], True, "abc")
    rest = scan(start="abc")
    assert ([i["key"] for i in rest["items"]], rest["has_more"], rest["cursor"]) == (live[2:], False, None)
    assert scan(limit=0) == {"items": [], "has_more": True, "cursor": "a"}
    assert scan(start="c", limit=1)["items"][0]["key"] == "d"
    assert len(scan(limit=18446744073709551615)["items"]) == 9
    item = scan(limit=1)["items"][0]
    assert list(item) == ["key", "data", "version", "timestamp", "vector_revision"]

    def sample(**extra):
        return envelope(db, {"type": "vector_sample", "collection": "docs", **extra})["data"]

    three = sample(count=3)
    assert (three["total_count"], [i["key"] for i in three["items"]]) == (9, ["a", "b", "f"])
    assert (three["has_more"], three["cursor"]) == (False, None)
    assert len(sample()["items"]) == 9 and len(sample(count=18446744073709551615)["items"]) == 9
    assert sample(count=0) == {"total_count": 9, "items": [], "has_more": False, "cursor": None}
    assert run(db, {"type": "vector_count", "collection": "docs"}) == '{"type":"uint","data":9}'


# ---- batches -----------------------------------------------------------------


def test_batch_upsert_items(db):
    create(db)
    upsert(db, "old", [1, 1, 1])
    result = envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
        {"key": "new", "vector": [1, 2, 3], "metadata": {"a": 1}},
        {"key": "bad", "vector": [1]},
        {"key": "old", "vector": [3, 2, 1]},
        {"key": "k" * 1025, "vector": [1, 2, 3]},
        {"key": "nan", "vector": [1e40, 0, 0]},
        {"key": "meta", "vector": [1, 2, 3], "metadata": [1]},
    ]})
    assert result["type"] == "vector_batch_upsert_results"
    data = result["data"]
    assert (data["mode"], data["status"], data["applied"]) == ("itemwise", "partial", True)
    check_commit(data["commit"], 2, 0)
    ok = [data["items"][0], data["items"][2]]
    assert [(i["index"], i["status"], i["effect"], i["result"]) for i in ok] == [
        (0, "ok", CREATED, {"vector_revision": 1}), (2, "ok", UPDATED, {"vector_revision": 2})]
    assert all(i["commit"] == data["commit"] for i in ok)
    errors = {i["index"]: (i["error"]["code"], i["error"]["message"]) for i in data["items"] if i["status"] == "error"}
    assert errors == {
        1: ("invalid_argument.executor.vector_dimension", "vector dimension mismatch: expected 3, got 1"),
        3: ("invalid_argument.engine.vector_key", "vector key is too long (1025 bytes; the limit is 1024)"),
        4: ("invalid_argument.engine.vector_embedding", "vector embedding contains a non-finite value"),
        5: ("invalid_argument.engine.vector_metadata", "vector metadata must be a JSON object"),
    }
    assert all(i["result"] == {"vector_revision": None} and i["effect"] is None
               for i in data["items"] if i["status"] == "error")

    # Two valid entries with one key refuse the whole batch; an invalid repeat does not.
    assert failure(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
        {"key": "x", "vector": [1, 2, 3]}, {"key": "x", "vector": [3, 2, 1]}]}) == (
        "invalid_argument.executor.vector_batch_duplicate_key", "vector batch contains duplicate keys")
    assert get(db, "x")["found"] is False
    fine = envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
        {"key": "x", "vector": [1, 2, 3]}, {"key": "x", "vector": [1]}]})["data"]
    assert fine["status"] == "partial"

    assert envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": []})["data"] == {
        "mode": "itemwise", "status": "ok", "applied": False, "commit": None, "items": []}
    only_bad = envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [{"key": "e", "vector": []}]})
    assert (only_bad["data"]["status"], only_bad["data"]["commit"]) == ("error", None)
    assert only_bad["data"]["items"][0]["error"]["message"] == "vector embedding dimension is outside the supported range"
    assert failure(db, {"type": "vector_batch_upsert", "collection": "nope", "entries": []}) == MISSING_COLLECTION


def test_plain_batch_items_and_stored_floats(db):
    # Entries holding just a key and a vector are read on a short road, number
    # by number straight from the text; with metadata they take the ordinary
    # one. Both must give the same items, error texts and stored floats, and
    # a stored float must be the input double rounded once to 32 bits.
    create(db, "plain")
    create(db, "ordinary")
    vectors = [
        [0.3455841839313507, -1.3031572103500366, 1e-7],
        [1, -0.0, 7e22],
        [1e-50, 1, 1],
        [1e40, 0, 0],
        [1, 2],
        [4503599627370496.5, 1.000000000000000111, 0.0012345678901234567],
        [3.4028235677973366e38, 1, 1],
        [3.4028234663852886e38, -1.401298464324817e-45, 2e-45],
        [-9223372036854775808, 18446744073709551615, 9007199254740993],
    ]

    def batch(collection, metadata):
        entries = [{"key": f"k{i}", "vector": v, **({"metadata": {"i": i}} if metadata else {})}
                   for i, v in enumerate(vectors)]
        return envelope(db, {"type": "vector_batch_upsert", "collection": collection, "entries": entries})["data"]

    def items(data):
        return [(i["status"], i["error"] and (i["error"]["code"], i["error"]["message"])) for i in data["items"]]

    plain = batch("plain", False)
    assert items(plain) == items(batch("ordinary", True))
    errors = {n: error for n, (status, error) in enumerate(items(plain)) if status == "error"}
    assert errors == {2: UNDERFLOW, 3: NON_FINITE, 4: (
        "invalid_argument.executor.vector_dimension", "vector dimension mismatch: expected 3, got 2"), 6: NON_FINITE}
    for n, vector in enumerate(vectors):
        if n in errors:
            continue
        stored = get(db, f"k{n}", "plain")["value"]["data"]["embedding"]
        assert stored == get(db, f"k{n}", "ordinary")["value"]["data"]["embedding"]
        # Output texts are the shortest that read back to the same float.
        assert [struct.pack("<f", x) for x in stored] == [struct.pack("<f", float(x)) for x in vector], n


def test_batch_reads_and_deletes(db):
    create(db, dimension=1)
    envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                  "entries": [{"key": "a", "vector": [1]}, {"key": "b", "vector": [2]}]})
    got = envelope(db, {"type": "vector_batch_get", "collection": "docs", "keys": ["a", "zz", "a", "k" * 1025]})
    data = got["data"]
    assert (got["type"], data["status"], data["applied"], data["commit"]) == (
        "vector_batch_get_results", "partial", False, None)
    assert [i["status"] for i in data["items"]] == ["ok", "miss", "ok", "error"]
    assert data["items"][0]["result"]["value"]["data"] == {"embedding": [1.0]}
    assert data["items"][1]["result"] == {"found": False, "value": None}
    assert data["items"][3]["result"] == {"found": False, "value": None}
    exists = envelope(db, {"type": "vector_batch_exists", "collection": "docs", "keys": ["a", "zz"]})["data"]
    assert (exists["status"], [i["result"] for i in exists["items"]]) == ("ok", [{"exists": True}, {"exists": False}])
    bad = envelope(db, {"type": "vector_batch_exists", "collection": "docs", "keys": ["\u0000"]})["data"]
    assert (bad["status"], bad["items"][0]["result"]) == ("error", None)
    assert envelope(db, {"type": "vector_batch_get", "collection": "docs", "keys": []})["data"]["status"] == "ok"
    assert failure(db, {"type": "vector_batch_get", "collection": "nope", "keys": ["\u0000"]}) == MISSING_COLLECTION

    deleted = envelope(db, {"type": "vector_batch_delete", "collection": "docs", "keys": ["a", "zz", "k" * 1025]})
    d = deleted["data"]
    assert (deleted["type"], d["status"], d["applied"]) == ("vector_batch_delete_results", "partial", True)
    check_commit(d["commit"], 0, 1)
    assert [(i["status"], i["applied"], i["effect"]) for i in d["items"][:2]] == [
        ("ok", True, DELETED), ("ok", False, NOT_FOUND)]
    assert d["items"][0]["commit"] == d["commit"] and d["items"][1]["commit"] is None
    assert failure(db, {"type": "vector_batch_delete", "collection": "docs", "keys": ["b", "b"]}) == (
        "invalid_argument.executor.vector_batch_duplicate_key", "vector batch contains duplicate keys")
    none = envelope(db, {"type": "vector_batch_delete", "collection": "docs", "keys": ["x", "y"]})["data"]
    assert (none["status"], none["applied"], none["commit"]) == ("ok", False, None)


def test_batch_upsert_revisions_follow_the_stored_history_whatever_the_cached_rows(db):
    """Upserts learn a key's revision and whether it is live from the
    collection's cached rows when those stand at the head, else from storage.
    A random mix of batch upserts, deletes, searches (which rebuild the cached
    rows), writes elsewhere on the branch (which leave them stale) and a
    second collection must give every upsert the revision and effect a plain
    model of the history gives."""
    import random

    rng = random.Random(3802)
    create(db, "docs", dimension=2)
    create(db, "other", dimension=2)
    keys = ["k%d" % i for i in range(24)]
    revision = {}  # last revision ever written, deleted keys included
    live = set()
    for step in range(300):
        action = rng.random()
        if action < 0.45:
            batch = rng.sample(keys, rng.randint(1, 8))
            data = envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                                 "entries": [{"key": k, "vector": [rng.random(), 1.0]} for k in batch]})["data"]
            for key, item in zip(batch, data["items"]):
                revision[key] = revision.get(key, 0) + 1
                expected = UPDATED if key in live else CREATED
                assert (item["effect"], item["result"]) == (expected, {"vector_revision": revision[key]}), (step, key)
                live.add(key)
        elif action < 0.6:
            batch = rng.sample(keys, rng.randint(1, 4))
            envelope(db, {"type": "vector_batch_delete", "collection": "docs", "keys": batch})
            live -= set(batch)
        elif action < 0.7:
            key = rng.choice(keys)
            envelope(db, {"type": "vector_delete", "collection": "docs", "key": key})
            live.discard(key)
        elif action < 0.8:
            found = envelope(db, {"type": "vector_query", "collection": "docs", "query": [1.0, 0.5], "k": 30})
            assert sorted(m["key"] for m in found["data"]) == sorted(live)
        elif action < 0.9:
            envelope(db, {"type": "kv_put", "key": "a2V5", "value": "dg=="})
        else:
            upsert(db, "o", [1.0, 1.0], collection="other")
    for key in keys:
        got = get(db, key)
        if key in live:
            assert got["value"]["vector_revision"] == revision[key]
        else:
            assert got is None or got.get("value") is None


def test_upserts_after_reopening_a_collection_whose_rows_are_all_deleted(tmp_path):
    """After a reopen nothing is cached: a first write to a collection holding
    only deletion markers reads them all, and a deleted key written again must
    still continue its revision."""
    import _velmordb

    path = str(tmp_path / "db")
    db = _velmordb.Handle.open_durable(path)
    create(db, dimension=1)
    for revision in range(3):
        envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                      "entries": [{"key": "a", "vector": [1]}, {"key": "b", "vector": [2]}]})
    envelope(db, {"type": "vector_delete_all", "collection": "docs"})
    db.close()
    db = _velmordb.Handle.open_durable(path)
    try:
        data = envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                             "entries": [{"key": "c", "vector": [3]}, {"key": "a", "vector": [4]}]})["data"]
        assert [(i["effect"], i["result"]) for i in data["items"]] == [
            (CREATED, {"vector_revision": 1}), (CREATED, {"vector_revision": 4})]
        again = upsert(db, "b", [5])
        assert (again["effect"], again["vector_revision"]) == (CREATED, 4)
        found = envelope(db, {"type": "vector_query", "collection": "docs", "query": [1], "k": 5})["data"]
        assert sorted(m["key"] for m in found) == ["a", "b", "c"]
    finally:
        db.close()


def test_query_filter_numbers_match_by_value_bits_whatever_was_asked_before(db):
    """Each number condition matches what the filter rule says, also when an
    equal-comparing number (0 and -0.0) was asked for just before on the same
    collection: filter results kept between queries are told apart by bits."""
    create(db, dimension=1)
    stored = {"zero": "0", "negzero": "-0.0", "minus0": "-0", "three": "3", "three_f": "3.0",
              "big": "9007199254740993", "rounded": "9007199254740992"}
    for key, number in stored.items():
        db.execute('{"type":"vector_upsert","collection":"docs","key":"%s","vector":[1],"metadata":{"n":%s}}'
                   % (key, number))
    expected = {  # filter number -> keys it matches
        "0": {"zero"},
        "-0.0": {"negzero", "minus0"},  # -0 is the float -0.0
        "-0": {"negzero", "minus0"},
        "3": {"three", "three_f"},
        "3.0": {"three", "three_f"},
        "9007199254740993": {"big"},  # an integer no double holds equals only itself
        "9007199254740992": {"rounded"},
        "9007199254740992.0": {"rounded"},
    }
    for order in (list(expected), list(reversed(expected))):
        for number in order:
            answer = json.loads(db.execute(
                '{"type":"vector_query","collection":"docs","query":[1],"k":10,"filter":{"conditions":'
                '[{"field":"n","op":"eq","value":{"type":"number","value":%s}}]}}' % number))
            assert {m["key"] for m in answer["data"]} == expected[number], (order, number)


# ---- deletes by filter and all at once -------------------------------------


def test_delete_by_filter_and_delete_all(db):
    create(db, dimension=1)
    entries = [("a", {"n": 3}), ("b", {"n": 3.0}), ("c", {"n": "3"}), ("d", {"n": -0.0}), ("e", {"n": 0}),
               ("f", None), ("g", {"n": 3, "t": True}), ("big1", {"id": 9007199254740993}),
               ("big2", {"id": 9007199254740992}), ("nested", {"o": {"n": 3}})]
    envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
        {"key": k, "vector": [1], **({"metadata": m} if m is not None else {})} for k, m in entries]})

    def delete(*conditions):
        return envelope(db, {"type": "vector_delete_by_filter", "collection": "docs",
                             "filter": {"conditions": [{"field": f, "op": "eq", "value": v} for f, v in conditions]}})

    first = delete(("n", {"type": "number", "value": 3}), ("t", {"type": "bool", "value": True}))
    assert first["type"] == "vector_bulk_delete_result"
    assert first["data"]["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    assert delete(("n", {"type": "number", "value": 3}))["data"]["effect"]["affected_count"] == 2  # 3 and 3.0
    assert delete(("n", {"type": "number", "value": 0}))["data"]["effect"]["affected_count"] == 1  # not -0.0
    # An integer beyond 2^53 equals only itself.
    assert delete(("id", {"type": "number", "value": 9007199254740993}))["data"]["effect"]["affected_count"] == 1
    assert get(db, "big2")["found"] is True
    nothing = delete(("missing", {"type": "null"}))
    assert nothing["data"] == {"collection": "docs", "effect": NOT_FOUND}
    keys = envelope(db, {"type": "vector_list_keys", "collection": "docs"})["data"]["items"]
    assert keys == ["big2", "c", "d", "f", "nested"]

    everything = envelope(db, {"type": "vector_delete_all", "collection": "docs"})["data"]
    assert everything["effect"]["affected_count"] == 5
    check_commit(everything["commit"], 0, 5)
    assert envelope(db, {"type": "vector_delete_all", "collection": "docs"})["data"] == {
        "collection": "docs", "effect": NOT_FOUND}


def test_forced_delete_beyond_one_commit(db):
    create(db, dimension=2)
    total = 9000
    for start in range(0, total, 3000):
        envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
            {"key": "k%05d" % i, "vector": [i, 1], "metadata": {"even": i % 2 == 0}} for i in range(start, start + 3000)]})
    by_filter = envelope(db, {"type": "vector_delete_by_filter", "collection": "docs", "filter": {"conditions": [
        {"field": "even", "op": "eq", "value": {"type": "bool", "value": True}}]}})["data"]
    assert by_filter["effect"]["affected_count"] == 4500
    assert by_filter["commit"]["delete_count"] == 4500
    assert stats(db)["count"] == 4500
    upsert(db, "k00000", [0, 1])
    assert run(db, {"type": "vector_delete_collection", "collection": "docs", "force": True}) == '{"type":"bool","data":true}'
    assert failure(db, {"type": "vector_collection_stats", "collection": "docs"}) == MISSING_COLLECTION
    create(db, dimension=2)
    assert stats(db)["count"] == 0
    assert envelope(db, {"type": "vector_scan", "collection": "docs"})["data"]["items"] == []
    for start in range(0, 5000, 2500):
        envelope(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
            {"key": "k%05d" % i, "vector": [i, 1]} for i in range(start, start + 2500)]})
    everything = envelope(db, {"type": "vector_delete_all", "collection": "docs"})["data"]
    assert (everything["effect"]["affected_count"], everything["commit"]["delete_count"]) == (5000, 5000)
    assert stats(db)["count"] == 0
    # A batch upsert stays one commit: beyond the storage's commit size it
    # fails whole and writes nothing.
    code, _ = failure(db, {"type": "vector_batch_upsert", "collection": "docs", "entries": [
        {"key": "k%05d" % i, "vector": [i, 1]} for i in range(5000)]})
    assert code == "invalid_argument.engine.persistence"
    assert stats(db)["count"] == 0


# ---- input checks and their order -----------------------------------------

KEY_TOO_LONG = ("invalid_argument.engine.vector_key", "vector key is too long (1025 bytes; the limit is 1024)")
NAME_RESERVED = ("invalid_argument.engine.vector_collection_reserved", "vector collection name is reserved for engine internals")
BOTH = ("invalid_argument.executor.vector_input", "pass either a vector or a text to embed, not both")
NEITHER = ("invalid_argument.executor.vector_input", "pass a vector, or a text to embed")
UNDERFLOW = ("invalid_argument.engine.vector_embedding", "vector embedding value underflows to zero in f32")
RANGE = ("invalid_argument.engine.vector_embedding", "vector embedding dimension is outside the supported range")
NON_FINITE = ("invalid_argument.engine.vector_embedding", "vector embedding contains a non-finite value")
NO_BRANCH = ("not_found.engine.branch", "branch `nope` does not exist")
FIELD_DOT = ("invalid_argument.engine.vector_metadata_field", "vector metadata field must be a top-level field name")


def condition(field, value=None):
    return {"field": field, "op": "eq", "value": value or {"type": "null"}}


@pytest.mark.parametrize("command, error", [
    # The name is checked first, then the key, then the vector or text, then the scope.
    ({"type": "vector_upsert", "collection": "_x", "key": "k" * 1025, "branch": "nope"}, NAME_RESERVED),
    ({"type": "vector_upsert", "collection": "docs", "key": "k" * 1025, "vector": [1], "text": "t"}, KEY_TOO_LONG),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1], "text": "", "branch": "nope"}, BOTH),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "branch": "nope"}, NEITHER),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1e-50], "metadata": 1}, UNDERFLOW),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1] * 32769}, RANGE),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1e40]}, NON_FINITE),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1], "metadata": [1], "branch": "nope"},
     ("invalid_argument.engine.vector_metadata", "vector metadata must be a JSON object")),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1], "branch": "nope"}, NO_BRANCH),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "text": "t", "branch": "nope"}, NO_BRANCH),
    ({"type": "vector_upsert", "collection": "docs", "key": "k", "vector": [1, 2]},
     ("invalid_argument.engine.vector_dimension", "vector dimension mismatch: expected 3, got 2")),
    ({"type": "vector_upsert", "collection": "nope", "key": "k", "vector": [1]}, MISSING_COLLECTION),
    ({"type": "vector_upsert", "collection": "docs", "key": "\u0000", "vector": [1]},
     ("invalid_argument.engine.vector_key", "vector key contains an unsupported control byte")),
    ({"type": "vector_update_embedding", "collection": "docs", "key": "nope", "vector": [1]},
     ("invalid_argument.engine.vector_dimension", "vector dimension mismatch: expected 3, got 1")),
    ({"type": "vector_update_embedding", "collection": "docs", "key": "k"}, NEITHER),
    ({"type": "vector_update_metadata", "collection": "docs", "key": "k", "patch": {}, "branch": "nope"},
     ("invalid_argument.engine.vector_metadata_patch", "vector metadata patch must contain at least one field")),
    ({"type": "vector_update_metadata", "collection": "docs", "key": "k", "patch": "x"},
     ("invalid_argument.engine.vector_metadata_patch", "vector metadata patch must be a JSON object")),
    ({"type": "vector_update_metadata", "collection": "docs", "key": "k", "patch": {"a.b": 1}}, FIELD_DOT),
    ({"type": "vector_update_metadata", "collection": "docs", "key": "k", "patch": {"a": 1}, "space": "_x"},
     ("invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data")),
    ({"type": "vector_delete_by_filter", "collection": "docs", "filter": {"conditions": []}},
     ("invalid_argument.engine.vector_filter", "vector metadata filter must not be empty for filtered delete")),
    ({"type": "vector_delete_by_filter", "collection": "nope", "filter": {"conditions": []}},
     ("invalid_argument.engine.vector_filter", "vector metadata filter must not be empty for filtered delete")),
    ({"type": "vector_delete_by_filter", "collection": "docs", "branch": "nope",
      "filter": {"conditions": [condition("a/b")]}}, FIELD_DOT),
    ({"type": "vector_delete_by_filter", "collection": "docs", "filter": {"conditions": [condition("")]}},
     ("invalid_argument.engine.vector_metadata_field", "vector metadata field must not be empty")),
    ({"type": "vector_delete", "collection": "docs", "key": "k" * 1025, "branch": "nope"}, KEY_TOO_LONG),
    ({"type": "vector_get", "collection": "docs", "key": "k" * 1025, "as_of": 1, "as_of_time": 1}, KEY_TOO_LONG),
    ({"type": "vector_get", "collection": "docs", "key": "k", "as_of": 1, "as_of_time": 1, "branch": "nope"}, CONFLICT),
    ({"type": "vector_scan", "collection": "docs", "start": "k" * 1025}, KEY_TOO_LONG),
    ({"type": "vector_list_keys", "collection": "docs", "cursor": "k" * 1025}, KEY_TOO_LONG),
    ({"type": "vector_exists", "collection": "nope", "key": "k"}, MISSING_COLLECTION),
    ({"type": "vector_count", "collection": "docs", "branch": "nope"}, NO_BRANCH),
    ({"type": "vector_sample", "collection": "nope"}, MISSING_COLLECTION),
    ({"type": "vector_delete_all", "collection": "nope"}, MISSING_COLLECTION),
])
def test_input_errors_in_order(db, command, error):
    create(db)
    assert failure(db, command) == error


def test_text_is_embedded_only_through_an_inference_runtime(db):
    create(db, embedding_model="m1")
    create(db, "plain")
    # A recorded model the inference runtime cannot serve: its availability
    # error names the collection, and nothing is written.
    for command in ({"type": "vector_upsert", "collection": "docs", "key": "k", "text": "hello"},
                    {"type": "vector_update_embedding", "collection": "docs", "key": "k", "text": "hello"},
                    {"type": "vector_query", "collection": "docs", "text": "hello", "k": 1}):
        status = failure_status(db, command)
        assert status["code"].startswith("inference.")
        assert {"key": "collection", "value": "docs"} in status["details"]
    assert stats(db)["count"] == 0
    latest = failure(db, {"type": "vector_query", "collection": "plain", "text": "hello", "k": 1})
    assert latest == ("failed_precondition.engine.embedding_model_missing",
                      "vector collection `plain` records no embedding model, so text cannot be embedded for it; "
                      "declare one with `vector collection set-embedding-model plain <model>`, or pass a vector directly")
    created = envelope(db, {"type": "vector_list_collections"})
    stamp = envelope(db, {"type": "vector_upsert", "collection": "plain", "key": "k", "vector": [1, 1, 1]})["data"]
    envelope(db, {"type": "vector_set_embedding_model", "collection": "plain", "model": "m2"})
    # A model recorded later does not count for a search at an earlier point.
    as_of = failure(db, {"type": "vector_query", "collection": "plain", "text": "hello", "k": 1,
                         "as_of": stamp["commit"]["timestamp"]})
    assert as_of == ("failed_precondition.engine.embedding_model_missing",
                     "vector collection `plain` recorded no embedding model as of the requested snapshot, so text "
                     "cannot be searched against it; a model declared since does not vouch for the vectors it held "
                     "then \u2014 pass a vector directly")
    assert created["type"] == "vector_collection_list"


def test_text_is_embedded_with_the_collections_model(inference_env):
    from fake_provider import FakeProvider

    provider = FakeProvider()
    provider.answer(200, {"data": [{"index": 0, "embedding": [3.0, 4.0, 0.0]}]})
    try:
        inference_env.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef")
        inference_env.setenv("OPENAI_BASE_URL", provider.url + "/v1")
        db = inference_env.open()
        create(db, embedding_model="openai:text-embedding-3-small")
        envelope(db, {"type": "vector_upsert", "collection": "docs", "key": "k", "text": "hello"})
        got = envelope(db, {"type": "vector_get", "collection": "docs", "key": "k"})["data"]
        assert got["value"]["data"]["embedding"] == [pytest.approx(0.6), pytest.approx(0.8), 0.0]
        found = envelope(db, {"type": "vector_query", "collection": "docs", "text": "hi", "k": 1})["data"]
        assert [m["key"] for m in found] == ["k"]
        bodies = [r.json() for r in provider.requests]
        assert [b["input"] for b in bodies] == [["hello"], ["hi"]]
        assert all(b["model"] == "text-embedding-3-small" for b in bodies)
        provider.answer(200, {"data": [{"index": 0, "embedding": [1.0, 0.0]}]})
        assert failure(db, {"type": "vector_query", "collection": "docs", "text": "x", "k": 1}) == (
            "invalid_argument.engine.vector_dimension", "vector dimension mismatch: expected 3, got 2")
    finally:
        provider.close()
