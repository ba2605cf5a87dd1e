"""The event commands on a cache database: envelopes, errors, pages, batches and the hash chain."""

import pytest

from conftest import envelope, event_hash, failure_status, run


def append(db, event_type, payload, **extra):
    return envelope(db, {"type": "event_append", "event_type": event_type, "payload": payload, **extra})["data"]


def test_append_and_get(db):
    appended = append(db, "order.created", {"id": 7, "items": ["a", "b"]})
    assert list(appended) == ["sequence", "event_type", "effect", "commit"]
    assert appended["sequence"] == 0 and appended["event_type"] == "order.created"
    assert appended["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    assert appended["commit"]["durability"] == "not_durable"

    got = envelope(db, {"type": "event_get", "sequence": 0})
    assert got["type"] == "event_record"
    value = got["data"]["value"]
    assert got["data"]["found"] is True and list(value) == ["event", "version", "timestamp"]
    event = value["event"]
    assert list(event) == ["sequence", "event_type", "payload", "timestamp", "previous_hash", "hash"]
    assert event["payload"] == {"id": 7, "items": ["a", "b"]}
    assert event["previous_hash"] == "0" * 64
    assert len(event["hash"]) == 64 and event["hash"] == event["hash"].lower()
    assert value["version"] == appended["commit"]["version"]
    assert value["timestamp"] == appended["commit"]["timestamp"]

    assert run(db, {"type": "event_get", "sequence": 5}) == '{"type":"event_record","data":{"found":false,"value":null}}'
    assert run(db, {"type": "event_exists", "sequence": 0}) == '{"type":"bool","data":true}'
    assert run(db, {"type": "event_exists", "sequence": 1}) == '{"type":"bool","data":false}'


def test_empty_log(db):
    assert run(db, {"type": "event_count"}) == '{"type":"event_count","data":{"count":0}}'
    assert run(db, {"type": "event_verify_chain"}) == (
        '{"type":"event_chain_verification","data":{"valid":true,"length":0,"first_invalid":null,"error":null}}')
    assert run(db, {"type": "event_list_types"}) == (
        '{"type":"event_type_list","data":{"items":[],"has_more":false,"cursor":null}}')
    assert run(db, {"type": "event_list"}) == '{"type":"event_records","data":{"items":[],"has_more":false,"cursor":null}}'


@pytest.mark.parametrize(
    "command, code, message",
    [
        ({"type": "event_append", "event_type": "", "payload": {}, "branch": "missing"},
         "invalid_argument.engine.event_type", "event type must not be empty"),
        ({"type": "event_append", "event_type": "   ", "payload": {}},
         "invalid_argument.engine.event_type", "event type must not be empty"),
        ({"type": "event_append", "event_type": "a\u0000b", "payload": {}},
         "invalid_argument.engine.event_type", "event type contains an unsupported control byte"),
        ({"type": "event_append", "event_type": "t", "payload": [1], "branch": "missing"},
         "invalid_argument.engine.event_payload", "event payload must be a JSON object"),
        ({"type": "event_append", "event_type": "t", "payload": None},
         "invalid_argument.engine.event_payload", "event payload must be a JSON object"),
        ({"type": "event_list", "event_type": "", "branch": "missing"},
         "invalid_argument.engine.event_type", "event type must not be empty"),
        ({"type": "event_range", "start_seq": 0, "direction": "forward", "event_type": ""},
         "invalid_argument.engine.event_type", "event type must not be empty"),
        ({"type": "event_range_by_time", "start_ts": 0, "direction": "forward", "event_type": ""},
         "invalid_argument.engine.event_type", "event type must not be empty"),
        ({"type": "event_get", "sequence": 0, "as_of": 1, "as_of_time": 1, "branch": "missing"},
         "invalid_argument.executor.as_of_conflict",
         "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both"),
        ({"type": "event_batch_append", "entries": [], "branch": "missing"}, "not_found.engine.branch", None),
        ({"type": "event_count", "branch": "missing"}, "not_found.engine.branch", None),
    ],
)
def test_refusals(db, command, code, message):
    status = failure_status(db, command)
    assert status["code"] == code
    if message is not None:
        assert status["message"] == message


def test_type_too_long_reports_its_size(db):
    status = failure_status(db, {"type": "event_append", "event_type": "x" * 257, "payload": {}})
    assert status["code"] == "invalid_argument.engine.event_type"
    assert status["message"] == "event type exceeds the maximum length (257 bytes; the limit is 256)"
    details = {d["key"]: d["value"] for d in status["details"]} if isinstance(status["details"], list) else status["details"]
    assert str(details["actual_bytes"]) == "257" and str(details["limit_bytes"]) == "256"
    append(db, "x" * 256, {})


def test_list_pages_by_cursor(db):
    for i in range(5):
        append(db, "even" if i % 2 == 0 else "odd", {"i": i})
    seqs = lambda data: [item["event"]["sequence"] for item in data["items"]]

    first = envelope(db, {"type": "event_list", "limit": 2})
    assert first["type"] == "event_records"
    assert seqs(first["data"]) == [0, 1] and first["data"]["has_more"] is True and first["data"]["cursor"] == 1
    second = envelope(db, {"type": "event_list", "limit": 2, "cursor": 1})["data"]
    assert seqs(second) == [2, 3] and second["cursor"] == 3
    assert seqs(envelope(db, {"type": "event_list", "limit": 2, "after_sequence": 1})["data"]) == [2, 3]
    last = envelope(db, {"type": "event_list", "limit": 2, "cursor": 3})["data"]
    assert seqs(last) == [4] and last["has_more"] is False and last["cursor"] is None

    assert seqs(envelope(db, {"type": "event_list", "event_type": "odd"})["data"]) == [1, 3]
    assert envelope(db, {"type": "event_list_types"})["data"] == {"items": ["even", "odd"], "has_more": False, "cursor": None}
    assert envelope(db, {"type": "event_count"})["data"] == {"count": 5}


def test_ranges(db):
    for i in range(5):
        append(db, "t", {"i": i})
    seqs = lambda data: [item["event"]["sequence"] for item in data["items"]]
    forward = envelope(db, {"type": "event_range", "start_seq": 1, "end_seq": 4, "direction": "forward"})
    assert forward["type"] == "event_range_result"
    assert seqs(forward["data"]) == [1, 2, 3]
    reverse = envelope(db, {"type": "event_range", "start_seq": 0, "direction": "reverse", "limit": 2})["data"]
    # The cursor is the last sequence returned, as event_list's is.
    assert seqs(reverse) == [4, 3] and reverse["has_more"] is True and reverse["cursor"] == 3

    events = envelope(db, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]
    stamps = [e["event"]["timestamp"] for e in events]
    assert stamps == sorted(stamps) and len(set(stamps)) == 5
    by_time = envelope(db, {"type": "event_range_by_time", "start_ts": stamps[1], "end_ts": stamps[3],
                            "direction": "forward"})
    assert by_time["type"] == "event_range_result"
    assert seqs(by_time["data"]) == [1, 2]


def test_batch_append(db):
    data = envelope(db, {"type": "event_batch_append", "entries": [
        {"event_type": "a", "payload": {"n": 1}},
        {"event_type": "", "payload": {}},
        {"event_type": "b", "payload": {"n": 2}},
    ]})
    assert data["type"] == "event_batch_append_results"
    batch = data["data"]
    assert batch["mode"] == "itemwise" and batch["status"] == "partial" and batch["applied"] is True
    ok0, bad, ok2 = batch["items"]
    assert ok0["result"] == {"sequence": 0, "event_type": "a"}
    assert ok2["result"] == {"sequence": 1, "event_type": "b"}
    assert ok0["commit"] == ok2["commit"] == batch["commit"]
    assert ok0["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    assert bad["index"] == 1 and bad["status"] == "error" and bad["applied"] is False
    assert (bad["effect"], bad["commit"], bad["result"]) == (None, None, {"sequence": None, "event_type": None})
    assert bad["error"]["code"] == "invalid_argument.engine.event_type"
    assert bad["error"]["message"] == "event type must not be empty"

    assert run(db, {"type": "event_batch_append", "entries": []}) == (
        '{"type":"event_batch_append_results","data":{"mode":"itemwise","status":"ok","applied":false,'
        '"commit":null,"items":[]}}')
    all_bad = envelope(db, {"type": "event_batch_append", "entries": [{"event_type": "t", "payload": 1}]})["data"]
    assert (all_bad["status"], all_bad["applied"], all_bad["commit"]) == ("error", False, None)


def test_hash_chain_recomputed_independently(db):
    append(db, "first", {"z": 1, "a": "x", "nested": {"b": [1, 2], "a": None}})
    envelope(db, {"type": "event_batch_append", "entries": [
        {"event_type": "second", "payload": {"text": "h\u00e9llo \u2603"}},
        {"event_type": "third", "payload": {}},
    ]})
    append(db, "fourth", {"big": 12345678901234, "neg": -3, "t": True})
    events = [item["event"] for item in
              envelope(db, {"type": "event_range", "start_seq": 0, "direction": "forward"})["data"]["items"]]
    assert [e["sequence"] for e in events] == [0, 1, 2, 3]
    previous = "0" * 64
    for event in events:
        assert event["previous_hash"] == previous
        assert event_hash(event) == event["hash"]
        previous = event["hash"]
    verification = envelope(db, {"type": "event_verify_chain"})["data"]
    assert verification == {"valid": True, "length": 4, "first_invalid": None, "error": None}
