"""Cloning from a local hub: progress, downloads with resume and retries, the
durable database a clone leaves at its destination, and the refusals that
leave nothing behind."""

import json
import os
import subprocess
import sys

import pytest

import _velmordb
from _velmordb import VelmorNativeError
from conftest import b64, event_hash, failure, native_status
from hub_server import BundleBuilder, Reply, content_hash, problem

STAGED = "reconstitution failed: staged database failed to materialize: "
T0 = 1_700_000_000_000_000  # the source commit timestamps of the bundles' rows


def kv_chunk(key, value, timestamp=T0):
    return BundleBuilder.kv_frames([BundleBuilder.kv_record(key, value, timestamp)])


def bundle(hub, chunks=((b"first", b"first chunk" * 30), (b"second", b"second")), **kw):
    b = BundleBuilder(hub, **kw)
    hashes = [b.chunk(kv_chunk(key, value, T0 + i)) for i, (key, value) in enumerate(chunks)]
    b.control_document(b.default_control(hashes, record_count=len(chunks)))
    return b


def cloned(hub, dest, **kw):
    """A clone that must succeed: its result record and its progress events."""
    events = []
    kw.setdefault("hub_url", hub.url)
    result = _velmordb.hub_clone("weather", str(dest), progress=lambda e: events.append(json.loads(e)), **kw)
    return json.loads(result), events


def clone(hub, dest, **kw):
    events = []
    kw.setdefault("hub_url", hub.url)
    with pytest.raises(VelmorNativeError) as excinfo:
        _velmordb.hub_clone("weather", str(dest), progress=lambda e: events.append(json.loads(e)), **kw)
    status = native_status(excinfo)
    return status["code"], status["message"], events


def leftovers(parent):
    return sorted(p for p in os.listdir(parent) if p.startswith(".velmor-import-"))


def object_paths(hub):
    return [p for p in hub.paths() if p.startswith("/v1/objects/")]


def test_progress_events_and_result(hub, tmp_path):
    b = bundle(hub)
    mh = b.publish()
    hub.json("/v1/datasets/weather", {})  # never asked: the branch is given
    dest = tmp_path / "out" / "db"
    result, events = cloned(hub, dest, branch="main")
    manifest = b.manifest()
    assert result == {"type": "hub_clone_result", "data": {
        "dataset": "weather", "branch": "main", "dest": str(dest), "manifest_hash": mh,
        "object_count": len(manifest["objects"]), "total_bytes": manifest["total_size_bytes"]}}
    n = len(manifest["objects"])
    assert events[0] == {"type": "hub_clone_progress",
                         "data": {"stage": "resolved", "dataset": "weather", "branch": "main", "manifest_hash": mh}}
    assert events[1]["data"] == {"stage": "manifest_fetched", "dataset": "weather", "object_count": n,
                                 "total_bytes": manifest["total_size_bytes"]}
    fetched = [e["data"] for e in events[2:2 + n]]
    assert fetched == [{"stage": "object_fetched", "dataset": "weather", "object_count": n, "index": i + 1,
                        "bytes": o["size_bytes"]} for i, o in enumerate(manifest["objects"])]
    assert [list(e["data"]) for e in events[2:3]] == [["stage", "dataset", "object_count", "index", "bytes"]]
    assert events[2 + n:] == [{"type": "hub_clone_progress", "data": {"stage": stage, "dataset": "weather"}}
                              for stage in ["importing", "done"]]
    assert hub.paths()[:2] == ["/v1/refs/weather/main", "/v1/manifests/" + mh]
    assert leftovers(tmp_path / "out") == []
    assert (dest / "README.md").is_file()


def read(db, command):
    return json.loads(db.execute(json.dumps(command)))["data"]


def test_cloned_rows_keep_their_source_timestamps(hub, tmp_path):
    b = BundleBuilder(hub)
    kv, doc, ev = BundleBuilder.kv_record, BundleBuilder.json_record, BundleBuilder.event_record
    sections = [
        ("kv", [kv(b"a", b"1", T0), kv(b"b", b"2", T0), kv(b"a", b"3", T0 + 100), kv(b"c", b"4", T0 + 50)]),
        ("json", [doc("d", {"x": 1}, T0 + 10), doc("d", {"x": 2, "y": [True]}, T0 + 200)]),
        ("event", [ev(0, "tick", {"n": 1}, T0 + 20), ev(1, "tock", {"n": 2, "s": "h\u00e9"}, T0 + 300)]),
    ]
    control = {"bundle_control_version": 1, "branches": [{"name": "main", "spaces": ["default"], "sections": [
        {"space": "default", "model": model, "record_count": len(records),
         "chunks": [b.chunk(BundleBuilder.kv_frames(records))]} for model, records in sections]}]}
    b.control_document(control)
    mh = b.publish()
    dest = tmp_path / "db"
    cloned(hub, dest, branch="main")

    db = _velmordb.Handle.open_durable(str(dest))
    try:
        at = {"branch": "main"}
        history = {key: read(db, {"type": "kv_history", "key": b64(key), **at})["items"] for key in "abc"}
        assert [(e["value"], e["timestamp"]) for e in history["a"]] == [(b64("3"), T0 + 100), (b64("1"), T0)]
        # The rows of one timestamp went in as one commit; commits follow the timestamps across the sections.
        assert history["b"][0]["version"] == history["a"][1]["version"]
        doc_history = read(db, {"type": "json_history", "key": "d", **at})
        events = [item["event"] for item in
                  read(db, {"type": "event_range", "start_seq": 0, "direction": "forward", **at})["items"]]
        assert [e["timestamp"] for e in events] == [T0 + 20, T0 + 300]
        by_time = sorted([(T0, history["a"][1]["version"]), (T0 + 50, history["c"][0]["version"]),
                          (T0 + 100, history["a"][0]["version"])] +
                         [(e["timestamp"], e["version"]) for e in doc_history])
        assert [v for _, v in by_time] == sorted(v for _, v in by_time)
        # Reads back in time at the source timestamps.
        assert read(db, {"type": "kv_get", "key": b64("a"), "as_of": T0 + 99, **at})["value"]["value"] == b64("1")
        assert read(db, {"type": "kv_list", "as_of": T0 + 49, **at})["items"] == [b64("a"), b64("b")]
        assert read(db, {"type": "json_get", "key": "d", "path": "$", "as_of": T0 + 199, **at})["value"]["value"] == {
            "x": 1}
        assert read(db, {"type": "event_count", "as_of": T0 + 299, **at}) == {"count": 1}
        # The imported events carry a hash chain that recomputes and verifies.
        previous = "0" * 64
        for event in events:
            assert event["previous_hash"] == previous and event_hash(event) == event["hash"]
            previous = event["hash"]
        assert read(db, {"type": "event_verify_chain", **at})["valid"] is True
        origin = read(db, {"type": "remote_get"})["origin"]
        assert (origin["remote_url"], origin["dataset"], origin["branch"], origin["manifest_hash"]) == (
            hub.url, "weather", "main", mh)
        assert origin["base_frontier"] == [{"branch": "main", "base": "c1"}]
        # The clone is an ordinary durable database: it takes writes above the imported history.
        commit = read(db, {"type": "kv_put", "key": b64("new"), "value": b64("v"), **at})["commit"]
        assert commit["timestamp"] > T0 + 300 and commit["version"] > max(v for _, v in by_time)
    finally:
        db.close()


PAYLOAD_CASES = [
    ("kv", [b"junk"], "corruption.engine.artifact_payload: artifact payload section is malformed: field is truncated"),
    ("event", [BundleBuilder.event_record(0, "t", {}, T0), BundleBuilder.event_record(2, "t", {}, T0 + 1)],
     "corruption.engine.artifact_payload: event sequence gap: expected 1, artifact carries 2"),
    ("event", [BundleBuilder.event_record(1, "t", {}, T0)],
     "corruption.engine.artifact_payload: event sequence gap: expected 0, artifact carries 1"),
    ("json", [BundleBuilder.field("d") + BundleBuilder.field("{nope") + T0.to_bytes(8, "little")],
     "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
     "key must be a string at line 1 column 2"),
    ("kv", [BundleBuilder.kv_record(b"", b"1", T0)], "invalid_argument.engine.kv_key: KV key must not be empty"),
]


@pytest.mark.parametrize("model,records,message", PAYLOAD_CASES)
def test_refused_payloads_leave_nothing_behind(hub, tmp_path, model, records, message):
    # These fail inside the staged database, after it was created and written.
    b = BundleBuilder(hub)
    h = b.chunk(BundleBuilder.kv_frames(records))
    b.control_document({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": model, "record_count": len(records), "chunks": [h]}]}]})
    b.publish()
    dest, _ = refused(hub, tmp_path, STAGED + message)
    assert not dest.exists() and os.listdir(tmp_path / "out") == []


def test_default_branch_comes_from_the_card(hub, tmp_path):
    b = bundle(hub, branch="release/v2")
    b.publish()
    card = {"name": "weather", "description": "", "size_bytes": 0, "downloads": 0, "primitives": [], "tasks": [],
            "tags": [], "license": "", "default_branch": "release/v2", "last_updated": "2026-01-02T03:04:05Z",
            "owner": "o", "summary_excerpt": "", "created": "2026-01-02T03:04:05Z", "manifest_hash": "blake3:" + "0" * 64,
            "engine_version_required": "", "format_version": "1", "capability_registry_version": 1,
            "clone_command": "", "readme": ""}
    hub.json("/v1/datasets/weather", card)
    result, events = cloned(hub, tmp_path / "db")
    assert events[0]["data"]["branch"] == "release/v2" and result["data"]["branch"] == "release/v2"
    assert hub.paths()[:2] == ["/v1/datasets/weather", "/v1/refs/weather/release/v2"]


def test_interrupted_download_resumes_by_range(hub, tmp_path):
    data = kv_chunk(b"k", b"v" * 1000)
    b = bundle(hub, chunks=())
    h = b.chunk(data)
    b.control_document(b.default_control([h]))
    b.publish()
    path = "/v1/objects/" + h
    hub.fault(path, Reply(200, data, cut_after=300))
    _, events = cloned(hub, tmp_path / "db", branch="main")
    ranges = [r.headers.get("Range") for r in hub.requests if r.path == path]
    assert ranges == [None, "bytes=300-"]
    assert events[2]["data"]["bytes"] == len(data)


def test_a_range_answered_whole_restarts_the_object(hub, tmp_path):
    data = kv_chunk(b"k", b"w" * 500)
    b = bundle(hub, chunks=())
    h = b.chunk(data)
    b.control_document(b.default_control([h]))
    b.publish()
    hub.honour_ranges = False
    hub.fault("/v1/objects/" + h, Reply(200, data, cut_after=100))
    _, events = cloned(hub, tmp_path / "db", branch="main")  # the bytes were whole and hashed right
    assert events[2]["data"]["bytes"] == len(data)


def test_busy_and_rate_limited_replies_are_retried(hub, tmp_path):
    b = bundle(hub)
    b.publish()
    h = b.manifest()["objects"][0]["hash"]
    hub.fault("/v1/objects/" + h, Reply(503, problem(503, "VELMOR-API-SERVER-OVERLOADED", "Busy")),
              Reply(429, problem(429, "VELMOR-API-LIMITS-RATE-LIMITED", "Slow"), {"Retry-After": "0"}))
    cloned(hub, tmp_path / "db", branch="main")
    assert hub.count("/v1/objects/" + h) == 3


def test_at_most_five_requests_per_object(hub, tmp_path):
    b = bundle(hub)
    b.publish()
    h = b.manifest()["objects"][0]["hash"]
    boom = Reply(500, problem(500, "VELMOR-API-SERVER-INTERNAL", "Oops", "boom"))
    hub.fault("/v1/objects/" + h, *([boom] * 6))
    code, message, events = clone(hub, tmp_path / "db", branch="main")
    assert (code, message) == ("unavailable.executor.hub_transport",
                               "hub transport failed: server error 500 Internal Server Error: boom")
    assert hub.count("/v1/objects/" + h) == 5
    assert [e["data"]["stage"] for e in events] == ["resolved", "manifest_fetched"]


@pytest.mark.parametrize("reply,message", [
    (Reply(404, problem(404, "VELMOR-API-RESOURCE-OBJECT-NOT-FOUND", "Gone", "no object")),
     "hub transport failed: 404 Not Found: no object"),
    (Reply(501, problem(501, "X", "No", "not here")),
     "hub transport failed: server error 501 Not Implemented: not here"),
])
def test_final_errors_are_not_retried(hub, tmp_path, reply, message):
    b = bundle(hub)
    b.publish()
    h = b.manifest()["objects"][0]["hash"]
    hub.fault("/v1/objects/" + h, reply)
    assert clone(hub, tmp_path / "db", branch="main")[:2] == ("unavailable.executor.hub_transport", message)
    assert hub.count("/v1/objects/" + h) == 1


def refused(hub, tmp_path, message, code="failed_precondition.executor.hub_clone", objects_requested=None, **kw):
    parent = tmp_path / "out"
    parent.mkdir(exist_ok=True)
    dest = kw.pop("dest", parent / "db")
    got_code, got_message, events = clone(hub, dest, branch="main", **kw)
    assert got_code == code
    assert got_message == message if not message.endswith("…") else got_message.startswith(message[:-1])
    assert leftovers(parent) == []
    if objects_requested is not None:
        assert len(object_paths(hub)) == objects_requested
    return dest, events


def test_refused_objects(hub, tmp_path):
    b = bundle(hub)
    b.publish()
    first = b.manifest()["objects"][0]
    flipped = bytearray(hub.objects[first["hash"]])
    flipped[5] ^= 1
    hub.objects[first["hash"]] = bytes(flipped)
    dest, _ = refused(hub, tmp_path, "reconstitution failed: object body does not match its declared hash " +
                      first["hash"])
    assert not dest.exists()


def test_longer_body_than_declared_is_a_hash_mismatch(hub, tmp_path):
    b = bundle(hub)
    b.publish()
    first = b.manifest()["objects"][0]
    hub.objects[first["hash"]] += b"extra"
    _, events = refused(hub, tmp_path, "reconstitution failed: object body does not match its declared hash " +
                        first["hash"], objects_requested=1)
    assert [e["data"]["stage"] for e in events] == ["resolved", "manifest_fetched"]


def test_manifest_must_hash_to_the_ref(hub, tmp_path):
    b = bundle(hub)
    mh = b.publish()
    other = json.dumps(dict(b.manifest(), default_branch="main ")).encode()
    hub.routes["/v1/manifests/" + mh] = Reply(200, other)
    _, events = refused(hub, tmp_path, "hub transport failed: integrity mismatch on `%s`: server bytes hash to `%s`"
                        % (mh, content_hash(other)), code="unavailable.executor.hub_transport", objects_requested=0)
    assert [e["data"]["stage"] for e in events] == ["resolved"]


@pytest.mark.parametrize("route", ["card", "ref", "manifest"])
def test_endless_json_replies_are_cut_off(hub, tmp_path, route):
    b = bundle(hub)
    mh = b.publish()
    path = {"card": "/v1/datasets/weather", "ref": "/v1/refs/weather/main", "manifest": "/v1/manifests/" + mh}[route]
    hub.routes[path] = Reply(200, b"[" * 65536, endless=True)
    # Without a branch the clone reads the dataset card for its default branch.
    code, message, _ = clone(hub, tmp_path / "db", **({} if route == "card" else {"branch": "main"}))
    assert (code, message) == ("unavailable.executor.hub_transport",
                               "hub transport failed: protocol violation: JSON reply is longer than the "
                               "67108864-byte limit")
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("requirement,code,message", [
    (">=2", "failed_precondition.executor.hub_clone", "bundle requires engine >=2; this engine is 1.2.7"),
    ("~1.1", "failed_precondition.executor.hub_clone", "bundle requires engine ~1.1; this engine is 1.2.7"),
    ("", "unavailable.executor.hub_transport",
     "hub transport failed: manifest carries a malformed engine requirement: …"),
])
def test_engine_requirement(hub, tmp_path, requirement, code, message):
    bundle(hub, requirement=requirement).publish()
    _, events = refused(hub, tmp_path, message, code=code, objects_requested=0)
    assert [e["data"]["stage"] for e in events] == ["resolved"]


@pytest.mark.parametrize("requirement", ["1.2.7", "^1", "=1.2.7", ">=1.0, <2", "~1.2", "1.*", "*", "<=1.2.7"])
def test_requirements_this_engine_meets(hub, tmp_path, requirement):
    bundle(hub, requirement=requirement).publish()
    assert cloned(hub, tmp_path / "db", branch="main")[0]["data"]["branch"] == "main"


def test_manifest_rules_run_before_any_download(hub, tmp_path, monkeypatch):
    b = bundle(hub)
    b.manifest_overrides = {"object_count": 7}
    b.publish()
    refused(hub, tmp_path, "reconstitution failed: bundle is malformed: manifest validation: …", objects_requested=0)
    b.manifest_overrides = {}
    b.publish()
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", "64")
    total = b.manifest()["total_size_bytes"]
    refused(hub, tmp_path, "bundle of %d bytes exceeds the 64 bytes of memory this host can give" % total,
            objects_requested=0)


CONTROL_CASES = [
    (b"{nope", "bundle is malformed: control document parse: …"),
    ({"bundle_control_version": "1", "branches": []}, "bundle is malformed: unsupported bundle_control_version"),
    ({"bundle_control_version": 1.0, "branches": []}, "bundle is malformed: unsupported bundle_control_version"),
    ([1], "bundle is malformed: unsupported bundle_control_version"),
    ({"bundle_control_version": 1, "branches": {}}, "bundle is malformed: control document lists no branches"),
    ({"bundle_control_version": 1, "branches": [{"spaces": []}]}, "bundle is malformed: branch entry lacks a name"),
    ({"bundle_control_version": 1, "branches": [{"name": " "}]},
     "bundle is malformed: branch name: invalid_argument.engine.branch_name"),
    ({"bundle_control_version": 1, "branches": [{"name": "_control"}]},
     "bundle is malformed: branch name: invalid_argument.engine.branch_name_reserved"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "spaces": [3]}]},
     "bundle is malformed: space entry is not a string"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [{"model": "kv"}]}]},
     "bundle is malformed: section lacks a space"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": "table", "record_count": 1}]}]},
     'bundle is malformed: section carries an unknown model: Some("table")'),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "record_count": 1}]}]},
     "bundle is malformed: section carries an unknown model: None"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": "kv", "record_count": -1}]}]},
     "bundle is malformed: section lacks a record count"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": "kv", "record_count": 1, "chunks": [5]}]}]},
     "bundle is malformed: chunk hash is not a string"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": "kv", "record_count": 1, "chunks": ["md5:00"]}]}]},
     "bundle is malformed: chunk hash: …"),
    ({"bundle_control_version": 1, "branches": [{"name": "main", "sections": [
        {"space": "default", "model": "kv", "record_count": 1, "chunks": ["blake3:" + "1" * 64]}]}]},
     "bundle is missing 1 referenced object(s)"),
]


@pytest.mark.parametrize("doc,message", CONTROL_CASES)
def test_control_document_refusals(hub, tmp_path, doc, message):
    b = bundle(hub)
    b.control_document(doc if isinstance(doc, bytes) else json.dumps(doc).encode())
    b.publish()
    dest, _ = refused(hub, tmp_path, "reconstitution failed: " + message)
    assert not dest.exists()


def test_lenient_control_fields_pass(hub, tmp_path):
    # Unknown keys, a negative timestamp bound and a section without chunks are taken as they are: the clone
    # completes with the one branch the control document names, and that branch holds no rows.
    b = bundle(hub, chunks=())
    b.control_document({"bundle_control_version": 1, "extra": True, "branches": [
        {"name": "main", "max_row_timestamp_micros": -3,
         "sections": [{"space": "default", "model": "kv", "record_count": 0, "qualifier": 5}]}]})
    mh = b.publish()
    dest = tmp_path / "db"
    result, events = cloned(hub, dest, branch="main")
    manifest = b.manifest()
    assert result == {"type": "hub_clone_result", "data": {
        "dataset": "weather", "branch": "main", "dest": str(dest), "manifest_hash": mh,
        "object_count": len(manifest["objects"]), "total_bytes": manifest["total_size_bytes"]}}
    assert [e["data"]["stage"] for e in events[-2:]] == ["importing", "done"]
    db = _velmordb.Handle.open_durable(str(dest))
    try:
        assert "main" in [item["name"] for item in read(db, {"type": "branch_list"})["items"]]
        assert read(db, {"type": "kv_count", "branch": "main"}) == 0
        assert read(db, {"type": "remote_get"})["origin"]["manifest_hash"] == mh
    finally:
        db.close()


def test_bundle_without_control_document(hub, tmp_path):
    b = bundle(hub)
    b.control = None
    b.publish()
    refused(hub, tmp_path, "reconstitution failed: bundle is malformed: control/bundle.json is not among the "
            "manifest objects")


def test_destination_must_be_free(hub, tmp_path):
    bundle(hub).publish()
    parent = tmp_path / "out"
    dest = parent / "db"
    dest.mkdir(parents=True)
    (dest / "keep.txt").write_text("mine")
    refused(hub, tmp_path, "reconstitution failed: import target `%s` already exists and is not empty" % dest,
            dest=dest)
    assert (dest / "keep.txt").read_text() == "mine"
    # An empty directory at the destination is replaced by the database.
    empty = parent / "empty"
    empty.mkdir()
    cloned(hub, empty, branch="main")
    assert (empty / "README.md").is_file()
    assert leftovers(parent) == []


def test_clone_command_and_its_checks(db, hub, tmp_path):
    mh = bundle(hub).publish()
    answer = json.loads(db.execute(json.dumps({"type": "hub_clone", "dataset": "weather", "branch": "main",
                                               "dest": str(tmp_path / "db"), "hub_url": hub.url})))
    assert answer["data"]["manifest_hash"] == mh and answer["data"]["dest"] == str(tmp_path / "db")
    # The hub URL is resolved before the names are checked.
    assert failure(db, {"type": "hub_clone", "dataset": "a--b", "dest": "x", "hub_url": ""}) == (
        "invalid_argument.executor.hub_url", "--hub: not a valid URL: relative URL without a base")
    assert failure(db, {"type": "hub_clone", "dataset": "a--b", "dest": "x", "hub_url": hub.url}) == (
        "invalid_argument.executor.hub_dataset", "dataset name is invalid: dataset name must not contain `--`")
    assert failure(db, {"type": "hub_clone", "dataset": "ok", "branch": "", "dest": "x", "hub_url": hub.url}) == (
        "invalid_argument.executor.hub_branch", "branch name is invalid: branch name is empty")


def test_progress_callables_that_fail(hub, tmp_path):
    b = bundle(hub)
    b.publish()
    calls = []

    def second_raises(event):
        calls.append(event)
        if len(calls) == 2:
            raise KeyError("mine")

    # A callable that raises does not stop the clone: later events are
    # dropped and its exception is raised once the clone is done.
    with pytest.raises(KeyError):
        _velmordb.hub_clone("weather", str(tmp_path / "a"), branch="main", hub_url=hub.url, progress=second_raises)
    assert len(calls) == 2 and isinstance(calls[0], str)
    assert (tmp_path / "a" / "README.md").is_file()
    with pytest.raises(TypeError):
        _velmordb.hub_clone("weather", str(tmp_path / "b"), branch="main", hub_url=hub.url, progress=5)
    assert (tmp_path / "b" / "README.md").is_file()
    # The clone's own failure wins over the callable's exception.
    first = b.manifest()["objects"][0]["hash"]
    hub.objects[first] = hub.objects[first][:-1] + b"?"
    calls.clear()
    with pytest.raises(VelmorNativeError):
        _velmordb.hub_clone("weather", str(tmp_path / "c"), branch="main", hub_url=hub.url, progress=second_raises)
    assert len(calls) == 2 and not (tmp_path / "c").exists()


def single_object_bundle(hub, size=1000):
    data = kv_chunk(b"k", b"r" * size)
    b = bundle(hub, chunks=())
    h = b.chunk(data)
    b.control_document(b.default_control([h]))
    b.publish()
    return data, "/v1/objects/" + h


def ranges_asked(hub, path):
    return [r.headers.get("Range") for r in hub.requests if r.path == path]


def test_range_past_the_end_completes_an_object_already_whole(hub, tmp_path):
    data, path = single_object_bundle(hub)
    # Every byte arrives, but the connection closes short of the announced length.
    hub.fault(path, Reply(200, data, declared_length=len(data) + 10, cut_after=len(data)))
    _, events = cloned(hub, tmp_path / "db", branch="main")
    assert ranges_asked(hub, path) == [None, "bytes=%d-" % len(data)]
    assert events[2]["data"]["bytes"] == len(data)


def test_a_resumed_range_that_starts_elsewhere_is_refused(hub, tmp_path):
    data, path = single_object_bundle(hub)
    n = len(data)
    hub.fault(path, Reply(200, data, cut_after=300),
              Reply(206, data[100:], {"Content-Range": "bytes 100-%d/%d" % (n - 1, n)}))
    assert clone(hub, tmp_path / "db", branch="main")[:2] == (
        "unavailable.executor.hub_transport",
        "hub transport failed: protocol violation: resumed request for bytes from 300 was answered with "
        "content-range `bytes 100-%d/%d`" % (n - 1, n))
    assert ranges_asked(hub, path) == [None, "bytes=300-"]


def test_a_body_shorter_than_declared_is_resumed_then_refused(hub, tmp_path):
    data, path = single_object_bundle(hub)
    hub.objects[path[len("/v1/objects/"):]] = data[:-4]  # the hub holds fewer bytes than the manifest says
    assert clone(hub, tmp_path / "db", branch="main")[:2] == (
        "unavailable.executor.hub_transport",
        "hub transport failed: 416 Range Not Satisfiable (total size %d)" % (len(data) - 4))
    assert ranges_asked(hub, path) == [None, "bytes=%d-" % (len(data) - 4)]


ULIMIT_CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[2])
import _velmordb
from hub_server import LocalHub
from test_hub_clone import bundle

hub = LocalHub()
b = bundle(hub)
first = b.manifest()["objects"][0]
huge = 4 << 30
b.manifest_overrides = {"objects": [dict(first, size_bytes=huge)] + b.manifest()["objects"][1:]}
b.manifest_overrides["total_size_bytes"] = sum(o["size_bytes"] for o in b.manifest_overrides["objects"])
b.publish()
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
try:
    _velmordb.hub_clone("weather", sys.argv[1], branch="main", hub_url=hub.url)
    print(json.dumps({"cloned": True}))
except _velmordb.VelmorNativeError as e:
    print(json.dumps(json.loads(e.args[0])))
"""


def test_a_clone_under_an_address_space_limit_is_refused_by_its_memory_check(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VELMOR_HOST_MEMORY_BYTES", None)
    done = subprocess.run([sys.executable, "-c", ULIMIT_CHILD, str(tmp_path / "db"), here], capture_output=True,
                          text=True, timeout=120, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    status = json.loads(done.stdout.splitlines()[-1])
    assert status["code"] == "failed_precondition.executor.hub_clone", status
    # The limit leaves about 1 GiB, far below the 4 GiB object: refused before any download.
    assert status["message"].startswith("bundle of ") and " bytes of memory this host can give" in status["message"]
    assert not (tmp_path / "db").exists()
