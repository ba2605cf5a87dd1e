"""The kv commands on a cache database: exact envelopes, misses, errors and batches."""

import base64
import json
import re

import pytest

from conftest import b64, check_commit, envelope, failure, run

import _velmordb

def put(db, key, value, **extra):
    return envelope(db, {"type": "kv_put", "key": b64(key), "value": b64(value), **extra})["data"]


KEY_ERROR = ("invalid_argument.engine.kv_key", "KV key must not be empty")
CONFLICT = (
    "invalid_argument.executor.as_of_conflict",
    "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both",
)


def test_put_get_update_delete(db):
    created = put(db, "a", "1")
    assert list(created) == ["key", "effect", "commit"]
    assert created["key"] == b64("a")
    assert created["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    check_commit(created["commit"], 1, 0)

    updated = put(db, "a", "2")
    assert updated["effect"] == {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}
    assert updated["commit"]["version"] > created["commit"]["version"]

    got = run(db, {"type": "kv_get", "key": b64("a")})
    v, t = updated["commit"]["version"], updated["commit"]["timestamp"]
    assert got == (
        '{"type":"kv_versioned_value","data":{"found":true,"value":{"value":"%s","version":%d,"timestamp":%d}}}'
        % (b64("2"), v, t)
    )
    # Keys may be given as arrays of byte numbers too.
    assert envelope(db, {"type": "kv_get", "key": [97]})["data"]["found"] is True
    assert run(db, {"type": "kv_exists", "key": b64("a")}) == '{"type":"bool","data":true}'

    deleted = envelope(db, {"type": "kv_delete", "key": b64("a")})
    assert deleted["type"] == "delete_result"
    assert deleted["data"]["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    check_commit(deleted["data"]["commit"], 0, 1)

    # Deleted reads as absent, and a second delete commits nothing.
    assert run(db, {"type": "kv_get", "key": b64("a")}) == '{"type":"kv_versioned_value","data":{"found":false,"value":null}}'
    assert run(db, {"type": "kv_exists", "key": b64("a")}) == '{"type":"bool","data":false}'
    assert run(db, {"type": "kv_delete", "key": b64("a")}) == (
        '{"type":"delete_result","data":{"key":"%s","effect":{"applied":false,"kind":"not_found",'
        '"matched":false,"affected_count":0}}}' % b64("a")
    )


def test_empty_value_is_written_as_empty_text(db):
    put(db, "k", "")
    assert envelope(db, {"type": "kv_get", "key": b64("k")})["data"]["value"]["value"] == ""


def test_spaces_keep_their_own_keys(db):
    put(db, "a", "1", space="s1")
    assert envelope(db, {"type": "kv_get", "key": b64("a")})["data"]["found"] is False
    assert envelope(db, {"type": "kv_get", "key": b64("a"), "space": "s1"})["data"]["found"] is True
    assert run(db, {"type": "kv_count", "space": "s1"}) == '{"type":"uint","data":1}'


@pytest.mark.parametrize(
    "command",
    [
        {"type": "kv_put", "key": "", "value": "", "branch": "missing"},
        {"type": "kv_get", "key": "", "as_of": 1, "as_of_time": 1, "branch": "missing"},
        {"type": "kv_delete", "key": ""},
        {"type": "kv_exists", "key": ""},
        {"type": "kv_history", "key": ""},
        {"type": "kv_list", "prefix": ""},
        {"type": "kv_list", "cursor": ""},
        {"type": "kv_scan", "start": ""},
        {"type": "kv_count", "prefix": ""},
        {"type": "kv_sample", "prefix": ""},
    ],
)
def test_empty_byte_arguments_are_refused_first(db, command):
    assert failure(db, command) == KEY_ERROR


def test_order_of_checks(db):
    # The selector is checked before the branch; the branch after the key.
    assert failure(db, {"type": "kv_get", "key": b64("a"), "as_of": 1, "as_of_time": 1, "branch": "missing"}) == CONFLICT
    for tag in ["kv_count", "kv_list"]:
        assert failure(db, {"type": tag, "as_of": 1, "as_of_time": 1, "branch": "missing"}) == CONFLICT
    code, _ = failure(db, {"type": "kv_get", "key": b64("a"), "branch": "missing"})
    assert code == "not_found.engine.branch"
    code, _ = failure(db, {"type": "kv_put", "key": b64("a"), "value": "", "branch": "missing"})
    assert code == "not_found.engine.branch"
    # as_of_time on a missing branch fails with the branch error of its resolution.
    code, _ = failure(db, {"type": "kv_count", "as_of_time": 1, "branch": "missing"})
    assert code == "not_found.engine.branch"


def test_list_pages_and_full_listing(db):
    for key in ["a", "b", "c", "x1"]:
        put(db, key, "v")
    keys = lambda data: [base64.b64decode(k).decode() for k in data["items"]]

    full = envelope(db, {"type": "kv_list"})
    assert full["type"] == "keys_page"
    assert keys(full["data"]) == ["a", "b", "c", "x1"]
    assert (full["data"]["has_more"], full["data"]["cursor"]) == (False, None)

    assert keys(envelope(db, {"type": "kv_list", "prefix": b64("x")})["data"]) == ["x1"]

    first = envelope(db, {"type": "kv_list", "limit": 2})["data"]
    assert keys(first) == ["a", "b"] and first["has_more"] is True and first["cursor"] == b64("b")
    second = envelope(db, {"type": "kv_list", "limit": 2, "cursor": first["cursor"]})["data"]
    assert keys(second) == ["c", "x1"]
    # Exactly at the end: whether more follow is known from the engine's page.
    third = envelope(db, {"type": "kv_list", "limit": 2, "cursor": second["cursor"] or b64("x1")})["data"]
    assert third == {"items": [], "has_more": False, "cursor": None}

    only_cursor = envelope(db, {"type": "kv_list", "cursor": b64("a")})["data"]
    assert keys(only_cursor) == ["b", "c", "x1"] and only_cursor["has_more"] is False

    assert envelope(db, {"type": "kv_list", "limit": 0})["data"] == {"items": [], "has_more": False, "cursor": None}
    # The largest limit must not be taken as a size to allocate.
    assert keys(envelope(db, {"type": "kv_list", "limit": 18446744073709551615})["data"]) == ["a", "b", "c", "x1"]


def test_scan_pages_with_an_inclusive_cursor(db):
    for key in ["a", "b", "c"]:
        put(db, key, key.upper())
    page = envelope(db, {"type": "kv_scan", "limit": 2})
    assert page["type"] == "kv_scan_result"
    items = page["data"]["items"]
    assert [base64.b64decode(i["key"]).decode() for i in items] == ["a", "b"]
    assert list(items[0]) == ["key", "value", "version", "timestamp"]
    assert items[0]["value"] == b64("A")
    assert page["data"]["has_more"] is True and page["data"]["cursor"] == b64("c")

    rest = envelope(db, {"type": "kv_scan", "start": b64("c"), "limit": 2})["data"]
    assert [i["key"] for i in rest["items"]] == [b64("c")] and rest["has_more"] is False and rest["cursor"] is None

    zero = envelope(db, {"type": "kv_scan", "limit": 0})["data"]
    assert zero == {"items": [], "has_more": True, "cursor": b64("a")}
    assert len(envelope(db, {"type": "kv_scan"})["data"]["items"]) == 3
    assert len(envelope(db, {"type": "kv_scan", "limit": 18446744073709551615})["data"]["items"]) == 3
    empty = envelope(db, {"type": "kv_scan", "space": "nothing_here", "limit": 0})["data"]
    assert empty == {"items": [], "has_more": False, "cursor": None}


def test_count_and_sample(db):
    for i in range(25):
        put(db, "p%02d" % i, str(i))
    put(db, "q", "x")
    assert run(db, {"type": "kv_count"}) == '{"type":"uint","data":26}'
    assert run(db, {"type": "kv_count", "prefix": b64("p")}) == '{"type":"uint","data":25}'

    sample = envelope(db, {"type": "kv_sample", "prefix": b64("p")})
    assert sample["type"] == "sample_result"
    data = sample["data"]
    assert list(data) == ["total_count", "items", "has_more", "cursor"]
    assert data["total_count"] == 25 and len(data["items"]) == 10
    assert data["has_more"] is False and data["cursor"] is None
    assert data["items"][0]["key"] == b64("p00")

    assert envelope(db, {"type": "kv_sample", "count": 0})["data"] == {
        "total_count": 26, "items": [], "has_more": False, "cursor": None}
    assert len(envelope(db, {"type": "kv_sample", "count": 100})["data"]["items"]) == 26


def test_history_newest_first_with_tombstones(db):
    assert run(db, {"type": "kv_history", "key": b64("h")}) == '{"type":"version_history","data":null}'
    c1 = put(db, "h", "1")["commit"]
    c2 = put(db, "h", "2")["commit"]
    c3 = envelope(db, {"type": "kv_delete", "key": b64("h")})["data"]["commit"]
    history = envelope(db, {"type": "kv_history", "key": b64("h")})
    assert history["type"] == "version_history"
    assert history["data"]["items"] == [
        {"value": None, "tombstone": True, "version": c3["version"], "timestamp": c3["timestamp"], "committed_at": c3["committed_at"]},
        {"value": b64("2"), "tombstone": False, "version": c2["version"], "timestamp": c2["timestamp"], "committed_at": c2["committed_at"]},
        {"value": b64("1"), "tombstone": False, "version": c1["version"], "timestamp": c1["timestamp"], "committed_at": c1["committed_at"]},
    ]


def items_of(db, command):
    data = envelope(db, command)["data"]
    assert data["mode"] == "itemwise"
    return data


def test_batch_put_mixed_entries(db):
    put(db, "old", "0")
    data = items_of(db, {"type": "kv_batch_put", "entries": [
        {"key": b64("new"), "value": b64("1")},
        {"key": "", "value": b64("2")},
        {"key": b64("old"), "value": b64("3")},
    ]})
    assert data["status"] == "partial" and data["applied"] is True
    ok0, bad, ok2 = data["items"]
    assert [i["index"] for i in data["items"]] == [0, 1, 2]
    assert ok0["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    assert ok2["effect"] == {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}
    assert ok0["commit"] == ok2["commit"] == data["commit"]
    check_commit(data["commit"], 2, 0)
    assert ok0["result"] == {"key": b64("new")}
    assert bad["status"] == "error" and bad["applied"] is False
    assert (bad["effect"], bad["commit"], bad["result"]) == (None, None, {"key": ""})
    assert (bad["error"]["code"], bad["error"]["message"]) == KEY_ERROR
    assert envelope(db, {"type": "kv_get", "key": b64("old")})["data"]["value"]["value"] == b64("3")


def test_batch_edge_cases(db):
    empty = run(db, {"type": "kv_batch_put", "entries": []})
    assert empty == '{"type":"batch_results","data":{"mode":"itemwise","status":"ok","applied":false,"commit":null,"items":[]}}'
    for command in [{"type": "kv_batch_put", "entries": []}, {"type": "kv_batch_get", "keys": []},
                    {"type": "kv_batch_delete", "keys": []}, {"type": "kv_batch_exists", "keys": []}]:
        assert failure(db, {**command, "branch": "missing"})[0] == "not_found.engine.branch"

    all_bad = items_of(db, {"type": "kv_batch_put", "entries": [{"key": "", "value": ""}, {"key": "", "value": ""}]})
    assert (all_bad["status"], all_bad["applied"], all_bad["commit"]) == ("error", False, None)
    assert [i["index"] for i in all_bad["items"]] == [0, 1]
    assert envelope(db, {"type": "kv_count"})["data"] == 0

    duplicate = ("invalid_argument.executor.kv_batch_duplicate_key", "KV batch contains duplicate keys")
    entries = [{"key": b64(k), "value": b64("v")} for k in ["a", "b", "a"]]
    assert failure(db, {"type": "kv_batch_put", "entries": entries}) == duplicate
    assert failure(db, {"type": "kv_batch_delete", "keys": [b64("a"), b64("b"), b64("a")]}) == duplicate
    assert envelope(db, {"type": "kv_count"})["data"] == 0


def test_batch_delete_get_and_exists(db):
    put(db, "a", "1")
    data = items_of(db, {"type": "kv_batch_delete", "keys": [b64("a"), b64("z")]})
    assert data["status"] == "partial" and data["applied"] is True
    present, absent = data["items"]
    assert present["effect"]["kind"] == "deleted" and present["commit"] == data["commit"]
    check_commit(data["commit"], 0, 1)
    assert absent == {"index": 1, "status": "ok", "applied": False,
                      "effect": {"applied": False, "kind": "not_found", "matched": False, "affected_count": 0},
                      "commit": None, "result": {"key": b64("z")}, "error": None}
    none_there = items_of(db, {"type": "kv_batch_delete", "keys": [b64("a"), b64("z")]})
    assert (none_there["status"], none_there["applied"], none_there["commit"]) == ("ok", False, None)

    w = put(db, "g", "G")["commit"]
    got = items_of(db, {"type": "kv_batch_get", "keys": [b64("g"), b64("nope"), b64("g"), ""]})
    assert envelope(db, {"type": "kv_batch_get", "keys": []})["type"] == "batch_get_results"
    assert got["status"] == "partial" and got["commit"] is None
    hit, miss, again, bad = got["items"]
    assert hit == {"index": 0, "status": "ok", "applied": False, "effect": None, "commit": None,
                   "result": {"key": b64("g"), "found": True, "value": b64("G"), "version": w["version"],
                              "timestamp": w["timestamp"]}, "error": None}
    assert miss == {"index": 1, "status": "miss", "applied": False, "effect": None, "commit": None,
                    "result": {"key": b64("nope"), "found": False, "value": None, "version": None, "timestamp": None},
                    "error": None}
    assert again["result"] == hit["result"] and again["index"] == 2
    assert bad["status"] == "error" and bad["result"]["found"] is False

    misses = items_of(db, {"type": "kv_batch_get", "keys": [b64("x"), b64("y")]})
    assert misses["status"] == "partial" and {i["status"] for i in misses["items"]} == {"miss"}

    exists = envelope(db, {"type": "kv_batch_exists", "keys": [b64("g"), b64("x"), ""]})
    assert exists["type"] == "batch_exists_results"
    ex = exists["data"]
    assert ex["status"] == "partial" and ex["applied"] is False
    assert [i["result"] for i in ex["items"]] == [
        {"key": b64("g"), "exists": True}, {"key": b64("x"), "exists": False}, {"key": "", "exists": False}]
    assert all(i["effect"] is None and i["commit"] is None for i in ex["items"])
    only_missing = items_of(db, {"type": "kv_batch_exists", "keys": [b64("x")]})
    assert only_missing["status"] == "ok"



def compact(command):
    return json.dumps(command, separators=(",", ":"))


def spaced(command):
    """The command with spaces and its members in reverse order: read the ordinary way, not the short one."""
    return json.dumps(dict(reversed(list(command.items()))))


@pytest.mark.parametrize("durability", ["cache", "standard", "always"])
def test_point_answers_are_exact_on_every_durability(tmp_path, durability):
    """The whole answer text of put, get and delete, with the commit's figures read back from the answer, alike
    for compact texts and for texts the ordinary reader reads."""
    db = (_velmordb.Handle.open_cache() if durability == "cache"
          else _velmordb.Handle.open_durable(str(tmp_path / "db"), durability=durability))
    name = "not_durable" if durability == "cache" else durability
    key, value = b64(b"k" * 16), b64(b"v" * 100)
    put = {"type": "kv_put", "key": key, "value": value}
    get = {"type": "kv_get", "key": key}
    delete = {"type": "kv_delete", "key": key}

    def commit_of(answer, puts, deletes):
        found = re.search(r'"commit":\{"version":(\d+),"timestamp":(\d+),"committed_at":(null|\d+),', answer)
        assert found, answer
        return found[1], found[2], ('{"version":%s,"timestamp":%s,"committed_at":%s,"durability":"%s",'
                                    '"put_count":%d,"delete_count":%d}' % (*found.groups(), name, puts, deletes))

    def effect(applied, kind, matched, count):
        return '{"applied":%s,"kind":"%s","matched":%s,"affected_count":%d}' % (
            str(applied).lower(), kind, str(matched).lower(), count)

    try:
        for text, kind in ((compact(put), "created"), (spaced(put), "updated")):
            answer = db.execute(text)
            version, timestamp, commit = commit_of(answer, 1, 0)
            assert answer == '{"type":"write_result","data":{"key":"%s","effect":%s,"commit":%s}}' % (
                key, effect(True, kind, kind == "updated", 1), commit)
        for text in (compact(get), spaced(get)):
            assert db.execute(text) == ('{"type":"kv_versioned_value","data":{"found":true,"value":'
                                        '{"value":"%s","version":%s,"timestamp":%s}}}' % (value, version, timestamp))
        answer = db.execute(compact(delete))
        assert answer == '{"type":"delete_result","data":{"key":"%s","effect":%s,"commit":%s}}' % (
            key, effect(True, "deleted", True, 1), commit_of(answer, 0, 1)[2])
        assert db.execute(spaced(delete)) == '{"type":"delete_result","data":{"key":"%s","effect":%s}}' % (
            key, effect(False, "not_found", False, 0))
        for text in (compact(get), spaced(get)):
            assert db.execute(text) == '{"type":"kv_versioned_value","data":{"found":false,"value":null}}'
        exists = {"type": "kv_exists", "key": key}
        for text in (compact(exists), spaced(exists)):
            assert db.execute(text) == '{"type":"bool","data":false}'
    finally:
        db.close()
    with pytest.raises(RuntimeError, match="^database handle is closed$"):
        db.execute(compact(get))


@pytest.mark.parametrize("command", [
    {"type": "kv_put", "key": "", "value": b64("v")},
    {"type": "kv_put", "key": b64("k"), "value": b64("v"), "branch": "missing"},
    {"type": "kv_get", "key": b64("k"), "branch": "missing"},
    {"type": "kv_delete", "key": "", "space": "s"},
    {"type": "kv_exists", "key": "", "branch": "missing"},
])
def test_point_refusals_are_the_ordinary_readers(db, command):
    """A refused single-key command answers the same error status whichever way its text is read (its reference
    id aside, which every error gets anew)."""
    def status(text):
        with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
            db.execute(text)
        fields = json.loads(excinfo.value.args[0])
        assert fields.pop("reference_id")
        return fields

    assert status(compact(command)) == status(spaced(command))


@pytest.mark.parametrize("durable", [False, True], ids=["cache", "durable"])
def test_single_key_commands_follow_the_session_branch_through_delete_and_recreate(tmp_path, durable):
    # Puts and reads that name no branch use the session's; between two of
    # them the branch is deleted, created again (a new generation with rows
    # of its own) and another branch comes and goes. Each command answers
    # for the branch as it is when the command runs.
    db = _velmordb.Handle.open_durable(str(tmp_path / "db")) if durable else _velmordb.Handle.open_cache()
    try:
        missing = ("not_found.engine.branch", "branch `s` does not exist")
        run(db, {"type": "branch_create", "branch": "s"})
        db.set_scope(branch="s")
        assert put(db, "a", "1")["effect"]["kind"] == "created"
        assert run(db, {"type": "kv_exists", "key": b64("a")}) == '{"type":"bool","data":true}'

        run(db, {"type": "branch_delete", "branch": "s"})
        for command in ({"type": "kv_put", "key": b64("a"), "value": b64("2")},
                        {"type": "kv_get", "key": b64("a")},
                        {"type": "kv_exists", "key": b64("a")},
                        {"type": "kv_delete", "key": b64("a")}):
            assert failure(db, command) == missing
        # A refused key still wins over the missing branch.
        assert failure(db, {"type": "kv_put", "key": "", "value": b64("2")}) == KEY_ERROR

        run(db, {"type": "branch_create", "branch": "s"})
        assert envelope(db, {"type": "kv_get", "key": b64("a")})["data"] == {"found": False, "value": None}
        assert put(db, "a", "3")["effect"]["kind"] == "created"
        run(db, {"type": "branch_create", "branch": "t"})
        assert put(db, "b", "4")["effect"]["kind"] == "created"
        run(db, {"type": "branch_delete", "branch": "t"})
        assert envelope(db, {"type": "kv_delete", "key": b64("b")})["data"]["effect"]["kind"] == "deleted"
        got = envelope(db, {"type": "kv_get", "key": b64("a")})["data"]
        assert got["value"]["value"] == b64("3")
        assert envelope(db, {"type": "kv_get", "branch": "s", "key": b64("a")})["data"]["value"]["value"] == b64("3")
        # Nothing of the session branch's writes reached the default branch.
        assert envelope(db, {"type": "kv_get", "branch": "default", "key": b64("a")})["data"]["found"] is False

        # Back on the default branch, which the puts above never touched.
        db.set_scope(branch="default")
        assert put(db, "a", "5")["effect"]["kind"] == "created"
        assert envelope(db, {"type": "kv_get", "branch": "s", "key": b64("a")})["data"]["value"]["value"] == b64("3")
    finally:
        db.close()
