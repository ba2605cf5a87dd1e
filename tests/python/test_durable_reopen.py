"""A durable directory database: created, written, closed and reopened with every read intact; its system views, README,
legacy-layout refusal and writer lock."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from _velmordb import VelmorNativeError
from conftest import (b64, data, durable_reads, durable_workload, envelope, failure, native_status, open_durable, run)


def max_commit(reads):
    """The highest commit version and timestamp any history read shows."""
    versions, stamps = [0], [0]
    for text in reads.values():
        if text.startswith('{"type":"version_history"'):
            for item in (json.loads(text)["data"] or {"items": []})["items"]:
                versions.append(item["version"])
                stamps.append(item["timestamp"])
    return max(versions), max(stamps)


@pytest.mark.parametrize("durability", ["standard", "always"])
def test_reopen_answers_every_read_as_before(tmp_path, durability):
    path = tmp_path / "db"
    db = open_durable(path, durability=durability)
    stamps = durable_workload(db)
    before = durable_reads(db, stamps)
    assert not [label for label, text in before.items() if text.startswith("error")]
    db.close()

    db = open_durable(path, durability=durability)
    assert durable_reads(db, stamps) == before
    # New commits continue above every version and timestamp of the first life.
    top_version, top_stamp = max_commit(before)
    commit = data(db, {"type": "kv_put", "key": b64("k4"), "value": b64("second life")})["commit"]
    assert commit["version"] > top_version and commit["timestamp"] > top_stamp
    assert commit["durability"] == durability
    event = data(db, {"type": "event_append", "event_type": "a", "payload": {"n": 4}})
    assert event["sequence"] == 3
    # Forks of the first life's history hold what reads at those timestamps showed.
    for i, (stamp, _) in enumerate(stamps):
        run(db, {"type": "branch_fork_at_timestamp", "source": "default", "branch": f"past{i}", "timestamp": stamp})
        assert data(db, {"type": "kv_list", "branch": f"past{i}"}) == json.loads(before[f"as_of {i} kv_list"])["data"]
    after_write = durable_reads(db, stamps)
    db.close()

    # A third open sees the second life's writes too, and the chain still verifies.
    db = open_durable(path, durability=durability)
    try:
        assert durable_reads(db, stamps) == after_write
        assert data(db, {"type": "event_verify_chain"})["valid"] is True
        assert data(db, {"type": "event_count"}) == {"count": 4}
    finally:
        db.close()


def test_system_views_say_durable_local(tmp_path):
    path = tmp_path / "db"
    for created in [True, False]:
        db = open_durable(path)
        try:
            info = data(db, {"type": "info"})
            assert (info["target"], info["durable"], info["created"], info["open"]) == ("durable_local", True, created, True)
            assert data(db, {"type": "config_get"}) == {
                "target": "durable_local", "created": created, "durable": True, "default_branch": "default"}
            metrics = data(db, {"type": "metrics"})
            assert (metrics["target"], metrics["durable"], metrics["open"]) == ("durable_local", True, True)
            assert envelope(db, {"type": "describe"})["data"]["config"]["created"] is created
            run(db, {"type": "kv_put", "key": b64(f"k{created}"), "value": b64("v")})
        finally:
            db.close()


def test_storage_view_reports_the_wal(tmp_path):
    db = open_durable(tmp_path / "db")
    try:
        first = data(db, {"type": "storage"})
        assert first["audit"] is False
        # Nothing was flushed yet: no table object.
        assert (first["live_table_objects"], first["live_table_bytes"]) == (0, 0)
        assert first["wal_retained_segments"] >= 1
        # The creation checkpoint left the log one segment of its 36 header bytes.
        assert first["wal_retained_bytes"] >= first["wal_active_bytes"] >= 36
        for i in range(20):
            run(db, {"type": "kv_put", "key": b64(f"k{i}"), "value": b64("x" * 100)})
        second = data(db, {"type": "storage", "audit": True})
        assert second["audit"] is True
        # Twenty commits of more than a hundred bytes each went to the WAL, and the figure is the bytes the
        # file holds; past them, the open log keeps only the zeros it reserved ahead of its appends.
        assert second["wal_retained_bytes"] >= first["wal_retained_bytes"] + 20 * 100
        # The segment the creation checkpoint closed may still be waiting for the background pass that deletes
        # it (a loaded machine): the open segment is the newest one.
        assert second["wal_retained_bytes"] >= second["wal_active_bytes"]
        active = second["wal_active_bytes"]
        # A background step creates the next segment ahead of the rotation, and until then it holds only its
        # header: the open segment is the newest one holding more than that.
        segments = []
        for path in sorted((tmp_path / "db" / "wal").iterdir()):
            # That step writes the segment under a temporary name and renames it, and the background pass may
            # delete the closed one: neither is the open segment, and either may be gone by the time it is read.
            if path.name.endswith(".tmp@"):
                continue
            try:
                segments.append(path.read_bytes())
            except FileNotFoundError:
                continue
        held = [segment for segment in segments if len(segment) > 36][-1]
        assert len(held) >= active
        assert held[active:].count(0) == len(held) - active
        assert "reclaim" in second
    finally:
        db.close()


def test_cache_database_still_has_no_storage_report(db):
    assert failure(db, {"type": "storage"}) == (
        "unsupported.engine.persistence_capability",
        "the storage footprint needs a durable database; a cache database holds no durable objects")


def test_readme_written_once_and_never_replaced(tmp_path):
    path = tmp_path / "db"
    open_durable(path).close()
    readme = (path / "README.md").read_text()
    assert readme.startswith("# VelmorDB database\n") and readme.endswith(" · Python: pip install velmordb\n")
    (path / "README.md").write_text("mine")
    open_durable(path).close()
    assert (path / "README.md").read_text() == "mine"


@pytest.mark.parametrize("name", ["MANIFEST", "velmor.toml"])
def test_legacy_layout_refused(tmp_path, name):
    path = tmp_path / "db"
    path.mkdir()
    (path / name).write_text("old")
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(path)
    status = native_status(excinfo)
    assert (status["code"], status["message"]) == (
        "failed_precondition.engine.layout_version", "this directory holds a database from a pre-V1 version of Velmor")
    assert sorted(p.name for p in path.iterdir()) == [name]
    # A directory of that name is no old layout: only a directory that is not a database.
    (path / name).unlink()
    (path / name).mkdir()
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(path)
    assert native_status(excinfo)["code"] == "invalid_argument.engine.persistence"
    assert sorted(p.name for p in path.iterdir()) == [name]


WRITER_LOCK = ("failed_precondition.engine.writer_lock", "the database is open by another process or handle")


def test_writer_lock_refuses_a_second_opener_in_this_process(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path)
    run(db, {"type": "kv_put", "key": b64("k"), "value": b64("v")})
    for durability in ["standard", "always"]:
        with pytest.raises(VelmorNativeError) as excinfo:
            open_durable(path, durability=durability)
        status = native_status(excinfo)
        assert (status["code"], status["message"]) == WRITER_LOCK
        assert status["details"] == [{"key": "reason", "value": "the database writer lock is held by another opener"}]
    # The refused opener left the first one working.
    assert data(db, {"type": "kv_get", "key": b64("k")})["found"] is True
    db.close()
    # Close released the lock; so does a failed open (the refused ones above held nothing).
    db = open_durable(path)
    assert data(db, {"type": "kv_get", "key": b64("k")})["found"] is True
    db.close()


CHILD = textwrap.dedent("""
    import json, sys
    import _velmordb
    try:
        _velmordb.Handle.open_durable(sys.argv[1]).close()
        print("opened")
    except _velmordb.VelmorNativeError as error:
        status = json.loads(error.args[0])
        print(status["code"] + "|" + status["message"])
""")


def open_in_child(path):
    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_writer_lock_refuses_another_process(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path)
    try:
        assert open_in_child(path) == "|".join(WRITER_LOCK)
    finally:
        db.close()
    assert open_in_child(path) == "opened"
    # And the child's close released it for this process.
    open_durable(path).close()


def test_handle_dropped_without_close_releases_the_lock(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path)
    run(db, {"type": "kv_put", "key": b64("k"), "value": b64("v")})
    del db
    db = open_durable(path)
    try:
        assert data(db, {"type": "kv_get", "key": b64("k")})["found"] is True
    finally:
        db.close()


def test_directory_paths(tmp_path, monkeypatch):
    # A relative path names the directory below the working directory, with or without a trailing slash.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel").mkdir()
    db = open_durable("rel/db/")
    run(db, {"type": "kv_put", "key": b64("r"), "value": b64("v")})
    db.close()
    db = open_durable(tmp_path / "rel" / "db")
    assert data(db, {"type": "kv_count"}) == 1
    db.close()
    assert failure_code(lambda: open_durable("")) == "invalid_argument.engine.persistence"
    # Only the last component is created: a missing parent is refused and nothing is made on the way.
    nested = tmp_path / "a" / "b" / "db"
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(nested)
    status = native_status(excinfo)
    assert status["code"] == "invalid_argument.engine.persistence"
    details = {d["key"]: d["value"] for d in status["details"]}
    assert details["field"] == "path"
    assert "database path or a parent directory does not exist" in status["message"] + json.dumps(details)
    assert not (tmp_path / "a").exists()
    nested.parent.mkdir(parents=True)
    open_durable(nested).close()
    assert (nested / "README.md").is_file()
    # A regular file is no database directory.
    (tmp_path / "file").write_text("x")
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(tmp_path / "file")
    status = native_status(excinfo)
    assert status["code"] == "invalid_argument.engine.persistence"
    assert {d["key"]: d["value"] for d in status["details"]}["field"] == "path"
    assert (tmp_path / "file").read_text() == "x"
    # A symbolic link to a database opens the database it points to, under the same writer lock.
    (tmp_path / "link").symlink_to(nested)
    db = open_durable(nested)
    try:
        run(db, {"type": "kv_put", "key": b64("k"), "value": b64("v")})
        assert failure_code(lambda: open_durable(tmp_path / "link")) == WRITER_LOCK[0]
    finally:
        db.close()
    db = open_durable(tmp_path / "link")
    try:
        assert data(db, {"type": "kv_get", "key": b64("k")})["found"] is True
    finally:
        db.close()


@pytest.mark.parametrize("below", ["", "db", "a/db"])
def test_a_path_through_a_regular_file_is_not_a_directory(tmp_path, below):
    # The file itself, or a file standing where a parent directory should be.
    (tmp_path / "file").write_text("x")
    path = tmp_path / "file" / below if below else tmp_path / "file"
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(path)
    status = native_status(excinfo)
    assert status["code"] == "invalid_argument.engine.persistence"
    details = {d["key"]: d["value"] for d in status["details"]}
    assert details["field"] == "path"
    assert "database path is not a directory" in status["message"] + json.dumps(details)
    assert (tmp_path / "file").read_text() == "x"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def failure_code(call):
    with pytest.raises(VelmorNativeError) as excinfo:
        call()
    return native_status(excinfo)["code"]


def test_reopen_after_churn_across_timeline_segments(tmp_path):
    """Puts, overwrites and deletes over more commits than one timeline segment holds (65,536): after a reopen the
    count, a point read, reads at old commit timestamps and instants in the first and the last segment and a key's
    history answer as before the close."""
    path = tmp_path / "db"
    db = open_durable(path)
    keys = 30_000

    def key(i):
        return b64(f"r{i:06d}")

    def put(i, value):
        return data(db, {"type": "kv_put", "key": key(i), "value": b64(value)})["commit"]

    first = [put(i, f"one {i}") for i in range(keys)]
    second = [put(i, f"two {i}") for i in range(keys)]
    for i in range(0, keys, 3):
        data(db, {"type": "kv_delete", "key": key(i)})
    last = put(1, "three 1")
    assert last["version"] > 70_000  # the timeline spans two segments

    def reads():
        out = {"count": data(db, {"type": "kv_count"}), "get": data(db, {"type": "kv_get", "key": key(1)})}
        for label, commit in [("early", first[10]), ("late", second[-1]), ("newest", last)]:
            out[label] = [data(db, {"type": "kv_get", "key": key(i), "as_of": commit["timestamp"]}) for i in (0, 1, 10)]
            out[label + " instant"] = data(db, {"type": "kv_count", "as_of_time": commit["committed_at"]})
        out["history"] = data(db, {"type": "kv_history", "key": key(1)})
        return out

    before = reads()
    assert before["count"] == keys - keys // 3
    assert [r["found"] for r in before["early"]] == [True, True, True]
    assert [r["found"] for r in before["late"]] == [True, True, True]
    assert before["late"][0]["value"]["value"] == b64("two 0")
    assert [r["found"] for r in before["newest"]] == [False, True, True]
    assert before["early instant"] == 11
    assert len(before["history"]["items"]) == 3
    db.close()

    for _ in range(2):  # the second open reads what the first left as the first did
        db = open_durable(path)
        try:
            assert reads() == before
        finally:
            db.close()
