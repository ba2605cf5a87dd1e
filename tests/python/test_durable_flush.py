"""A durable database with a small memory budget: rows beyond the budget become table objects, closes checkpoint
and truncate the log, and every reopen reads back exactly what was written, history and reads back in time
included."""

import json
import random

from conftest import b64, data, envelope, open_durable, run, stored_objects, wait_until

OBJECT_SUFFIX = ".object@"
BUDGET = 4 << 20


def objects(path, family):
    return stored_objects(path, family, OBJECT_SUFFIX)


def size_of(path, family):
    total = 0
    for p in objects(path, family):
        try:
            total += p.stat().st_size
        except FileNotFoundError:
            pass  # the background truncation or pruning removed it after the listing
    return total


def write_session(db, rng, keys, value_size, rounds, branch="default"):
    """Puts, overwrites and deletes over `keys`; returns the commit timestamps of the session, one per round."""
    stamps = []
    for _ in range(rounds):
        key = rng.choice(keys)
        if rng.random() < 0.15:
            commit = data(db, {"type": "kv_delete", "branch": branch, "key": b64(key)})
        else:
            value = bytes([rng.randrange(256)]) * value_size
            commit = data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)})
        if "commit" in commit:
            stamps.append(commit["commit"]["timestamp"])
    return stamps


def reads(db, keys, stamps, branch="default"):
    """Raw envelopes of every read the test compares: current values, histories, and listings as of earlier
    commit timestamps."""
    out = {}
    for key in keys:
        out[f"get {key}"] = envelope(db, {"type": "kv_get", "branch": branch, "key": b64(key)})
        out[f"history {key}"] = envelope(db, {"type": "kv_history", "branch": branch, "key": b64(key)})
    for stamp in stamps:
        out[f"as_of {stamp}"] = envelope(db, {"type": "kv_list", "branch": branch, "as_of": stamp})
        out[f"count as_of {stamp}"] = envelope(db, {"type": "kv_count", "branch": branch, "as_of": stamp})
    return {label: json.dumps(value, sort_keys=True) for label, value in out.items()}


def test_many_times_the_budget_comes_back_after_reopen(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(12)
    keys = [f"key{i:04d}" for i in range(600)]
    db = open_durable(path, memory_budget=BUDGET)
    stamps = write_session(db, rng, keys, 4096, 12 * BUDGET // 4096)
    # Rows beyond the budget come to live in table objects while the handle is open (the table manifest that makes
    # a flushed table live is published by a later background step).
    def tables_live():
        storage = data(db, {"type": "storage", "audit": True})
        return storage["live_table_objects"] > 0 and storage["live_table_bytes"] > 0

    wait_until(tables_live)
    sample = sorted(rng.sample(stamps, 12))
    before = reads(db, keys, sample)
    db.close()

    for _ in range(2):
        db = open_durable(path, memory_budget=BUDGET)
        try:
            assert reads(db, keys, sample) == before
        finally:
            db.close()
    # Closing checkpointed and truncated: one snapshot, and a log of one empty segment.
    assert len(objects(path, "snapshots")) == 1
    assert len(objects(path, "wal")) == 1 and size_of(path, "wal") < 4096


def test_sessions_with_a_live_fork_keep_one_snapshot_and_a_small_log(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(7)
    keys = [f"k{i:03d}" for i in range(200)]
    expected = None
    written = 0
    for session in range(4):
        db = open_durable(path, memory_budget=BUDGET)
        try:
            if expected is not None:
                assert reads(db, keys, [], "default") | reads(db, keys, [], "side") == expected
            if session == 0:
                write_session(db, rng, keys, 2048, 200)
                run(db, {"type": "branch_fork_current", "source": "default", "branch": "side"})
            write_session(db, rng, keys, 2048, 400)
            write_session(db, rng, keys, 2048, 100, branch="side")
            written += 500 * 2048
            # After a quiet moment the log this session grew is checkpointed and truncated while the handle is open.
            # The superseded snapshot goes in a pruning task queued after that checkpoint.
            wait_until(lambda: size_of(path, "wal") < 500 * 2048 // 20 and len(objects(path, "snapshots")) == 1)
            # The log holds this session's commits until a checkpoint; the report's figures are the files'.
            # Quiet-time reclamation may still be removing files between a
            # report and the listing that follows it, so the two are compared
            # until one report and its listing see the same files.
            def report_matches_files():
                # An audit whose listing met a file being removed leaves the
                # checkpoint figures out: that report does not match yet.
                storage = data(db, {"type": "storage", "audit": True})
                return (storage["wal_retained_bytes"] == size_of(path, "wal")
                        and storage["wal_retained_segments"] == len(objects(path, "wal"))
                        and storage.get("snapshot_objects") == len(objects(path, "snapshots")) >= 1
                        and storage.get("snapshot_bytes") == size_of(path, "snapshots")
                        and storage.get("timeline_segment_objects") == len(objects(path, "timeline")) >= 1
                        and storage.get("timeline_segment_bytes") == size_of(path, "timeline"))
            wait_until(report_matches_files)
            expected = reads(db, keys, [], "default") | reads(db, keys, [], "side")
        finally:
            db.close()
        assert len(objects(path, "snapshots")) == 1
        assert size_of(path, "wal") < written // 20
    db = open_durable(path, memory_budget=BUDGET)
    try:
        assert reads(db, keys, [], "default") | reads(db, keys, [], "side") == expected
        storage = data(db, {"type": "storage", "audit": True})
        assert storage["wal_retained_bytes"] == size_of(path, "wal")
    finally:
        db.close()
