"""The JSON-document commands on a cache database: paths, versions, listings, indexes and batches."""


import pytest

from conftest import envelope, failure, open_durable, run

def jset(db, key, path, value, **extra):
    return envelope(db, {"type": "json_set", "key": key, "path": path, "value": value, **extra})["data"]


def jget(db, key, path="$", **extra):
    return envelope(db, {"type": "json_get", "key": key, "path": path, **extra})["data"]


ID_EMPTY = ("invalid_argument.engine.json_document_id", "JSON document id must not be empty")
CONFLICT = (
    "invalid_argument.executor.as_of_conflict",
    "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both",
)


def test_set_get_delete_by_path(db):
    created = jset(db, "d", "$", {"b": 1, "a": {"x": [1, 2]}})
    assert list(created) == ["key", "effect", "commit"]
    assert created["key"] == "d"
    assert created["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    updated = jset(db, "d", "a.y", "new")
    assert updated["effect"] == {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}

    whole = run(db, {"type": "json_get", "key": "d", "path": "$"})
    c = updated["commit"]
    assert whole == (
        '{"type":"json_versioned_value","data":{"found":true,"value":{"value":{"a":{"x":[1,2],"y":"new"},"b":1},'
        '"version":%d,"timestamp":%d,"document_version":2}}}' % (c["version"], c["timestamp"])
    )
    assert jget(db, "d", "a.x")["value"]["value"] == [1, 2]
    assert jget(db, "d", "$.a.y")["value"]["value"] == "new"
    assert jget(db, "d", "nope") == {"found": False, "value": None}
    assert jget(db, "missing") == {"found": False, "value": None}
    assert run(db, {"type": "json_exists", "key": "d"}) == '{"type":"bool","data":true}'

    removed = envelope(db, {"type": "json_delete", "key": "d", "path": "a.y"})
    assert removed["type"] == "json_delete_result"
    assert removed["data"]["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    assert "commit" in removed["data"]
    assert jget(db, "d", "a.y") == {"found": False, "value": None}

    envelope(db, {"type": "json_delete", "key": "d", "path": "$"})
    assert run(db, {"type": "json_exists", "key": "d"}) == '{"type":"bool","data":false}'
    assert run(db, {"type": "json_delete", "key": "d", "path": "$"}) == (
        '{"type":"json_delete_result","data":{"key":"d","effect":{"applied":false,"kind":"not_found",'
        '"matched":false,"affected_count":0}}}')


@pytest.mark.parametrize(
    "command, expected",
    [
        ({"type": "json_get", "key": "", "path": "[[[", "as_of": 1, "as_of_time": 2, "branch": "missing"}, ID_EMPTY),
        ({"type": "json_get", "key": "d", "path": "$", "as_of": 1, "as_of_time": 2, "branch": "missing"}, CONFLICT),
        ({"type": "json_set", "key": "", "path": "$", "value": 1}, ID_EMPTY),
        ({"type": "json_delete", "key": "", "path": "$"}, ID_EMPTY),
        ({"type": "json_history", "key": ""}, ID_EMPTY),
        ({"type": "json_exists", "key": ""}, ID_EMPTY),
        ({"type": "json_list", "cursor": ""}, ID_EMPTY),
        ({"type": "json_scan", "start": ""}, ID_EMPTY),
        ({"type": "json_list", "as_of": 1, "as_of_time": 1}, CONFLICT),
        ({"type": "json_count", "as_of": 1, "as_of_time": 1}, CONFLICT),
        ({"type": "json_create_index", "name": "_x", "field_path": "a", "index_type": "numeric"},
         ("invalid_argument.engine.json_index_name_reserved", "JSON index name is reserved for engine internals")),
    ],
)
def test_refusals_in_check_order(db, command, expected):
    assert failure(db, command) == expected


def test_other_argument_refusals(db):
    code, _ = failure(db, {"type": "json_set", "key": "a\nb", "path": "$", "value": 1})
    assert code == "invalid_argument.engine.json_document_id"
    code, _ = failure(db, {"type": "json_set", "key": "x" * 65536, "path": "$", "value": 1})
    assert code == "invalid_argument.engine.json_document_id"
    code, _ = failure(db, {"type": "json_set", "key": "d", "path": "a[", "value": 1, "branch": "missing"})
    assert code.startswith("invalid_argument.engine.")
    deep = 1
    for _ in range(101):
        deep = [deep]
    code, _ = failure(db, {"type": "json_set", "key": "d", "path": "$", "value": deep, "branch": "missing"})
    assert code.startswith("invalid_argument.engine.")
    assert envelope(db, {"type": "json_count"})["data"] == 0
    code, _ = failure(db, {"type": "json_create_index", "name": "x" * 257, "field_path": "a", "index_type": "tag"})
    assert code == "invalid_argument.engine.json_index_name"
    code, _ = failure(db, {"type": "json_get", "key": "d", "path": "$", "branch": "missing"})
    assert code == "not_found.engine.branch"


def test_history_is_a_bare_list_newest_first(db):
    assert run(db, {"type": "json_history", "key": "h"}) == '{"type":"json_version_history","data":null}'
    c1 = jset(db, "h", "$", {"v": 1})["commit"]
    c2 = jset(db, "h", "v", 2)["commit"]
    c3 = envelope(db, {"type": "json_delete", "key": "h", "path": "$"})["data"]["commit"]
    history = envelope(db, {"type": "json_history", "key": "h"})
    assert history["type"] == "json_version_history"
    entries = history["data"]
    assert [list(e) for e in entries][1] == ["value", "version", "timestamp", "document_version", "tombstone", "committed_at"]
    assert [(e["value"], e["tombstone"], e["version"]) for e in entries] == [
        (None, True, c3["version"]), ({"v": 2}, False, c2["version"]), ({"v": 1}, False, c1["version"])]
    assert [e["document_version"] for e in entries[1:]] == [2, 1]


def test_list_scan_count_sample(db):
    for key in ["a", "b", "c", "p1", "p2"]:
        jset(db, key, "$", {"k": key})
    first = envelope(db, {"type": "json_list", "limit": 2})
    assert first["type"] == "json_list_result"
    assert first["data"] == {"items": ["a", "b"], "has_more": True, "cursor": "b"}
    second = envelope(db, {"type": "json_list", "limit": 2, "cursor": "b"})["data"]
    assert second["items"] == ["c", "p1"]
    assert envelope(db, {"type": "json_list", "prefix": "p"})["data"] == {"items": ["p1", "p2"], "has_more": False, "cursor": None}
    assert envelope(db, {"type": "json_list", "prefix": ""})["data"]["items"] == ["a", "b", "c", "p1", "p2"]
    assert envelope(db, {"type": "json_list", "limit": 0})["data"] == {"items": [], "has_more": False, "cursor": None}

    scan = envelope(db, {"type": "json_scan", "limit": 2})
    assert scan["type"] == "json_scan_result"
    assert [e["key"] for e in scan["data"]["items"]] == ["a", "b"]
    assert scan["data"]["has_more"] is True and scan["data"]["cursor"] == "c"
    entry = scan["data"]["items"][0]
    assert list(entry) == ["key", "value", "version", "timestamp", "document_version"]
    assert entry["value"] == {"k": "a"} and entry["document_version"] == 1
    rest = envelope(db, {"type": "json_scan", "start": "p2", "limit": 2})["data"]
    assert [e["key"] for e in rest["items"]] == ["p2"] and rest["has_more"] is False and rest["cursor"] is None
    assert envelope(db, {"type": "json_scan", "limit": 0})["data"] == {"items": [], "has_more": True, "cursor": "a"}
    assert len(envelope(db, {"type": "json_scan", "start": "b"})["data"]["items"]) == 4

    assert run(db, {"type": "json_count"}) == '{"type":"uint","data":5}'
    assert run(db, {"type": "json_count", "prefix": "p"}) == '{"type":"uint","data":2}'
    assert run(db, {"type": "json_count", "prefix": ""}) == '{"type":"uint","data":5}'

    sample = envelope(db, {"type": "json_sample", "count": 2})
    assert sample["type"] == "json_sample_result"
    assert sample["data"]["total_count"] == 5 and len(sample["data"]["items"]) == 2
    assert (sample["data"]["has_more"], sample["data"]["cursor"]) == (False, None)
    assert len(envelope(db, {"type": "json_sample"})["data"]["items"]) == 5


def test_list_default_page_is_a_hundred(db):
    entries = [{"key": "doc%03d" % i, "path": "$", "value": i} for i in range(120)]
    envelope(db, {"type": "json_batch_set", "entries": entries})
    page = envelope(db, {"type": "json_list"})["data"]
    assert len(page["items"]) == 100 and page["has_more"] is True and page["cursor"] == "doc099"
    assert len(envelope(db, {"type": "json_sample"})["data"]["items"]) == 10


def test_indexes(db):
    assert run(db, {"type": "json_list_indexes"}) == '{"type":"json_index_list","data":{"items":[],"has_more":false,"cursor":null}}'
    jset(db, "d", "$", {"a": {"b": 5}})
    made = envelope(db, {"type": "json_create_index", "name": "by_b", "field_path": "$.a.b", "index_type": "numeric"})
    assert made["type"] == "json_index_definition"
    d = made["data"]
    assert list(d) == ["name", "space", "field_path", "index_type", "created_version", "created_timestamp"]
    assert (d["name"], d["space"], d["field_path"], d["index_type"]) == ("by_b", "default", "a.b", "numeric")
    envelope(db, {"type": "json_create_index", "name": "t" * 256, "field_path": "tag", "index_type": "tag"})
    code, _ = failure(db, {"type": "json_create_index", "name": "by_b", "field_path": "a", "index_type": "text"})
    assert code == "already_exists.engine.json_index"

    listed = envelope(db, {"type": "json_list_indexes"})["data"]
    assert [i["name"] for i in listed["items"]] == ["by_b", "t" * 256]
    # The listing reports the creating commit just as the create answered it.
    assert listed["items"][0] == d
    assert (listed["has_more"], listed["cursor"]) == (False, None)

    assert run(db, {"type": "json_drop_index", "name": "by_b"}) == '{"type":"bool","data":true}'
    assert run(db, {"type": "json_drop_index", "name": "by_b"}) == '{"type":"bool","data":false}'
    assert [i["name"] for i in envelope(db, {"type": "json_list_indexes"})["data"]["items"]] == ["t" * 256]


def test_batch_set_and_delete(db):
    data = envelope(db, {"type": "json_batch_set", "entries": [
        {"key": "d", "path": "a", "value": 1},
        {"key": "", "path": "a", "value": 1},
        {"key": "d", "path": "b", "value": 2},
    ]})
    assert data["type"] == "json_batch_results"
    batch = data["data"]
    assert batch["mode"] == "itemwise" and batch["status"] == "partial"
    first, bad, third = batch["items"]
    assert first["effect"]["kind"] == "created" and third["effect"]["kind"] == "updated"
    assert first["commit"] == third["commit"] == batch["commit"]
    assert first["result"] == {"document_version": 1} and third["result"] == {"document_version": 2}
    assert bad["status"] == "error" and bad["result"] == {"document_version": None}
    assert (bad["error"]["code"], bad["error"]["message"]) == ID_EMPTY
    assert jget(db, "d")["value"]["value"] == {"a": 1, "b": 2}

    duplicate = ("invalid_argument.executor.json_batch_duplicate_key", "JSON batch contains duplicate document targets")
    assert failure(db, {"type": "json_batch_set", "entries": [
        {"key": "x", "path": "a", "value": 1}, {"key": "y", "path": "a", "value": 1},
        {"key": "x", "path": "a", "value": 2}]}) == duplicate
    assert failure(db, {"type": "json_batch_delete", "entries": [{"key": "d", "path": "a"}, {"key": "d", "path": "a"}]}) == duplicate
    assert envelope(db, {"type": "json_exists", "key": "x"})["data"] is False
    # Different texts for one location are distinct targets.
    same_place = envelope(db, {"type": "json_batch_set", "entries": [
        {"key": "s", "path": "a.b", "value": 1}, {"key": "s", "path": "$.a.b", "value": 2}]})["data"]
    assert same_place["status"] == "ok" and jget(db, "s", "a.b")["value"]["value"] == 2
    both_bad = envelope(db, {"type": "json_batch_set", "entries": [
        {"key": "d", "path": "a[", "value": 1}, {"key": "d", "path": "a[", "value": 1}]})["data"]
    assert both_bad["status"] == "error" and both_bad["commit"] is None

    too_deep = 1
    for _ in range(101):
        too_deep = [too_deep]
    limited = envelope(db, {"type": "json_batch_set", "entries": [
        {"key": "m", "path": "a", "value": 1}, {"key": "m", "path": "b", "value": too_deep},
        {"key": "m", "path": "c", "value": 3}]})["data"]
    assert limited["status"] == "partial"
    assert [i["status"] for i in limited["items"]] == ["ok", "error", "ok"]
    assert limited["items"][1]["result"] == {"document_version": None}
    assert limited["items"][1]["error"]["code"].startswith("invalid_argument.engine.")
    assert limited["items"][0]["commit"] == limited["items"][2]["commit"]
    assert jget(db, "m")["value"]["value"] == {"a": 1, "c": 3}

    deleted = envelope(db, {"type": "json_batch_delete", "entries": [
        {"key": "d", "path": "a"}, {"key": "d", "path": "zzz"}, {"key": "nope", "path": "$"}]})["data"]
    removed, absent_path, absent_doc = deleted["items"]
    assert removed["effect"]["kind"] == "deleted" and removed["commit"] == deleted["commit"]
    for item in (absent_path, absent_doc):
        assert item["status"] == "ok" and item["applied"] is False and item["commit"] is None
        assert item["effect"] == {"applied": False, "kind": "not_found", "matched": False, "affected_count": 0}
        assert item["result"] == {"document_version": None}
    assert deleted["status"] == "partial"

    empty = run(db, {"type": "json_batch_set", "entries": []})
    assert empty == '{"type":"json_batch_results","data":{"mode":"itemwise","status":"ok","applied":false,"commit":null,"items":[]}}'
    code, _ = failure(db, {"type": "json_batch_set", "entries": [], "branch": "missing"})
    assert code == "not_found.engine.branch"


def test_batch_get_and_exists(db):
    c = jset(db, "d", "$", {"a": 1})["commit"]
    data = envelope(db, {"type": "json_batch_get", "entries": [
        {"key": "d", "path": "a"}, {"key": "nope", "path": "$"}, {"key": "d", "path": "a"}, {"key": "", "path": "$"}]})
    assert data["type"] == "json_batch_get_results"
    hit, miss, again, bad = data["data"]["items"]
    assert hit["result"] == {"found": True, "value": 1, "version": c["version"], "timestamp": c["timestamp"],
                             "document_version": 1}
    assert again["result"] == hit["result"]
    assert miss["status"] == "miss" and miss["result"] == {
        "found": False, "value": None, "version": None, "timestamp": None, "document_version": None}
    assert bad["status"] == "error" and bad["result"]["found"] is False
    assert data["data"]["status"] == "partial"
    assert failure(db, {"type": "json_batch_get", "entries": [], "as_of": 1, "as_of_time": 1, "branch": "missing"}) == CONFLICT

    exists = envelope(db, {"type": "json_batch_exists", "keys": ["", "d", "nope"]})
    assert exists["type"] == "json_batch_exists_results"
    bad, yes, no = exists["data"]["items"]
    assert bad["status"] == "error" and bad["result"] is None
    assert yes["result"] == {"exists": True} and no["result"] == {"exists": False}


def test_an_index_over_more_documents_than_one_commit_takes(db):
    for start in range(0, 10_000, 2_000):
        batch = envelope(db, {"type": "json_batch_set", "entries": [
            {"key": f"d{i}", "path": "$", "value": {"n": i}} for i in range(start, start + 2_000)]})["data"]
        assert batch["status"] == "ok"
    made = envelope(db, {"type": "json_create_index", "name": "by_n", "field_path": "n", "index_type": "numeric"})
    assert made["data"]["created_version"] > 0
    assert envelope(db, {"type": "json_list_indexes"})["data"]["items"] == [made["data"]]
    # Writes after the back-fill keep going through the index's entry upkeep.
    jset(db, "d0", "n", 10_000)
    jset(db, "new", "$", {"n": -1})
    assert run(db, {"type": "json_drop_index", "name": "by_n"}) == '{"type":"bool","data":true}'
    assert envelope(db, {"type": "json_list_indexes"})["data"]["items"] == []
    again = envelope(db, {"type": "json_create_index", "name": "by_n", "field_path": "n", "index_type": "numeric"})
    assert again["data"]["created_version"] > made["data"]["created_version"]
    assert envelope(db, {"type": "json_list_indexes"})["data"]["items"] == [again["data"]]


def test_listed_index_keeps_its_creating_commit_across_a_reopen(tmp_path):
    db = open_durable(tmp_path / "db")
    jset(db, "d", "$", {"n": 1})
    made = envelope(db, {"type": "json_create_index", "name": "by_n", "field_path": "n", "index_type": "numeric"})
    jset(db, "d", "n", 2)
    db.close()
    db = open_durable(tmp_path / "db")
    try:
        assert envelope(db, {"type": "json_list_indexes"})["data"]["items"] == [made["data"]]
    finally:
        db.close()
