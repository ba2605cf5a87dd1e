"""An event import into an in-memory database hands its runs to storage
together, one commit per run still: the log it leaves reads as the one
event_batch_append leaves when given the same runs (the same sequences,
types, payloads, commit versions and timestamps, a chain that verifies), and
a file that fails leaves nothing behind."""

import json

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from conftest import envelope, failure, open_durable

RUN = 1024  # events per append of an import


def event_file(tmp_path, items, name="events.parquet"):
    table = pyarrow.table({"event_type": [t for t, _ in items], "payload": [p for _, p in items]})
    path = tmp_path / name
    pyarrow.parquet.write_table(table, path, row_group_size=700)  # record batches across the runs
    return path


def append_runs(db, items, space):
    """What the import does, run by run, through the batch command."""
    for start in range(0, len(items), RUN):
        entries = ",".join('{"event_type":%s,"payload":%s}' % (json.dumps(t), p) for t, p in items[start:start + RUN])
        db.execute('{"type":"event_batch_append","space":"%s","entries":[%s]}' % (space, entries))


def log_of(db, space, versions):
    """What the event reads answer, leaving out what the wall clock decides
    (each event's own timestamp, and so its hashes)."""
    def events(command):
        items = envelope(db, {"space": space, **command})["data"]["items"]
        return [(e["event"]["sequence"], e["event"]["event_type"], e["event"]["payload"], e["version"], e["timestamp"])
                for e in items]
    out = {
        "range": events({"type": "event_range", "start_seq": 0, "direction": "forward"}),
        "types": envelope(db, {"type": "event_list_types", "space": space})["data"]["items"],
        "count": envelope(db, {"type": "event_count", "space": space})["data"],
        "chain": envelope(db, {"type": "event_verify_chain", "space": space})["data"],
    }
    for event_type in out["types"]:
        out[("list", event_type)] = events({"type": "event_list", "event_type": event_type})
    for at in versions:
        out[("count", at)] = envelope(db, {"type": "event_count", "space": space, "as_of": at})["data"]
    return out


def items_of(count, refused_every=0):
    """Stored-form payloads of a few types; every `refused_every`th type empty (refused, skipped)."""
    return [("" if refused_every and i % refused_every == 0 else f"t{i % 3}",
             '{"i":%d,"s":"event %d"}' % (i, i)) for i in range(count)]


CASES = {
    # Several runs, the last one short, refused items among them.
    "runs": (items_of(3 * RUN + 100, refused_every=97), False),
    # A log that already holds events: the chain goes on from its head.
    "after existing events": (items_of(2 * RUN + 5), True),
    # A run that holds a payload not in stored form goes through the batch
    # command between runs that go together.
    "a run not in stored form": (items_of(RUN) + [("t1", '{"b":1,"a":2}')] + items_of(RUN)[1:] + items_of(RUN), False),
}


@pytest.mark.parametrize("case", sorted(CASES))
# A long space name makes the keys outgrow the room the import makes for them ahead.
@pytest.mark.parametrize("space", ["default", "fresh-space", "s" * 300])
def test_an_event_import_leaves_the_log_the_batch_appends_leave(tmp_path, case, space):
    items, existing = CASES[case]
    path = event_file(tmp_path, items)
    imported, appended = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        for db in (imported, appended):
            if existing:
                append_runs(db, items_of(10), space)
        result = envelope(imported, {"type": "arrow_import", "target": "event", "file_path": str(path), "space": space})
        append_runs(appended, items, space)
        refused = sum(1 for t, _ in items if not t)
        assert (result["data"]["rows_imported"], result["data"]["rows_skipped"]) == (len(items) - refused, refused)
        versions = sorted({e[3] for e in log_of(appended, space, [])["range"]})
        logs = [log_of(db, space, versions) for db in (imported, appended)]
        assert logs[0] == logs[1]
        assert logs[0]["chain"]["valid"] and logs[0]["count"]["count"] == len(items) - refused + (10 if existing else 0)
        assert len(versions) == -(-len(items) // RUN) + (1 if existing else 0)
    finally:
        imported.close()
        appended.close()


def test_payloads_of_the_layout_before_them_with_numbers_not_in_stored_form_are_stored_as_appends_store_them(tmp_path):
    """The layout of the payloads before them fits these, their numbers do not:
    each is stored in the form the batch command gives it, as an export shows
    (a read writes every payload anew)."""
    odd = [("t1", '{"i":1.50,"s":"event"}'), ("t2", '{"i":-0,"s":"event"}'), ("t1", '{"i":1E2,"s":"event"}')]
    items = items_of(300) + odd + items_of(300)
    path = event_file(tmp_path, items)
    imported, appended = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        envelope(imported, {"type": "arrow_import", "target": "event", "file_path": str(path)})
        append_runs(appended, items, "default")
        payloads = []
        for name, db in (("imported", imported), ("appended", appended)):
            out = tmp_path / f"{name}.parquet"
            envelope(db, {"type": "arrow_export", "primitive": "event", "format": "parquet", "path": str(out)})
            payloads.append(pyarrow.parquet.read_table(out).column("payload").to_pylist())
        assert payloads[0] == payloads[1]
        assert payloads[0][300:303] != [p for _, p in odd]
    finally:
        imported.close()
        appended.close()


def test_an_event_import_into_a_durable_database_commits_each_run_itself(tmp_path):
    """Storage takes runs together only in memory; a durable log gets the same events run by run."""
    items = items_of(2 * RUN + 3, refused_every=50)
    path = event_file(tmp_path, items)
    durable, memory = open_durable(tmp_path / "db"), _velmordb.Handle.open_cache()
    try:
        for db in (durable, memory):
            envelope(db, {"type": "arrow_import", "target": "event", "file_path": str(path)})
        logs = [log_of(db, "default", []) for db in (durable, memory)]
        # A durable database numbers its commits from elsewhere.
        for log in logs:
            log["range"] = [e[:3] for e in log["range"]]
            for key in [k for k in log if isinstance(k, tuple)]:
                log[key] = [e[:3] for e in log[key]]
        assert logs[0] == logs[1]
        assert logs[0]["chain"]["valid"]
    finally:
        durable.close()
        memory.close()


def test_a_bad_row_in_a_later_run_leaves_nothing_written(tmp_path):
    items = items_of(3 * RUN)
    items[2 * RUN + 7] = ("t1", "{not json")
    path = tmp_path / "events.jsonl"
    path.write_text("".join(json.dumps({"event_type": t, "payload": p}) + "\n" for t, p in items))
    db = _velmordb.Handle.open_cache()
    try:
        code, message = failure(db, {"type": "arrow_import", "target": "event", "file_path": str(path)})
        assert code == "invalid_argument.executor.arrow_event"
        assert message.startswith("event import payload cell is not valid JSON")
        assert envelope(db, {"type": "event_count"})["data"]["count"] == 0
        assert envelope(db, {"type": "event_list_types"})["data"]["items"] == []
    finally:
        db.close()
