"""A database opens again under the memory budget it was written with: whatever the engine let itself write under a
budget (large values that carry a table past its rotation size, forks whose rows live in memory, mixed primitives),
closed cleanly or killed, the open under the same budget recovers every acknowledged row. A budget the open cannot
work within is refused as an argument the same open can never succeed with."""

import base64
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import _velmordb
from _velmordb import VelmorNativeError

from conftest import native_status

MIB = 1 << 20


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def mixed(seed, commands, large_every, large_bytes):
    """About `commands` writes over kv, JSON, events, vectors, graph edges and branches (a fork among them), with a
    large kv value every `large_every` commands; yields each command."""
    rng = random.Random(seed)
    yield {"type": "vector_create_collection", "collection": "c", "dimension": 8, "metric": "cosine"}
    yield {"type": "graph_create", "graph": "g"}
    branch = "default"
    for i in range(commands):
        r = rng.random()
        if i == commands // 3:
            # From here on half the writes go to a fork, whose rows the open rebuilds in memory.
            yield {"type": "branch_fork_current", "source": "default", "branch": "fork"}
            branch = "fork"
        elif i % large_every == large_every - 1:
            size = large_bytes + rng.randrange(large_bytes // 8)
            yield {"type": "kv_put", "branch": rng.choice([branch, "default"]), "key": b64(f"large{i}"),
                   "value": b64(bytes([i % 251]) * size)}
        elif r < 0.45:
            yield {"type": "kv_put", "branch": rng.choice([branch, "default"]), "key": b64(f"k{rng.randrange(4000)}"),
                   "value": b64(rng.randbytes(rng.randrange(8, 300)))}
        elif r < 0.6:
            yield {"type": "json_set", "key": f"d{rng.randrange(600)}", "path": "$",
                   "value": {"n": i, "text": "x" * rng.randrange(200)}}
        elif r < 0.7:
            yield {"type": "event_append", "event_type": "tick", "payload": {"i": i}}
        elif r < 0.8:
            yield {"type": "vector_upsert", "collection": "c", "key": f"v{rng.randrange(900)}",
                   "vector": [rng.random() + 0.01 for _ in range(8)]}
        elif r < 0.97:
            a, b = rng.randrange(300), rng.randrange(300)
            yield {"type": "graph_add_node", "graph": "g", "node_id": f"n{a}"}
            yield {"type": "graph_add_node", "graph": "g", "node_id": f"n{b}"}
            yield {"type": "graph_add_edge", "graph": "g", "src": f"n{a}", "edge_type": "t", "dst": f"n{b}"}
        else:
            yield {"type": "branch_create", "branch": f"b{i}"}


def small_puts_and_one_large(seed, puts=1500, large_bytes=400_000):
    for i in range(puts):
        if i == puts // 2:
            yield {"type": "kv_put", "key": b64("large"), "value": b64(b"L" * large_bytes)}
        yield {"type": "kv_put", "key": b64(f"s{i:05d}"), "value": b64(f"value-{i}-{seed}" * 3)}


WORKLOADS = {
    "mixed with 0.5 MB values": lambda: mixed(7, 2900, 97, 500_000),
    "small puts and one 400 KB put": lambda: small_puts_and_one_large(3),
}


def expected_state(commands):
    """What the commands leave, as the checks below read it back."""
    kv, docs, events, vectors, edges, nodes = {}, {}, 0, set(), set(), set()
    branches = {"default"}
    for command in commands:
        kind = command["type"]
        if kind == "kv_put":
            kv[(command.get("branch", "default"), command["key"])] = command["value"]
        elif kind == "branch_fork_current":
            # The fork starts with every row its source holds.
            for (branch, key), value in list(kv.items()):
                if branch == command["source"]:
                    kv[(command["branch"], key)] = value
            branches.add(command["branch"])
        elif kind == "json_set":
            docs[command["key"]] = command["value"]
        elif kind == "event_append":
            events += 1
        elif kind == "vector_upsert":
            vectors.add(command["key"])
        elif kind == "graph_add_node":
            nodes.add(command["node_id"])
        elif kind == "graph_add_edge":
            edges.add((command["src"], command["dst"]))
        elif kind == "branch_create":
            branches.add(command["branch"])
    return {"kv": kv, "docs": docs, "events": events, "vectors": len(vectors), "nodes": len(nodes),
            "edges": len(edges), "branches": branches}


def data(db, command):
    return json.loads(db.execute(json.dumps(command)))["data"]


def write_all(db, commands):
    for command in commands:
        db.execute(json.dumps(command))


def check_every_row(db, want):
    for (branch, key), value in want["kv"].items():
        got = data(db, {"type": "kv_get", "branch": branch, "key": key})
        assert got["found"] and got["value"]["value"] == value, (branch, base64.b64decode(key))
    for key, value in want["docs"].items():
        got = data(db, {"type": "json_get", "key": key, "path": "$"})
        assert got["found"] and got["value"]["value"] == value, key
    assert data(db, {"type": "event_count"})["count"] == want["events"]
    if want["vectors"]:
        assert data(db, {"type": "vector_count", "collection": "c"}) == want["vectors"]
    if want["nodes"]:
        info = data(db, {"type": "graph_get_meta", "graph": "g"})
        assert (info["node_count"], info["edge_count"]) == (want["nodes"], want["edges"])
    listed = {item["name"] for item in data(db, {"type": "branch_list"})["items"]}
    assert want["branches"] <= listed


CHILD = textwrap.dedent("""
    import json, os, signal, sys
    sys.path.insert(0, sys.argv[3])
    import _velmordb
    from test_budget_reopen import WORKLOADS, write_all
    db = _velmordb.Handle.open_durable(sys.argv[1], memory_budget=int(sys.argv[2]))
    write_all(db, WORKLOADS[sys.argv[4]]())
    # Every write above was acknowledged; the process dies without closing.
    os.kill(os.getpid(), signal.SIGKILL)
""")


def write_and_kill(path, budget, workload):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD, str(path), str(budget), os.path.dirname(__file__), workload],
                           env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == -9, child.stderr


@pytest.mark.parametrize("ending", ["closed", "killed"])
@pytest.mark.parametrize("workload", sorted(WORKLOADS))
def test_written_under_a_budget_opens_under_it_with_every_row(tmp_path, workload, ending):
    budget = 4 * MIB
    path = tmp_path / "db"
    if ending == "closed":
        db = _velmordb.Handle.open_durable(str(path), memory_budget=budget)
        write_all(db, WORKLOADS[workload]())
        db.close()
    else:
        write_and_kill(path, budget, workload)
    want = expected_state(WORKLOADS[workload]())
    # Twice: the first open may itself flush and checkpoint what it replayed.
    for _ in range(2):
        db = _velmordb.Handle.open_durable(str(path), memory_budget=budget)
        try:
            check_every_row(db, want)
        finally:
            db.close()


@pytest.mark.parametrize("budget", [1 * MIB, 2 * MIB, 3 * MIB, 8 * MIB])
def test_every_budget_from_the_minimum_opens_what_it_wrote(tmp_path, budget):
    # Values up to about a sixth of the budget: the commit a table rotates past its size with, at every budget.
    commands = list(mixed(budget, 900, 61, budget // 6))
    path = tmp_path / "db"
    db = _velmordb.Handle.open_durable(str(path), memory_budget=budget)
    write_all(db, commands)
    db.close()
    db = _velmordb.Handle.open_durable(str(path), memory_budget=budget)
    try:
        check_every_row(db, expected_state(commands))
    finally:
        db.close()


def test_a_budget_below_the_minimum_is_refused_for_good_and_names_it(tmp_path):
    with pytest.raises(VelmorNativeError) as excinfo:
        _velmordb.Handle.open_durable(str(tmp_path / "db"), memory_budget=MIB - 1)
    status = native_status(excinfo)
    assert (status["code"], status["retryable"], status["retry_policy"]) == (
        "invalid_argument.engine.persistence", False, "never")
    details = {d["key"]: d["value"] for d in status["details"]}
    assert (details["field"], details["minimum_bytes"]) == ("memory_budget", str(MIB))


def test_a_budget_too_small_for_what_a_larger_one_wrote_is_refused_for_good(tmp_path):
    # Written under 256 MiB, the rows are flushed as one table of about 90k keys whose filter and index are
    # larger than the 64 KiB reader pool of 1 MiB. (Under 64 MiB the flushed tables fit that pool one by one,
    # and only a compaction merging them made one that did not: a close stops a compaction under way.)
    path = str(tmp_path / "db")
    db = _velmordb.Handle.open_durable(path, memory_budget=256 * MIB)
    entries = [{"key": b64(f"key{i:07d}"), "value": b64("v")} for i in range(120_000)]
    for start in range(0, len(entries), 2000):
        db.execute(json.dumps({"type": "kv_batch_put", "entries": entries[start:start + 2000]}))
    db.close()
    for _ in range(2):
        with pytest.raises(VelmorNativeError) as excinfo:
            _velmordb.Handle.open_durable(path, memory_budget=MIB)
        status = native_status(excinfo)
        assert (status["code"], status["retryable"], status["retry_policy"]) == (
            "invalid_argument.engine.persistence", False, "never")
        details = {d["key"]: d["value"] for d in status["details"]}
        assert details["field"] == "memory_budget" and details["resource"] == "table_reader"
        assert int(details["requested_bytes"]) > int(details["limit_bytes"]) == MIB // 16
    # Nothing was lost: the budget it was written with opens it.
    db = _velmordb.Handle.open_durable(path, memory_budget=256 * MIB)
    try:
        assert data(db, {"type": "kv_count"}) == len(entries)
    finally:
        db.close()


def test_one_key_history_larger_than_the_reader_pool_reopens_under_its_budget(tmp_path):
    # A counter rewritten on every commit, its history kept: the versions of one key never span two tables, so
    # one table holds them all, with a filter and index larger than the 256 KiB reader pool of 4 MiB.
    path = str(tmp_path / "db")
    options = {"memory_budget": 4 * MIB, "retained_history_window": 10**9}
    db = _velmordb.Handle.open_durable(path, **options)
    key = b64("counter")
    versions = [data(db, {"type": "kv_put", "key": key, "value": b64(str(i))})["commit"]["version"]
                for i in range(160_000)]
    db.close()
    for _ in range(2):
        db = _velmordb.Handle.open_durable(path, **options)
        try:
            for i in (0, 77_777, len(versions) - 1):
                got = data(db, {"type": "kv_get", "key": key, "as_of": versions[i]})
                assert got["value"]["value"] == b64(str(i))
        finally:
            db.close()
