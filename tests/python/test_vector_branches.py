"""Vector collections across branches: forks, merge and merge preview of
collection settings, and describe's listing of collections."""

import base64

from conftest import envelope, failure, run


def create(db, branch, name="c", dimension=2, **extra):
    return envelope(db, {"type": "vector_create_collection", "branch": branch, "collection": name,
                         "dimension": dimension, "metric": "cosine", **extra})


def upsert(db, branch, key, vector, name="c"):
    return envelope(db, {"type": "vector_upsert", "branch": branch, "collection": name, "key": key,
                         "vector": vector})["data"]


def keys(db, branch, name="c"):
    return envelope(db, {"type": "vector_list_keys", "branch": branch, "collection": name})["data"]["items"]


def collection(db, branch, name="c"):
    return envelope(db, {"type": "vector_collection_stats", "branch": branch, "collection": name})["data"]["items"][0]


def test_a_fork_sees_its_parents_vectors_and_none_written_later(db):
    create(db, "default")
    upsert(db, "default", "a", [1, 0])
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    upsert(db, "default", "later", [0, 1])
    upsert(db, "f", "own", [1, 1])
    assert keys(db, "f") == ["a", "own"]
    assert keys(db, "default") == ["a", "later"]
    hits = envelope(db, {"type": "vector_query", "branch": "f", "collection": "c", "query": [0, 1], "k": 5})["data"]
    assert [h["key"] for h in hits] == ["own", "a"]
    # A collection created on the fork alone is not seen by the parent.
    create(db, "f", "only_f")
    assert [c["name"] for c in envelope(db, {"type": "vector_list_collections", "branch": "default"})["data"]["items"]] == ["c"]


def test_a_dimension_change_over_surviving_target_vectors_is_refused(db):
    create(db, "default")
    upsert(db, "default", "a", [1, 0])
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    run(db, {"type": "vector_delete_collection", "branch": "f", "collection": "c", "force": True})
    create(db, "f", dimension=3)
    upsert(db, "f", "x", [1, 2, 3])
    upsert(db, "default", "b", [0, 1])  # added on the target after the fork: it survives a merge

    identity = base64.b64encode(b"\x00\x01c").decode()
    plan = envelope(db, {"type": "branch_preview", "source": "f", "target": "default"})["data"]
    conflicts = [c for c in plan["conflicts"] if c["capability"] == "vector_collection" or c["capability"] == "vector"]
    incompatible = [c for c in conflicts if c["kind"] == "incompatible_collection"]
    assert len(incompatible) == 1
    assert (incompatible[0]["capability"], incompatible[0]["space"], incompatible[0]["identity"],
            incompatible[0]["strategy_result"]) == ("vector", "default", identity, "refused")
    for strategy in ("strict", "source_wins"):
        code, _ = failure(db, {"type": "branch_merge", "source": "f", "target": "default", "strategy": strategy})
        assert code == "conflict.engine.promotion"
    # Nothing was written to the target.
    assert collection(db, "default") == {"name": "c", "dimension": 2, "metric": "cosine", "count": 2}
    assert keys(db, "default") == ["a", "b"]


def test_a_compatible_change_is_applied(db):
    create(db, "default")
    upsert(db, "default", "a", [1, 0])
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    envelope(db, {"type": "vector_set_embedding_model", "branch": "f", "collection": "c", "model": "m1"})
    upsert(db, "f", "x", [0, 1])
    create(db, "f", "new", 4)
    upsert(db, "default", "b", [1, 1])

    plan = envelope(db, {"type": "branch_preview", "source": "f", "target": "default"})["data"]
    assert plan["conflicts"] == []
    merged = envelope(db, {"type": "branch_merge", "source": "f", "target": "default"})["data"]
    assert merged["conflicts"] == []
    assert collection(db, "default") == {"name": "c", "dimension": 2, "metric": "cosine", "count": 3,
                                         "embedding_model": "m1"}
    assert keys(db, "default") == ["a", "b", "x"]
    assert collection(db, "default", "new")["dimension"] == 4


def test_describe_lists_the_collections_of_the_branch_and_space(db):
    create(db, "default", "zeta", 3)
    create(db, "default", "alpha", 2)
    upsert(db, "default", "k", [1, 1], name="alpha")
    envelope(db, {"type": "vector_create_collection", "space": "other", "collection": "o", "dimension": 1,
                  "metric": "euclidean"})
    described = envelope(db, {"type": "describe"})["data"]["primitives"]["vector_collections"]
    assert described == [
        {"name": "alpha", "dimension": 2, "metric": "cosine", "count": 1},
        {"name": "zeta", "dimension": 3, "metric": "cosine", "count": 0},
    ]
    other = envelope(db, {"type": "describe", "space": "other"})["data"]["primitives"]["vector_collections"]
    assert other == [{"name": "o", "dimension": 1, "metric": "euclidean", "count": 0}]


def test_collections_and_vectors_survive_close_and_reopen(tmp_path):
    import _velmordb

    db = _velmordb.Handle.open_durable(str(tmp_path / "db"))
    create(db, "default", "c", 2, embedding_model="m1")
    upsert(db, "default", "a", [1, 2])
    upsert(db, "default", "b", [3, 4])
    run(db, {"type": "vector_delete", "collection": "c", "key": "b"})
    db.close()
    db = _velmordb.Handle.open_durable(str(tmp_path / "db"))
    try:
        assert collection(db, "default") == {"name": "c", "dimension": 2, "metric": "cosine", "count": 1,
                                             "embedding_model": "m1"}
        assert envelope(db, {"type": "vector_get", "collection": "c", "key": "a"})["data"]["value"]["data"] == {
            "embedding": [1.0, 2.0]}
        assert len(envelope(db, {"type": "vector_history", "collection": "c", "key": "b"})["data"]["items"]) == 2
    finally:
        db.close()
