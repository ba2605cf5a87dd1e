"""Retention of a durable database: every checkpoint replaces the one before, and what it replaced (the older
snapshot and the timeline segments only that one referenced) goes only under a retention proof. After several
checkpoints per session, with a fork alive and tables flushed, the directory holds one snapshot and the segments it
references, and every row, history and read back in time comes back exactly after close and reopen."""

import random

from conftest import data, open_durable, run, wait_until
from test_durable_flush import objects, reads, size_of, write_session

BUDGET = 4 << 20


def snapshot_ids(path):
    return sorted(int(p.name.split(".")[0], 16) for p in objects(path, "snapshots"))


def segments(path):
    """The timeline segments in the directory, as (sealing snapshot id, ordinal)."""
    return sorted((int(p.parent.name, 16), int(p.name.split(".")[0], 16)) for p in objects(path, "timeline"))


def named_segments(path):
    """The timeline segments the one snapshot in the directory names, read from its timeline-segments section;
    None unless there is exactly one."""
    found = objects(path, "snapshots")
    if len(found) != 1:
        return None
    try:
        raw = found[0].read_bytes()
    except FileNotFoundError:  # a pruning took it meanwhile
        return None
    at = 64 + raw[48]  # the fixed header, then the codec id
    named = set()
    while at < len(raw) - 4:  # the sections, then the CRC
        kind, size = raw[at], int.from_bytes(raw[at + 1:at + 9], "little")
        payload = raw[at + 9:at + 9 + size]
        at += 9 + size
        if kind != 5:
            continue
        groups, p = int.from_bytes(payload[:4], "little"), 4
        for _ in range(groups):
            refs = int.from_bytes(payload[p + 16:p + 20], "little")
            p += 20
            for _ in range(refs):
                named.add((int.from_bytes(payload[p:p + 8], "little"), int.from_bytes(payload[p + 8:p + 12], "little")))
                p += 40
    return sorted(named)


def wait_for_checkpoint(path, after):
    """Waits until the quiet-time checkpoint published a snapshot with an id above `after`; returns its id."""
    return wait_until(lambda: (lambda ids: ids and ids[-1] > after and ids[-1])(snapshot_ids(path)))


def settled_audit(db, path):
    """The storage audit, once retention has settled and the audit agrees with the directory: one snapshot, only
    the timeline segments it names, and the audit's counts and bytes those of the directory. Another checkpoint
    may still come after the one awaited: a pause of a second between two commits of a session (a loaded machine)
    is quiet time enough to start one before the session's last commits, which then grow the log for the next.
    Its publication and pruning pass through states that retention leaves behind, so they are waited out rather
    than caught half done."""
    def audit_agrees():
        ids = snapshot_ids(path)
        if len(ids) != 1 or segments(path) != named_segments(path):
            return None
        storage = data(db, {"type": "storage", "audit": True})
        agrees = (storage["snapshot_objects"] == 1 and storage["snapshot_bytes"] == size_of(path, "snapshots")
                  and storage["timeline_segment_objects"] == len(objects(path, "timeline"))
                  and storage["superseded_timeline_segments"] == 0)
        return storage if agrees and snapshot_ids(path) == ids else None

    return wait_until(audit_agrees, describe=lambda: (snapshot_ids(path), segments(path), named_segments(path),
                                                      data(db, {"type": "storage", "audit": True})))


def assert_only_what_retention_keeps(path):
    ids = snapshot_ids(path)
    assert len(ids) == 1, ids
    # Every segment left is one the live snapshot names (a checkpoint names
    # again those earlier ones sealed); the rest went with the snapshots the
    # live one replaced.
    assert segments(path) == named_segments(path)


def test_several_checkpoints_keep_only_the_live_snapshot_and_read_back_exactly(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(31)
    keys = [f"r{i:03d}" for i in range(150)]
    stamps = []
    expected = None
    live = 0
    for session in range(3):
        db = open_durable(path, memory_budget=BUDGET)
        try:
            if expected is not None:
                assert reads(db, keys, stamps) | reads(db, keys, [], "side") == expected
            if session == 0:
                stamps += write_session(db, rng, keys, 1024, 150)
                run(db, {"type": "branch_fork_current", "source": "default", "branch": "side"})
            # Two checkpoints inside the session: each starts once the log has
            # grown and commits have been quiet for a moment.
            for _ in range(2):
                stamps += write_session(db, rng, keys, 2048, 160)
                write_session(db, rng, keys, 2048, 20, branch="side")
                live = wait_for_checkpoint(path, live)
                # The pruning that follows may still be deleting.
                settled_audit(db, path)
            sample = sorted(rng.sample(stamps, min(len(stamps), 10)))
            expected = reads(db, keys, sample) | reads(db, keys, [], "side")
            stamps = sample
        finally:
            db.close()
        assert_only_what_retention_keeps(path)
        assert snapshot_ids(path)[0] >= live

    for _ in range(2):
        db = open_durable(path, memory_budget=BUDGET)
        try:
            assert reads(db, keys, stamps) | reads(db, keys, [], "side") == expected
        finally:
            db.close()
        assert_only_what_retention_keeps(path)


def test_a_reopen_with_nothing_new_keeps_the_live_snapshot(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(5)
    keys = [f"q{i:02d}" for i in range(40)]
    db = open_durable(path)
    stamps = write_session(db, rng, keys, 256, 120)
    expected = reads(db, keys, stamps)
    db.close()
    first = snapshot_ids(path)
    assert len(first) == 1
    # Opens and closes without commits neither checkpoint nor take the live
    # snapshot or its segments.
    for _ in range(3):
        db = open_durable(path)
        try:
            assert reads(db, keys, stamps) == expected
        finally:
            db.close()
        assert snapshot_ids(path) == first
        assert_only_what_retention_keeps(path)
