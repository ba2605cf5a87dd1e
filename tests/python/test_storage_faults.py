"""A durable database under load and faults: one valid command completes on any budget (or is refused at once),
and a fault ends in a clear, non-retryable error when retrying cannot help, with nothing acknowledged lost."""

import base64
import json
import random
import threading

import pytest
from _velmordb import VelmorNativeError

from conftest import b64, data, failure_status, open_durable, run

MIB = 1 << 20


def mixed_load(db, rng, commands):
    """A mix of writes and reads as a user's application makes them: kv puts, JSON documents, events, vectors and
    point reads."""
    run(db, {"type": "vector_create_collection", "collection": "v", "dimension": 64, "metric": "cosine"})
    for i in range(commands):
        r = rng.random()
        if r < 0.5:
            run(db, {"type": "kv_put", "key": b64(f"k{rng.randrange(20000)}"), "value": b64(rng.randbytes(rng.randrange(100, 20000)))})
        elif r < 0.65:
            run(db, {"type": "json_set", "key": f"d{rng.randrange(5000)}", "path": "$",
                     "value": {"a": rng.random(), "t": "x" * rng.randrange(10, 500)}})
        elif r < 0.75:
            run(db, {"type": "event_append", "event_type": "e", "payload": {"i": i, "s": "y" * rng.randrange(10, 500)}})
        elif r < 0.85:
            run(db, {"type": "vector_upsert", "collection": "v", "key": f"v{rng.randrange(5000)}",
                     "vector": [rng.random() for _ in range(64)]})
        else:
            run(db, {"type": "kv_get", "key": b64(f"k{rng.randrange(20000)}")})


def answered(db, command, within=120):
    """Runs a command on a thread and returns ("ok", envelope) or ("error", status); a command still waiting
    after `within` seconds fails the test instead of hanging it."""
    result = {}

    def go():
        try:
            result["answer"] = ("ok", json.loads(run(db, command)))
        except Exception as error:  # noqa: BLE001 - the error status is what the test looks at
            result["answer"] = ("error", json.loads(error.args[0]) if error.args and error.args[0].startswith("{")
                                else str(error))

    thread = threading.Thread(target=go)
    thread.start()
    thread.join(within)
    assert not thread.is_alive(), f"{command['type']} never returned"
    return result["answer"]


@pytest.mark.parametrize("budget", [MIB, 4 * MIB])
def test_one_large_command_completes_after_a_backlog_on_a_small_budget(tmp_path, budget):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=budget)
    mixed_load(db, random.Random(3), 2900)
    big_event = {f"m{i}": i for i in range(30000)}
    big_value = bytes(range(256)) * (15 * MIB // 256)
    document = {"s": "q" * MIB}

    kind, answer = answered(db, {"type": "event_append", "event_type": "big", "payload": big_event})
    assert kind == "ok", answer
    sequence = answer["data"]["sequence"]
    assert answered(db, {"type": "kv_put", "key": b64("huge"), "value": b64(big_value)})[0] == "ok"
    assert answered(db, {"type": "json_set", "key": "bigdoc", "path": "$", "value": document})[0] == "ok"
    # A key storage cannot encode is refused at once, not after waiting for memory.
    kind, status = answered(db, {"type": "kv_put", "key": b64(b"k" * 1_400_000), "value": b64("v")})
    assert kind == "error" and status["code"] == "invalid_argument.engine.persistence", status
    assert "too large" in status["message"]
    # And the database goes on taking ordinary writes.
    run(db, {"type": "kv_put", "key": b64("after"), "value": b64("still")})
    db.close()

    db = open_durable(path, memory_budget=budget)
    try:
        value = data(db, {"type": "kv_get", "key": b64("huge")})["value"]["value"]
        assert base64.b64decode(value) == big_value
        assert data(db, {"type": "json_get", "key": "bigdoc", "path": "$"})["value"]["value"] == document
        assert data(db, {"type": "event_get", "sequence": sequence})["value"]["event"]["payload"] == big_event
        assert base64.b64decode(data(db, {"type": "kv_get", "key": b64("after")})["value"]["value"]) == b"still"
    finally:
        db.close()


def build_damage_fixture(path):
    """A durable database with an object of every family: table objects and their manifest, a branch catalog with
    a fork, a checkpoint snapshot with its timeline segments, and log records written after it."""
    db = open_durable(path, memory_budget=4 * MIB)
    rng = random.Random(5)
    for i in range(1500):
        run(db, {"type": "kv_put", "key": b64(f"k{i % 400}"), "value": b64(rng.randbytes(3000))})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "side"})
    run(db, {"type": "json_set", "key": "doc", "path": "$", "value": {"a": 1}})
    db.close()
    db = open_durable(path, memory_budget=4 * MIB)
    for i in range(50):
        run(db, {"type": "kv_put", "key": b64(f"late{i}"), "value": b64(f"v{i}")})
    del db  # no close: these commits stay in the log only


def read_everything(db):
    """Reads that reach every family: the listing walks the tables, the point reads the log's last rows."""
    for branch in ("default", "side"):
        data(db, {"type": "kv_list", "branch": branch, "limit": 10000})
    data(db, {"type": "kv_get", "key": b64("late7")})
    data(db, {"type": "json_get", "key": "doc", "path": "$"})


def damages(raw):
    """Byte flips at the start, middle and end, and a truncation to half."""
    out = []
    for at in (0, 6, len(raw) // 2, len(raw) - 1):
        if 0 <= at < len(raw):
            flipped = bytearray(raw)
            flipped[at] ^= 0x5A
            out.append((f"flip@{at}", bytes(flipped)))
    out.append(("truncate", raw[: len(raw) // 2]))
    return out


def test_damaged_objects_of_every_family_are_never_called_retryable(tmp_path):
    import shutil

    pristine = tmp_path / "pristine"
    build_damage_fixture(pristine)
    objects = sorted(p.relative_to(pristine) for p in pristine.rglob("*.object@") if "locks" not in p.parts)
    families = {p.parts[0] for p in objects}
    assert {"manifest", "wal", "tables", "snapshots", "timeline"} <= families, families

    seen = {}
    wrong = []
    for relative in objects:
        raw = (pristine / relative).read_bytes()
        for label, damaged in damages(raw) + [("delete", None)]:
            path = tmp_path / "case"
            shutil.rmtree(path, ignore_errors=True)
            shutil.copytree(pristine, path)
            if damaged is None:
                (path / relative).unlink()
            else:
                (path / relative).write_bytes(damaged)
            try:
                db = open_durable(path, memory_budget=4 * MIB)
                try:
                    read_everything(db)
                finally:
                    db.close()
                outcome = "served"
            except VelmorNativeError as error:
                status = json.loads(error.args[0])
                outcome = status["code"]
                if status["retryable"] or status["retry_policy"] != "never" or status["class"] not in (
                        "corruption", "data_loss", "failed_precondition"):
                    wrong.append((str(relative), label, status["code"], status["message"][:300]))
            seen.setdefault(relative.parts[0], set()).add(outcome)
    assert not wrong, "\n".join(map(str, wrong))
    # Damage was detected in every family, not only tolerated.
    for family in ("manifest", "wal", "tables", "snapshots", "timeline"):
        assert any(code != "served" for code in seen[family]), (family, seen[family])


def test_a_read_only_database_directory_names_the_file_and_the_reason(tmp_path):
    import subprocess

    path = tmp_path / "db"
    db = open_durable(path)
    run(db, {"type": "kv_put", "key": b64("a"), "value": b64("b")})
    db.close()
    # An immutable directory refuses every write, even to a privileged process (chmod would not).
    if subprocess.run(["chattr", "-R", "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("the file system cannot mark the directory immutable")
    try:
        with pytest.raises(VelmorNativeError) as excinfo:
            open_durable(path)
        status = json.loads(excinfo.value.args[0])
        assert status["code"] == "failed_precondition.engine.persistence", status
        assert str(path) in status["message"] and "Operation not permitted" in status["message"], status
        assert {"key": "cause", "value": status["message"].split(": ", 1)[1]} in status["details"]
        assert status["retry_policy"] != "same_request"
    finally:
        subprocess.run(["chattr", "-R", "-i", str(path)], check=True)
    db = open_durable(path)
    try:
        assert data(db, {"type": "kv_get", "key": b64("a")})["value"]["value"] == b64("b")
    finally:
        db.close()


def test_writes_held_for_an_unwritable_tables_directory_fail_then_recover(tmp_path):
    import subprocess

    path = tmp_path / "db"
    db = open_durable(path, memory_budget=2 * MIB)
    acknowledged = {}
    rng = random.Random(9)

    def put(i):
        value = rng.randbytes(300)
        run(db, {"type": "kv_put", "key": b64(f"k{i:06d}"), "value": b64(value)})
        acknowledged[i] = value

    for i in range(2000):
        put(i)
    if subprocess.run(["chattr", "-R", "+i", str(path / "tables")], capture_output=True).returncode != 0:
        pytest.skip("the file system cannot mark the directory immutable")
    try:
        status = None
        for i in range(2000, 200000):
            try:
                put(i)
            except VelmorNativeError as error:
                status = json.loads(error.args[0])
                break
        assert status is not None, "writes waiting for a flush that cannot be written must fail"
        assert status["code"] == "failed_precondition.engine.persistence", status
        assert str(path / "tables") in status["message"] and "Operation not permitted" in status["message"], status
    finally:
        subprocess.run(["chattr", "-R", "-i", str(path / "tables")], check=True)
    for i in range(300000, 300500):
        put(i)
    db.close()
    db = open_durable(path, memory_budget=2 * MIB)
    try:
        for i, value in acknowledged.items():
            assert data(db, {"type": "kv_get", "key": b64(f"k{i:06d}")})["value"]["value"] == b64(value), i
    finally:
        db.close()


UNWRITABLE_LOG_CHILD = r"""
import base64, glob, json, subprocess, sys
import _velmordb
path = sys.argv[1]
db = _velmordb.Handle.open_durable(path, durability="standard")
def put(i):
    key = base64.b64encode(b"k%06d" % i).decode()
    db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (key, base64.b64encode(b"v" * 200).decode()))
for i in range(100):
    put(i)
# Every segment: the newest may be the next one, created empty ahead of the
# rotation, while the records still go to the one before it.
segments = sorted(glob.glob(path + "/wal/*.object@"))
made = subprocess.run(["chattr", "+i", *segments], capture_output=True, text=True)
print(json.dumps({"chattr": made.returncode, "why": made.stderr, "segments": segments}), flush=True)
acknowledged, status = 100, None
if made.returncode == 0:
    for i in range(100, 100000):
        try:
            put(i)
        except _velmordb.VelmorNativeError as error:
            status = json.loads(error.args[0])
            break
        acknowledged = i + 1
    subprocess.run(["chattr", "-i", *segments], check=True)
try:
    db.close()
    closed = "ok"
except Exception as error:
    closed = str(error)
print(json.dumps({"status": status, "acknowledged": acknowledged, "closed": closed}), flush=True)
"""


def test_a_log_file_that_refuses_writes_in_standard_mode_answers_an_error_and_the_process_lives(tmp_path):
    import os
    import subprocess
    import sys

    path = tmp_path / "db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", UNWRITABLE_LOG_CHILD, str(path)], capture_output=True, text=True,
                          timeout=120, env=env)
    # A signal (SIGBUS from a store into a mapped file) shows as a negative code.
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    made = lines[0]
    # Root may mark files immutable on this file system; the test is void otherwise, so it fails rather than skips.
    assert made["chattr"] == 0, f"chattr +i failed, the test cannot run here: {made['why']}"
    outcome = lines[1]
    status = outcome["status"]
    assert status is not None, "writes into an immutable log file must fail"
    assert not status["retryable"], status
    text = json.dumps(status)
    assert any(segment in text for segment in made["segments"]) and "Operation not permitted" in text, status
    # Everything acknowledged before the failure is there after a reopen.
    db = open_durable(path)
    try:
        assert data(db, {"type": "kv_count"}) >= outcome["acknowledged"]
        for i in range(outcome["acknowledged"]):
            assert data(db, {"type": "kv_get", "key": b64(f"k{i:06d}")})["value"]["value"] == b64("v" * 200), i
    finally:
        db.close()


@pytest.mark.parametrize("durability", ["always", "standard"])
@pytest.mark.parametrize("fate", ["removed", "replaced"])
def test_writes_to_a_removed_or_replaced_directory_fail_and_nothing_is_created_there(tmp_path, durability, fate):
    import shutil
    import time

    path = tmp_path / "db"
    db = open_durable(path, durability=durability)
    for i in range(20):
        run(db, {"type": "kv_put", "key": b64(f"k{i}"), "value": b64("v")})
    # The database's own background work may create a file in a folder that
    # rmtree is emptying, so another program's removal takes a few tries.
    for attempt in range(100):
        try:
            shutil.rmtree(path)
            break
        except OSError:
            if attempt == 99:
                raise
            time.sleep(0.01)
    if fate == "replaced":
        path.mkdir()
        (path / "unrelated.txt").write_text("another program's directory")
    status = None
    deadline = time.monotonic() + 60
    # Standard durability finds the directory gone when the log next syncs,
    # rotates or hands tables to storage: values of 64 KiB get there soon on
    # any machine.
    value = b64("lost?" * 13108)
    while status is None and time.monotonic() < deadline:
        try:
            run(db, {"type": "kv_put", "key": b64("after"), "value": value})
        except VelmorNativeError as error:
            status = json.loads(error.args[0])
    assert status is not None, "writes into a directory that is gone must fail"
    details = {d["key"]: d["value"] for d in status.get("details") or []}
    if durability == "standard" and details.get("reason") == "WAL writer is halted; reopen before appending":
        # Under standard durability the timer's sync may find the log's file
        # gone before any write does (a slow run makes that likely): it halts
        # the writer, and the next write is refused as halted, without the
        # cause the timer met; it may be retried after a reopen.
        assert status["code"] == "unsupported.engine.persistence_capability", status
        assert details["capability"] == "commit_durability", status
        assert status["retryable"], status
    else:
        # The log's own file found gone, or the directory found removed or replaced.
        assert "vanished" in status["message"] or (str(path) in status["message"] and fate in status["message"]), status
        assert not status["retryable"], status
    try:
        db.close()
    except RuntimeError:
        pass
    # Nothing was created at the old path: it is gone, or still only the other program's directory.
    if fate == "removed":
        assert not path.exists()
    else:
        assert sorted(p.name for p in path.iterdir()) == ["unrelated.txt"]


@pytest.mark.parametrize("fate", ["removed", "replaced"])
def test_close_after_the_directory_went_away_in_standard_mode_reports_the_loss(tmp_path, fate):
    import shutil
    import time

    path = tmp_path / "db"
    db = open_durable(path, durability="standard")
    for i in range(20):
        run(db, {"type": "kv_put", "key": b64(f"k{i}"), "value": b64("v")})
    # Background maintenance may still publish a file into the directory while it is being removed;
    # the removal is done again until the directory is gone.
    for _ in range(100):
        try:
            shutil.rmtree(path)
            break
        except OSError:
            time.sleep(0.02)
    assert not path.exists()
    if fate == "replaced":
        path.mkdir()
    # Writes go on being acknowledged only until the log's next sync finds the directory gone.
    status = None
    deadline = time.monotonic() + 60
    while status is None and time.monotonic() < deadline:
        try:
            run(db, {"type": "kv_put", "key": b64("after"), "value": b64("v" * 100)})
        except VelmorNativeError as error:
            status = json.loads(error.args[0])
    assert status is not None, "writes into a directory that is gone must fail"
    with pytest.raises(VelmorNativeError):
        run(db, {"type": "kv_put", "key": b64("later"), "value": b64("v")})
    # The close cannot bring the log to a synced end, and says so instead of succeeding.
    with pytest.raises(RuntimeError) as excinfo:
        db.close()
    closed = str(excinfo.value)
    assert "vanished" in closed or (str(path) in closed and fate in closed), closed
    # The runtime is closed all the same: a second close has nothing left to report.
    db.close()


@pytest.mark.parametrize("runtime", ["memory", "durable"])
def test_deleting_a_branch_with_a_live_fork_answers_the_same_on_both_runtimes(tmp_path, runtime):
    import _velmordb

    def open_db():
        return _velmordb.Handle.open_cache() if runtime == "memory" else open_durable(tmp_path / "db")

    db = open_db()
    run(db, {"type": "branch_create", "branch": "p"})
    run(db, {"type": "kv_put", "branch": "p", "key": b64("a"), "value": b64("1")})
    run(db, {"type": "branch_fork_current", "source": "p", "branch": "c"})
    run(db, {"type": "kv_put", "branch": "p", "key": b64("b"), "value": b64("2")})

    # The fork still reads the source's rows at its fork version: refused, and nothing changes.
    status = failure_status(db, {"type": "branch_delete", "branch": "p"})
    assert status["code"] == "failed_precondition.engine.branch_has_children", status
    names = {b["name"] for b in data(db, {"type": "branch_list"})["items"]}
    assert {"p", "c"} <= names
    assert data(db, {"type": "kv_get", "branch": "c", "key": b64("a")})["value"]["value"] == b64("1")
    assert data(db, {"type": "kv_get", "branch": "p", "key": b64("b")})["value"]["value"] == b64("2")
    # Once the fork is gone, so can the source be.
    run(db, {"type": "branch_delete", "branch": "c"})
    run(db, {"type": "branch_delete", "branch": "p"})
    names = {b["name"] for b in data(db, {"type": "branch_list"})["items"]}
    assert names == {"default"}
    db.close()
    if runtime == "durable":
        db = open_db()
        try:
            assert {b["name"] for b in data(db, {"type": "branch_list"})["items"]} == {"default"}
        finally:
            db.close()


@pytest.mark.parametrize("kind", ["branch_fork_current", "branch_fork_at_version"])
def test_a_fork_whose_branch_catalog_cannot_be_written_fails_and_a_retry_then_forks(tmp_path, kind):
    import subprocess

    path = tmp_path / "db"
    db = open_durable(path)
    try:
        put = data(db, {"type": "kv_put", "key": b64("a"), "value": b64("1")})
        run(db, {"type": "kv_put", "key": b64("b"), "value": b64("2")})
        fork = {"type": kind, "source": "default", "branch": "side"}
        if kind == "branch_fork_at_version":
            fork["version"] = put["commit"]["version"]
        # The manifest directory refuses new files: the fork's branch catalog cannot be published.
        if subprocess.run(["chattr", "+i", str(path / "manifest")], capture_output=True).returncode != 0:
            pytest.skip("the file system cannot mark the directory immutable")
        try:
            status = failure_status(db, fork)
            assert status["code"] == "failed_precondition.engine.persistence", status
            assert "failed to publish branch catalog manifest" in status["message"], status
            names = {b["name"] for b in data(db, {"type": "branch_list"})["items"]}
            assert names == {"default"}, names
        finally:
            subprocess.run(["chattr", "-i", str(path / "manifest")], check=True)
        # The failed fork left nothing in the way: the same request now forks, and the fork reads its rows.
        run(db, fork)
        assert data(db, {"type": "kv_get", "branch": "side", "key": b64("a")})["value"]["value"] == b64("1")
        run(db, {"type": "kv_put", "branch": "side", "key": b64("c"), "value": b64("3")})
    finally:
        db.close()
    db = open_durable(path)
    try:
        names = {b["name"] for b in data(db, {"type": "branch_list"})["items"]}
        assert names == {"default", "side"}, names
        assert data(db, {"type": "kv_get", "branch": "side", "key": b64("a")})["value"]["value"] == b64("1")
        assert data(db, {"type": "kv_get", "branch": "side", "key": b64("c")})["value"]["value"] == b64("3")
    finally:
        db.close()
