"""Exact vector search checked against a numpy brute force, and the diagnostics
vector_index_query reports."""

import numpy as np
import pytest

from conftest import envelope, failure, run

METRICS = ["cosine", "euclidean", "dot_product"]
U64_MAX = 18446744073709551615


def numpy_scores(data, query, metric):
    """The scores the engine's metrics give, computed the same way: integer
    components make every sum exact, so both sides round alike."""
    data = data.astype(np.float64)
    q = query.astype(np.float64)
    if metric == "cosine":
        norms = np.linalg.norm(data, axis=1) ** 2 * float(q @ q)
        dots = data @ q
        with np.errstate(divide="ignore", invalid="ignore"):
            scores = np.where(norms == 0, 0.0, np.clip(dots / np.sqrt(norms), -1.0, 1.0))
    elif metric == "euclidean":
        scores = 1.0 / (1.0 + np.sqrt(((data - q) ** 2).sum(axis=1)))
    else:
        scores = data @ q
    return scores.astype(np.float32)


def expected_top(keys, scores, k, mask=None):
    order = sorted((i for i in range(len(keys)) if mask is None or mask[i]),
                   key=lambda i: (-float(scores[i]), keys[i].encode()))
    return [(keys[i], np.float32(scores[i])) for i in order[:k]]


def load(db, metric, data, metadata):
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": data.shape[1], "metric": metric})
    keys = ["k%03d" % i for i in range(len(data))]
    envelope(db, {"type": "vector_batch_upsert", "collection": "c", "entries": [
        {"key": key, "vector": row.tolist(), "metadata": meta} for key, row, meta in zip(keys, data, metadata)]})
    return keys


def query(db, q, k, **extra):
    hits = envelope(db, {"type": "vector_query", "collection": "c", "query": q.tolist(), "k": k, **extra})["data"]
    return [(h["key"], np.float32(h["score"])) for h in hits], hits


@pytest.mark.parametrize("metric", METRICS)
def test_exact_search_matches_numpy(db, metric):
    rng = np.random.default_rng(7)
    data = rng.integers(-4, 5, size=(300, 8))
    data[5] = 0                 # a zero vector is legal and scores 0 for cosine
    data[17] = data[3]          # equal vectors tie; the smaller key comes first
    data[250] = data[3]
    metadata = [{"g": i % 3} for i in range(len(data))]
    keys = load(db, metric, data, metadata)
    for trial in range(5):
        q = rng.integers(-4, 5, size=8)
        q = data[3] if trial == 0 else q
        scores = numpy_scores(data, q, metric)
        for k in (1, 10, 299, 1000, U64_MAX):
            got, _ = query(db, q, k)
            assert got == expected_top(keys, scores, k)
        mask = [m["g"] == 1 for m in metadata]
        got, hits = query(db, q, 25, filter={"conditions": [{"field": "g", "op": "eq", "value": ["number", 1]}]})
        assert got == expected_top(keys, scores, 25, mask)
        assert all(h["metadata"] == {"g": 1} for h in hits)


def test_ties_go_to_the_smaller_key_and_zero_vectors_score_zero(db):
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": 2, "metric": "cosine"})
    for key in ("b", "ab", "a"):
        envelope(db, {"type": "vector_upsert", "collection": "c", "key": key, "vector": [1, 1]})
    envelope(db, {"type": "vector_upsert", "collection": "c", "key": "z", "vector": [0, 0]})
    hits = envelope(db, {"type": "vector_query", "collection": "c", "query": [2, 2], "k": 10})["data"]
    assert [(h["key"], h["score"]) for h in hits] == [("a", 1.0), ("ab", 1.0), ("b", 1.0), ("z", 0.0)]
    zero = envelope(db, {"type": "vector_query", "collection": "c", "query": [0, 0], "k": 1})["data"]
    assert zero == [{"key": "a", "score": 0.0}]


def test_search_at_an_earlier_point_and_after_deletes(db):
    rng = np.random.default_rng(3)
    data = rng.integers(-3, 4, size=(40, 4))
    keys = load(db, "euclidean", data, [None] * len(data))
    stamp = envelope(db, {"type": "vector_count", "collection": "c"})
    first = envelope(db, {"type": "vector_upsert", "collection": "c", "key": "k000", "vector": [9, 9, 9, 9]})["data"]
    before = first["commit"]["timestamp"] - 1
    envelope(db, {"type": "vector_delete", "collection": "c", "key": "k001"})
    q = rng.integers(-3, 4, size=4)
    old, _ = query(db, q, 40, as_of=before)
    assert old == expected_top(keys, numpy_scores(data, q, "euclidean"), 40)
    now_data = data.copy()
    now_data[0] = 9
    now, _ = query(db, q, 40)
    mask = [k != "k001" for k in keys]
    assert now == expected_top(keys, numpy_scores(now_data, q, "euclidean"), 40, mask)
    assert stamp["data"] == 40


def test_query_input_checks(db):
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": 4, "metric": "cosine"})
    assert failure(db, {"type": "vector_query", "collection": "c", "query": [1, 2, 3], "k": 1}) == (
        "invalid_argument.engine.vector_dimension", "vector dimension mismatch: expected 4, got 3")
    assert failure(db, {"type": "vector_index_query", "collection": "c", "query": [], "k": 1}) == (
        "invalid_argument.engine.vector_embedding", "vector embedding dimension is outside the supported range")
    assert failure(db, {"type": "vector_query", "collection": "c", "query": [], "k": 1}) == (
        "invalid_argument.executor.vector_input", "pass a vector, or a text to embed")
    bad_filter = {"conditions": [{"field": "a.b", "op": "eq", "value": ["null", None]}]}
    # A query vector's filter error comes before the branch; a text's branch error comes first.
    assert failure(db, {"type": "vector_query", "collection": "c", "query": [1, 1, 1, 1], "k": 1, "branch": "nope",
                        "filter": bad_filter})[0] == "invalid_argument.engine.vector_metadata_field"
    assert failure(db, {"type": "vector_query", "collection": "c", "text": "t", "k": 1, "branch": "nope",
                        "filter": bad_filter}) == ("not_found.engine.branch", "branch `nope` does not exist")
    assert failure(db, {"type": "vector_query", "collection": "c", "query": [1], "k": 1, "as_of": 1,
                        "as_of_time": 1})[0] == "invalid_argument.executor.as_of_conflict"
    assert failure(db, {"type": "vector_query", "collection": "nope", "query": [1], "k": 1}) == (
        "not_found.engine.vector_collection", "vector collection does not exist")


def diagnostics(db, count, k):
    data = envelope(db, {"type": "vector_index_query", "collection": "c", "query": [1, 0], "k": k})["data"]
    return data["matches"], data["diagnostics"]


BASE = {
    "collection": "c", "manifest_ref_count": 0, "manifest_inherited_ref_count": 0, "manifest_owned_ref_count": 0,
    "active_delta_count": 0, "policy_mode": "auto", "collection_exact_threshold": 64, "source_flat_threshold": 64,
    "source_hnsw_threshold": U64_MAX, "overfetch_factor": 4, "filtered_underfill_fallback": True,
    "active_delta_seal_threshold": 16, "hnsw_memory_budget_bytes": 67108864, "resolved_index_kind_summary": "exact",
    "exact_fallback_count": 0, "hnsw_graph_builds": 0, "indexed_source_count": 0, "exact_source_count": 1,
    "flat_source_count": 0, "hnsw_source_count": 0, "active_delta_source_count": 0, "indexed_vector_count": 0,
    "derived_bytes": 0, "last_query_used_index": False, "artifact_sources": [],
}


def test_index_query_diagnostics_at_the_exact_threshold(db):
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": 2, "metric": "dot_product"})
    envelope(db, {"type": "vector_batch_upsert", "collection": "c", "entries": [
        {"key": "k%02d" % i, "vector": [i, 1]} for i in range(63)]})
    matches, d = diagnostics(db, 63, 2)
    assert matches == [{"key": "k62", "score": 62.0}, {"key": "k61", "score": 61.0}]
    assert d == {**BASE, "manifest_status": "missing", "source_candidate_limit": U64_MAX,
                 "last_query_fallback_reason": "collection_below_exact_threshold"}
    assert list(d)[:3] == ["collection", "manifest_status", "manifest_ref_count"]
    assert list(d)[-2:] == ["last_query_fallback_reason", "artifact_sources"]

    envelope(db, {"type": "vector_upsert", "collection": "c", "key": "k63", "vector": [63, 1]})
    _, d = diagnostics(db, 64, 2)
    assert d == {**BASE, "manifest_status": "missing", "source_candidate_limit": U64_MAX,
                 "last_query_fallback_reason": "missing"}

    matches, d = diagnostics(db, 64, 0)
    assert matches == []
    assert d == {**BASE, "manifest_status": "not_checked", "source_candidate_limit": 0,
                 "last_query_fallback_reason": "collection_below_exact_threshold"}
    assert envelope(db, {"type": "vector_query", "collection": "c", "query": [1, 0], "k": 0}) == {
        "type": "vector_matches", "data": []}


def test_repeated_searches_see_every_change(db):
    """Searches reuse decoded entries between calls; each change must still show."""
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": 2, "metric": "dot_product"})
    envelope(db, {"type": "vector_batch_upsert", "collection": "c", "entries": [
        {"key": "a", "vector": [1, 0]}, {"key": "b", "vector": [2, 0], "metadata": {"t": 1}}]})

    def top(**extra):
        hits = envelope(db, {"type": "vector_query", "collection": "c", "query": [1, 0], "k": 5, **extra})["data"]
        return [(h["key"], h["score"]) for h in hits]

    assert top() == [("b", 2.0), ("a", 1.0)]
    assert top() == [("b", 2.0), ("a", 1.0)]
    envelope(db, {"type": "vector_update_embedding", "collection": "c", "key": "a", "vector": [5, 0]})
    assert top() == [("a", 5.0), ("b", 2.0)]
    envelope(db, {"type": "vector_update_metadata", "collection": "c", "key": "a", "patch": {"t": 1}})
    filtered = {"filter": {"conditions": [{"field": "t", "op": "eq", "value": ["number", 1]}]}}
    assert top(**filtered) == [("a", 5.0), ("b", 2.0)]
    envelope(db, {"type": "vector_delete", "collection": "c", "key": "a"})
    assert top() == [("b", 2.0)]
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    envelope(db, {"type": "vector_upsert", "branch": "f", "collection": "c", "key": "f", "vector": [9, 0]})
    assert top() == [("b", 2.0)]
    assert top(branch="f") == [("f", 9.0), ("b", 2.0)]
    run(db, {"type": "vector_delete_collection", "collection": "c", "force": True})
    envelope(db, {"type": "vector_create_collection", "collection": "c", "dimension": 2, "metric": "dot_product"})
    envelope(db, {"type": "vector_upsert", "collection": "c", "key": "b", "vector": [3, 0]})
    assert top() == [("b", 3.0)]
