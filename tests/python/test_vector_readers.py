"""The vector command readers in object and array forms: what they accept and
the exact "invalid command: ..." texts of what they refuse."""

import json

import pytest

from conftest import envelope, failure

Q = ["branch", "space", "collection", "query", "text", "k", "filter", "as_of", "as_of_time"]

REFUSED = [
    # Collection commands.
    ({"type": "vector_create_collection", "collection": "c", "dim": 3},
     "unknown field `dim`, expected one of `branch`, `space`, `collection`, `dimension`, `metric`, `embedding_model`"),
    ({"type": "vector_create_collection"}, "missing field `collection`"),
    ({"type": "vector_create_collection", "collection": "c", "metric": "cosine"}, "missing field `dimension`"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3}, "missing field `metric`"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3, "metric": "Cosine"},
     "unknown variant `Cosine`, expected one of `cosine`, `euclidean`, `dot_product`"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3, "metric": {}},
     "invalid value: map, expected map with a single key"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3, "metric": {"euclidean": 0}},
     "invalid type: integer `0`, expected unit"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3, "metric": None},
     "invalid type: null, expected string or map"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": 3, "metric": ["cosine"]},
     "invalid type: sequence, expected string or map"),
    ({"type": "vector_create_collection", "collection": "c", "dimension": -1, "metric": "cosine"},
     "invalid value: integer `-1`, expected u64"),
    (["vector_create_collection"],
     "invalid length 2, expected struct variant Command::VectorCreateCollection with 6 elements"),
    (["vector_create_collection", None, None, "docs", 3],
     "invalid length 4, expected struct variant Command::VectorCreateCollection with 6 elements"),
    (["vector_create_collection", None, None, "c", 3, "cosine", None, 1], "invalid length 7, expected 6 elements in sequence"),
    ({"type": "vector_delete_collection", "collection": "c", "force": "true"},
     "invalid type: string \"true\", expected a boolean"),
    ({"type": "vector_delete_collection", "collection": "c", "force": None}, "invalid type: null, expected a boolean"),
    (["vector_delete_collection", None, None, "docs", True, 1], "invalid length 5, expected 4 elements in sequence"),
    ({"type": "vector_list_collections", "collection": "c"}, "unknown field `collection`, expected `branch` or `space`"),
    (["vector_list_collections", "main", "default", "docs"], "invalid length 3, expected 2 elements in sequence"),
    ({"type": "vector_collection_stats", "collection": "c", "as_of": 1},
     "unknown field `as_of`, expected one of `branch`, `space`, `collection`"),
    (["vector_set_embedding_model", None, None, "docs"],
     "invalid length 3, expected struct variant Command::VectorSetEmbeddingModel with 4 elements"),
    ({"type": "vector_set_embedding_model", "collection": "c", "model": None}, "invalid type: null, expected a string"),
    (["vector_delete_all"], "invalid length 2, expected struct variant Command::VectorDeleteAll with 3 elements"),
    ({"type": "vector_delete_all", "collection": "c", "force": True},
     "unknown field `force`, expected one of `branch`, `space`, `collection`"),
    # Record writes.
    ({"type": "vector_upsert", "collection": "c", "key": "k", "vectors": []},
     "unknown field `vectors`, expected one of `branch`, `space`, `collection`, `key`, `vector`, `text`, `metadata`"),
    ({"type": "vector_upsert", "collection": "c", "key": "k", "vector": None}, "invalid type: null, expected a sequence"),
    ({"type": "vector_upsert", "collection": "c", "key": "k", "vector": ["1"]}, "invalid type: string \"1\", expected f64"),
    ({"type": "vector_upsert", "collection": "c", "key": "k", "vector": [True]}, "invalid type: boolean `true`, expected f64"),
    ('{"type":"vector_upsert","collection":"c","key":"k","key":"k"}', "duplicate field `key`"),
    ({"type": "vector_upsert", "collection": "c", "Key": "k"},
     "unknown field `Key`, expected one of `branch`, `space`, `collection`, `key`, `vector`, `text`, `metadata`"),
    ({"type": "vector_update_metadata", "collection": "c", "key": "k"}, "missing field `patch`"),
    ({"type": "vector_delete"}, "missing field `collection`"),
    (["vector_delete"], "invalid length 2, expected struct variant Command::VectorDelete with 4 elements"),
    (["vector_delete", None, None, "c"], "invalid length 3, expected struct variant Command::VectorDelete with 4 elements"),
    (["vector_delete", None, None, "c", "k", 1], "invalid length 5, expected 4 elements in sequence"),
    ({"type": "vector_batch_delete", "collection": "c", "keys": ["a", 1]}, "invalid type: integer `1`, expected a string"),
    ({"type": "vector_batch_upsert", "collection": "c", "entries": [{"key": "a"}]}, "missing field `vector`"),
    ({"type": "vector_batch_upsert", "collection": "c", "entries": [{"key": "a", "vector": None}]},
     "invalid type: null, expected a sequence"),
    ({"type": "vector_batch_upsert", "collection": "c", "entries": [5]},
     "invalid type: integer `5`, expected struct BatchVectorEntry"),
    ({"type": "vector_batch_upsert", "collection": "c", "entries": [["a"]]},
     "invalid length 1, expected struct BatchVectorEntry with 3 elements"),
    ({"type": "vector_batch_upsert", "collection": "c", "entries": [["a", [1], None, 4]]},
     "invalid length 4, expected 3 elements in sequence"),
    # Record reads.
    ({"type": "vector_get", "collection": "c", "key": "k", "as_of": 2.5}, "invalid type: floating point `2.5`, expected u64"),
    ({"type": "vector_get", "collection": "c", "key": "k", "as_of": "7"}, "invalid type: string \"7\", expected u64"),
    ('{"type":"vector_get","collection":"c","key":"k","as_of":null,"as_of":5}', "duplicate field `as_of`"),
    ({"type": "vector_history", "collection": "c", "key": "k", "limit": 10},
     "unknown field `limit`, expected one of `branch`, `space`, `collection`, `key`"),
    ({"type": "vector_history", "key": "k"}, "missing field `collection`"),
    ({"type": "vector_batch_get", "collection": "c", "key": "k"},
     "unknown field `key`, expected one of `branch`, `space`, `collection`, `keys`"),
    ({"type": "vector_batch_exists", "collection": "c", "keys": "a"}, "invalid type: string \"a\", expected a sequence"),
    (["vector_get", None, None, "c"], "invalid length 3, expected struct variant Command::VectorGet with 6 elements"),
    (["vector_get", None, None, "c", "k", None, None, None], "invalid length 7, expected 6 elements in sequence"),
    (["vector_exists", "c", "k"], "invalid length 2, expected struct variant Command::VectorExists with 4 elements"),
    (["vector_batch_get", None, None, "c", ["a"], 1], "invalid length 5, expected 4 elements in sequence"),
    # Listings.
    ({"type": "vector_scan", "collection": "c", "as_of": 1},
     "unknown field `as_of`, expected one of `branch`, `space`, `collection`, `start`, `limit`"),
    ({"type": "vector_sample", "collection": "c", "limit": 1},
     "unknown field `limit`, expected one of `branch`, `space`, `collection`, `count`"),
    ({"type": "vector_sample", "collection": "c", "count": -1}, "invalid value: integer `-1`, expected u64"),
    ({"type": "vector_list_keys", "collection": "c", "prefix": [97]}, "invalid type: sequence, expected a string"),
    ({"type": "vector_count", "collection": None}, "invalid type: null, expected a string"),
    (["vector_scan", None, None], "invalid length 2, expected struct variant Command::VectorScan with 5 elements"),
    (["vector_scan", None, None, "docs", "k1", 5, 9], "invalid length 6, expected 5 elements in sequence"),
    (["vector_sample", None, None, None], "invalid type: null, expected a string"),
    # Queries and filters.
    ({"type": "vector_query", "collection": "c"}, "missing field `k`"),
    ({"type": "vector_query"}, "missing field `collection`"),
    ({"type": "vector_query", "collection": "c", "k": 1, "query": None}, "invalid type: null, expected a sequence"),
    ({"type": "vector_query", "collection": "c", "k": 5.0}, "invalid type: floating point `5.0`, expected u64"),
    ({"type": "vector_query", "collection": "c", "k": "5"}, "invalid type: string \"5\", expected u64"),
    ({"type": "vector_index_query", "collection": "c", "k": 1}, "missing field `query`"),
    ({"type": "vector_index_query", "collection": "c", "query": [1], "k": 1, "text": "x"},
     "unknown field `text`, expected one of `branch`, `space`, `collection`, `query`, `k`, `filter`, `as_of`, `as_of_time`"),
    ({"type": "vector_delete_by_filter", "collection": "c"}, "missing field `filter`"),
    ({"type": "vector_delete_by_filter", "collection": "c", "filter": None},
     "invalid type: null, expected struct VectorMetadataFilter"),
    ({"type": "vector_delete_by_filter", "collection": "c", "filter": {"conditions": None}},
     "invalid type: null, expected a sequence"),
    ({"type": "vector_delete_by_filter", "collection": "c", "filter": [[], 1]},
     "invalid length 2, expected 1 element in sequence"),
    ({"type": "vector_delete_by_filter", "collection": "c", "filter": {"conditions": [{"field": "a", "op": "eq"}]}},
     "missing field `value`"),
    ({"type": "vector_delete_by_filter", "collection": "c", "filter": {"conditions": [{}]}}, "missing field `field`"),
    ({"type": "vector_delete_by_filter", "collection": "c",
      "filter": {"conditions": [{"field": "a", "op": "EQ", "value": ["null", None]}]}},
     "unknown variant `EQ`, expected `eq`"),
    ({"type": "vector_delete_by_filter", "collection": "c",
      "filter": {"conditions": [{"field": "a", "op": "eq", "value": 5}]}},
     "invalid type: integer `5`, expected adjacently tagged enum VectorScalar"),
    ({"type": "vector_delete_by_filter", "collection": "c",
      "filter": {"conditions": [{"field": "a", "op": "eq", "value": {"type": "number"}}]}},
     "missing field `value`"),
    (["vector_delete_by_filter", None, None, "docs"],
     "invalid length 3, expected struct variant Command::VectorDeleteByFilter with 4 elements"),
    (["vector_delete_by_filter"], "invalid length 2, expected struct variant Command::VectorDeleteByFilter with 4 elements"),
    (["vector_delete_by_filter", None, None, "docs", [[]], 1], "invalid length 5, expected 4 elements in sequence"),
    (["vector_query", None, None, "docs"], "invalid length 5, expected struct variant Command::VectorQuery with 9 elements"),
    (["vector_query", None, None, "docs", None, "hello", 3], "invalid type: null, expected a sequence"),
    (["vector_query", None, None, "c", [], None, 1, None, None, None, 1], "invalid length 10, expected 9 elements in sequence"),
    (["vector_index_query", None, None, "docs"],
     "invalid length 3, expected struct variant Command::VectorIndexQuery with 8 elements"),
]


@pytest.mark.parametrize("command,message", REFUSED)
def test_vector_reader_refusals(db, command, message):
    text = command if isinstance(command, str) else json.dumps(command)
    with pytest.raises(ValueError) as excinfo:
        db.execute(text)
    assert str(excinfo.value) == "invalid command: " + message


def test_array_forms_read_like_object_forms(db):
    """Commands in array form reach the handler with the same values as in object form."""
    assert envelope(db, ["vector_create_collection", None, None, "docs", 2, {"dot_product": None}])["data"]["items"] == [
        {"name": "docs", "dimension": 2, "metric": "dot_product", "count": 0}
    ]
    envelope(db, ["vector_upsert", None, None, "docs", "a", [1, 2], None, {"b": 1, "a": 2}])
    envelope(db, {"type": "vector_batch_upsert", "collection": "docs",
                  "entries": [["b", [3, 4]], {"key": "c", "vector": [5, 6], "text": "skipped"}]})
    got = envelope(db, ["vector_get", None, None, "docs", "a"])["data"]["value"]
    assert got["data"] == {"embedding": [1.0, 2.0], "metadata": {"a": 2, "b": 1}}
    assert envelope(db, ["vector_count", None, None, "docs"])["data"] == 3
    assert envelope(db, ["vector_list_keys", "default", None, "docs", None, None, 2])["data"] == {
        "items": ["a", "b"], "has_more": True, "cursor": "b"}
    # An empty query and a text reach the handler (which has no model to embed with).
    code, _ = failure(db, ["vector_query", None, None, "docs", [], "hello", 3])
    assert code == "failed_precondition.engine.embedding_model_missing"
    # Scalars: the tag may be an index in the array form, the value may come first.
    hits = envelope(db, {"type": "vector_query", "collection": "docs", "query": [1, 0], "k": 5, "filter": [[
        ["a", {"eq": {}}, [2, 2]], {"value": {"value": 1, "note": "skipped", "type": "number"}, "op": "eq", "field": "b", "x": 0}]]})
    assert [m["key"] for m in hits["data"]] == ["a"]
