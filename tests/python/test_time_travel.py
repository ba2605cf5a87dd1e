"""Reads back in time: at every earlier commit timestamp and at wall-clock instants between commits."""

import base64
import time

import pytest

from _velmordb import VelmorNativeError
from conftest import b64, envelope, native_status, run


def pause():
    # Commits a few milliseconds apart leave wall-clock instants between them.
    time.sleep(0.003)


def kv_value(db, **selector):
    data = envelope(db, {"type": "kv_get", "key": b64("k"), **selector})["data"]
    return base64.b64decode(data["value"]["value"]).decode() if data["found"] else None


def test_kv_value_overwritten_and_deleted(db):
    commits = []
    for value in ["one", "two"]:
        commits.append(envelope(db, {"type": "kv_put", "key": b64("k"), "value": b64(value)})["data"]["commit"])
        pause()
    commits.append(envelope(db, {"type": "kv_delete", "key": b64("k")})["data"]["commit"])
    pause()
    envelope(db, {"type": "kv_put", "key": b64("other"), "value": b64("x")})
    later = envelope(db, {"type": "kv_put", "key": b64("other"), "value": b64("y")})["data"]["commit"]
    expected = ["one", "two", None]

    assert kv_value(db) is None
    for commit, after, value in zip(commits, commits[1:] + [later], expected):
        between = (commit["committed_at"] + after["committed_at"]) // 2
        assert commit["committed_at"] < between < after["committed_at"]
        assert kv_value(db, as_of=commit["timestamp"]) == value
        # The instant of the commit itself, and one between it and the next.
        assert kv_value(db, as_of_time=commit["committed_at"]) == value
        assert kv_value(db, as_of_time=between) == value
        assert envelope(db, {"type": "kv_count", "prefix": b64("k"), "as_of": commit["timestamp"]})["data"] == (0 if value is None else 1)
        keys = envelope(db, {"type": "kv_list", "prefix": b64("k"), "as_of_time": between})["data"]["items"]
        assert keys == ([] if value is None else [b64("k")])
        page = envelope(db, {"type": "kv_list", "prefix": b64("k"), "limit": 5, "as_of": commit["timestamp"]})["data"]
        assert page["items"] == keys

    history = envelope(db, {"type": "kv_history", "key": b64("k")})["data"]["items"]
    assert [e["version"] for e in history] == [c["version"] for c in reversed(commits)]
    assert [e["tombstone"] for e in history] == [True, False, False]
    assert [e["committed_at"] for e in history] == [c["committed_at"] for c in reversed(commits)]


def test_json_document_back_in_time(db):
    commits = []
    for value in [{"v": 1}, {"v": 2}]:
        commits.append(envelope(db, {"type": "json_set", "key": "d", "path": "$", "value": value})["data"]["commit"])
        pause()
    commits.append(envelope(db, {"type": "json_delete", "key": "d", "path": "$"})["data"]["commit"])
    pause()
    later = envelope(db, {"type": "json_set", "key": "other", "path": "$", "value": 0})["data"]["commit"]
    expected = [1, 2, None]
    for commit, after, value in zip(commits, commits[1:] + [later], expected):
        between = (commit["committed_at"] + after["committed_at"]) // 2
        for selector in [{"as_of": commit["timestamp"]}, {"as_of_time": commit["committed_at"]}, {"as_of_time": between}]:
            got = envelope(db, {"type": "json_get", "key": "d", "path": "v", **selector})["data"]
            assert (got["value"]["value"] if got["found"] else None) == value
            assert envelope(db, {"type": "json_count", "prefix": "d", **selector})["data"] == (0 if value is None else 1)
            ids = envelope(db, {"type": "json_list", "prefix": "d", **selector})["data"]["items"]
            assert ids == ([] if value is None else ["d"])
            batch = envelope(db, {"type": "json_batch_get", "entries": [{"key": "d", "path": "v"}], **selector})
            item = batch["data"]["items"][0]
            assert item["status"] == ("miss" if value is None else "ok")


def test_events_back_in_time(db):
    commits = []
    for event_type in ["a", "b", "a"]:
        commits.append(envelope(db, {"type": "event_append", "event_type": event_type, "payload": {}})["data"]["commit"])
        pause()
    later = envelope(db, {"type": "kv_put", "key": b64("x"), "value": b64("x")})["data"]["commit"]
    for n, (commit, after) in enumerate(zip(commits, commits[1:] + [later]), start=1):
        between = (commit["committed_at"] + after["committed_at"]) // 2
        for selector in [{"as_of": commit["timestamp"]}, {"as_of_time": commit["committed_at"]}, {"as_of_time": between}]:
            assert envelope(db, {"type": "event_count", **selector})["data"] == {"count": n}
            assert envelope(db, {"type": "event_get", "sequence": n - 1, **selector})["data"]["found"] is True
            assert envelope(db, {"type": "event_get", "sequence": n, **selector})["data"]["found"] is False
            listed = envelope(db, {"type": "event_list", **selector})["data"]["items"]
            assert [e["event"]["sequence"] for e in listed] == list(range(n))
            types = envelope(db, {"type": "event_list_types", **selector})["data"]["items"]
            assert types == (["a"] if n == 1 else ["a", "b"])


def test_selector_refusals(db):
    envelope(db, {"type": "kv_put", "key": b64("k"), "value": b64("v")})
    for command in [{"type": "kv_get", "key": b64("k")}, {"type": "event_count"}, {"type": "json_count"},
                    {"type": "event_list_types"}, {"type": "kv_list"}]:
        with pytest.raises(VelmorNativeError) as excinfo:
            run(db, {**command, "as_of": 1, "as_of_time": 1})
        assert native_status(excinfo)["code"] == "invalid_argument.executor.as_of_conflict"


def test_an_idle_branch_reads_at_every_past_instant_after_others_moved_on(db):
    run(db, {"type": "branch_create", "branch": "idle"})
    commits = [
        envelope(db, {"type": "kv_put", "key": b64("k"), "value": b64(v), "branch": "idle"})["data"]["commit"]
        for v in ["one", "two"]
    ]
    pause()
    # Only the default branch moves on from here.
    later = [envelope(db, {"type": "kv_put", "key": b64("x"), "value": b64(str(i))})["data"]["commit"] for i in range(3)]
    for commit, value in zip(commits, ["one", "two"]):
        assert kv_value(db, branch="idle", as_of=commit["timestamp"]) == value
    # Past the idle branch's newest commit, up to the newest issued timestamp.
    for commit in later:
        assert kv_value(db, branch="idle", as_of=commit["timestamp"]) == "two"
        assert kv_value(db, branch="idle", as_of_time=commit["committed_at"]) == "two"

    # A diff at an instant between the two branches' last commits.
    run(db, {"type": "kv_put", "key": b64("k"), "value": b64("three")})
    diff = envelope(db, {"type": "branch_diff", "branch_a": "idle", "branch_b": "default",
                         "at_timestamp": later[1]["timestamp"]})["data"]
    [kv] = diff["spaces"]
    assert [e["identity"] for e in kv["added"]] == [b64("x")]
    assert [e["identity"] for e in kv["removed"]] == [b64("k")]

    # The current instant reads the newest state; the future is refused.
    now = time.time_ns() // 1000
    assert kv_value(db, as_of_time=now) == "three"
    assert kv_value(db, branch="idle", as_of_time=now) == "two"
    newest = envelope(db, {"type": "kv_put", "key": b64("y"), "value": b64("y")})["data"]["commit"]
    with pytest.raises(VelmorNativeError) as excinfo:
        kv_value(db, branch="idle", as_of=newest["timestamp"] + 1)
    beyond = native_status(excinfo)
    assert beyond["code"] == "history_unavailable.engine.persistence_history"
    assert beyond["details"] == [{"key": "reason", "value": "timestamp is after latest retained timeline history"}]
    with pytest.raises(VelmorNativeError) as excinfo:
        kv_value(db, as_of_time=time.time_ns() // 1000 + 60_000_000)
    future = native_status(excinfo)
    assert future["code"] == "history_unavailable.engine.persistence_history"
    assert future["details"] == [{"key": "reason", "value": "wall-clock instant is after the latest dated commit"}]
    # A later commit can make the instant answerable, so the refusal is retryable after a change of state.
    assert (future["retryable"], future["retry_policy"]) == (True, "after_state_change")
    assert future["suggested_fix"] == "Request history inside the retained window."
