"""Reclamation of a durable database: the table objects of a deleted branch go through the quarantine and are purged
during quiet time, every live branch keeps reading exactly its data, and the storage audit's detailed figures add up
to the files on disk."""

import pytest

from conftest import b64, data, envelope, open_durable, run, stored_objects, wait_until

OBJECT_SUFFIX = ".object@"
BUDGET = 4 << 20
KEYS = 300
VALUE = 4096


def files(path, family):
    return stored_objects(path, family, OBJECT_SUFFIX)


def data_files(path, family):
    """Objects of a family other than its per-branch manifests."""
    return [p for p in files(path, family) if p.name != "manifest" + OBJECT_SUFFIX]


def file_size(p):
    """Bytes of a listed object; a background pass may have removed it since the listing, and then it holds none."""
    try:
        return p.stat().st_size
    except FileNotFoundError:
        return 0


def size(paths):
    return sum(file_size(p) for p in paths)


def table_bytes_by_folder(path):
    """Bytes of table data objects in each branch folder under tables/."""
    out = {}
    for p in data_files(path, "tables"):
        folder = p.relative_to(path / "tables").parts[0]
        out[folder] = out.get(folder, 0) + file_size(p)
    return out


def write(db, branch, salt, rounds=3, keys=KEYS):
    for r in range(rounds):
        for i in range(keys):
            value = bytes([(i + r + salt) % 251]) * VALUE
            run(db, {"type": "kv_put", "branch": branch, "key": b64(f"k{i:04d}"), "value": b64(value)})


def snapshot(db, branch):
    """Raw answers of every read the test compares for one branch."""
    out = {f"get {i}": envelope(db, {"type": "kv_get", "branch": branch, "key": b64(f"k{i:04d}")})
           for i in range(0, KEYS, 7)}
    out["count"] = envelope(db, {"type": "kv_count", "branch": branch})
    out["history"] = envelope(db, {"type": "kv_history", "branch": branch, "key": b64("k0003")})
    return out


def audit(db):
    return data(db, {"type": "storage", "audit": True})


def expect_audit_matches_disk(path, report):
    """Every detailed figure is what the directory holds."""
    tables = data_files(path, "tables")
    # The unreferenced figures are left out while a flush or compaction is still writing (no complete proof).
    assert "unreferenced_objects" in report, "reachability proof incomplete"
    assert report["live_table_objects"] + report["unreferenced_objects"] == len(tables)
    assert report["live_table_bytes"] + report["unreferenced_bytes"] == size(tables)
    copies = data_files(path, "quarantine")
    assert report["quarantined_objects"] == len(copies)
    assert report["quarantined_bytes"] == size(copies)
    assert report["snapshot_objects"] == len(files(path, "snapshots"))
    assert report["snapshot_bytes"] == size(files(path, "snapshots"))
    assert report["timeline_segment_objects"] == len(files(path, "timeline"))
    assert report["timeline_segment_bytes"] == size(files(path, "timeline"))
    assert report["wal_reclaimable_bytes"] + report["wal_tail_bytes"] == size(files(path, "wal"))
    assert report["total_bytes"] == (report["live_table_bytes"] + report["unreferenced_bytes"]
                                     + report["quarantined_bytes"] + report["snapshot_bytes"]
                                     + report["timeline_segment_bytes"] + report["wal_reclaimable_bytes"]
                                     + report["wal_tail_bytes"])


def expect_quiet_audit_matches_disk(db, path):
    """A background pass (a compaction the last writes queued) may still be writing a table object between the audit
    and the listing: compare once the database has gone quiet."""

    mismatch = []

    def matches():
        try:
            expect_audit_matches_disk(path, audit(db))
            return True
        except AssertionError as failure:
            mismatch[:] = [failure]
            return False

    wait_until(matches, describe=lambda: mismatch)


def test_a_deleted_branch_comes_back_as_free_space_and_every_branch_keeps_its_data(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    run(db, {"type": "branch_create", "branch": "scratch"})
    write(db, "default", 0)
    write(db, "scratch", 100)
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "side"})
    write(db, "default", 50, rounds=2)  # the parent is rewritten twice after the fork
    write(db, "side", 200, rounds=1)
    expected = {branch: snapshot(db, branch) for branch in ("default", "side")}

    # The tables the rewrites replaced go in quiet time too; then nothing
    # referenced is left unreachable while every branch lives.
    wait_until(lambda: (lambda r: r.get("unreferenced_objects") == 0 and r["quarantined_objects"] == 0)(audit(db)))
    # A compaction the last writes queued may still be writing: measure once the directory has settled.
    expect_quiet_audit_matches_disk(db, path)
    before = audit(db)
    assert before["audit"] is True
    live_bytes_before = before["live_table_bytes"]
    live_before = size(data_files(path, "tables"))
    for branch, reads in expected.items():
        assert snapshot(db, branch) == reads, branch

    folders_before = table_bytes_by_folder(path)
    run(db, {"type": "branch_delete", "branch": "scratch"})
    # Quiet time: the idle passes sweep, quarantine and purge.
    # The rewrites' reclaimed bytes are already counted: wait for this deletion's own.
    reclaimed_before = before["reclaim"]["total_bytes_reclaimed"]
    # The other branches keep their own quiet-time passes going (a flush, the
    # compaction it queues, the sweep of what that replaced): their reclaimed
    # bytes count too, and the quarantine can fill again after an audit saw it
    # empty. Wait until the audit and the directory agree that the deleted
    # branch's folder is gone and the quarantine has drained.
    def drained():
        r = audit(db)
        return (r.get("unreferenced_objects") == 0 and r["quarantined_objects"] == 0
                and r["reclaim"]["total_bytes_reclaimed"] > reclaimed_before
                and not data_files(path, "quarantine")
                and len(folders_before.keys() - table_bytes_by_folder(path).keys()) == 1) and r

    after = wait_until(drained)
    # The other branches' own maintenance may have moved their tables
    # meanwhile (a quiet-time flush adds one): the deleted branch's bytes are
    # what must be gone beside that.
    folders_after = table_bytes_by_folder(path)
    others_grew = sum(folders_after.values()) - sum(v for f, v in folders_before.items() if f in folders_after)
    # The deleted branch's folder goes whole.
    gone = [folder for folder in folders_before if folder not in folders_after]
    assert len(gone) == 1 and folders_before[gone[0]] > 0
    # A compaction of another branch may have been writing its outputs when
    # the folders were first measured; those count in neither audit, so a
    # shrink of the others is no bound on the live bytes.
    assert after["live_table_bytes"] < live_bytes_before + max(others_grew, 0)
    assert size(data_files(path, "tables")) < live_before + others_grew
    assert after["reclaim"]["last_sweep"]["outcome"] in ("reclaimed", "nothing")
    assert after["reclaim"]["last_purge"]["bytes_reclaimed"] > 0
    # The directory is back to about its live bytes: tables, log and checkpoint only.
    for branch, reads in expected.items():
        assert snapshot(db, branch) == reads, branch
    expect_quiet_audit_matches_disk(db, path)
    db.close()

    db = open_durable(path, memory_budget=BUDGET)
    names = [b["name"] for b in data(db, {"type": "branch_list"})["items"]]
    assert "scratch" not in names and "side" in names
    for branch, reads in expected.items():
        assert snapshot(db, branch) == reads, branch
    expect_quiet_audit_matches_disk(db, path)
    db.close()


def test_the_audit_is_detailed_only_when_asked(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    write(db, "default", 0, rounds=2)
    plain = data(db, {"type": "storage"})
    assert plain["audit"] is False
    for key in ("unreferenced_objects", "quarantined_objects", "snapshot_objects", "wal_reclaimable_bytes",
                "total_bytes"):
        assert key not in plain
    detailed = audit(db)
    keys = [k for k in detailed if k not in ("reclaim",)]
    order = ["audit", "live_table_objects", "live_table_bytes", "wal_retained_bytes", "wal_active_bytes",
             "wal_retained_segments", "wal_retention_watermark", "unreferenced_objects", "unreferenced_bytes",
             "quarantined_objects", "quarantined_bytes", "snapshot_objects", "snapshot_bytes",
             "superseded_snapshots", "superseded_snapshot_bytes", "timeline_segment_objects",
             "timeline_segment_bytes", "superseded_timeline_segments", "superseded_timeline_segment_bytes",
             "wal_reclaimable_bytes", "wal_tail_bytes", "total_bytes"]
    assert keys == [k for k in order if k in detailed]
    db.close()
    db = open_durable(path, memory_budget=BUDGET)
    expect_quiet_audit_matches_disk(db, path)
    db.close()


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_the_audit_counts_the_log_as_it_lies_on_disk(tmp_path, durability):
    """"always" reserves log space ahead of its appends: the reserved zeros are bytes the directory holds."""
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET, durability=durability)
    write(db, "default", 0, rounds=1, keys=20)
    # Background work changes the log's files at any moment (under "standard" the timer makes the next segment
    # ahead of the rotation once a commit is in): an audit and the listing after it are compared until they agree.
    expect_quiet_audit_matches_disk(db, path)
    db.close()
