"""Shared fixtures and helpers for the end-to-end tests through `_velmordb`."""

import base64
import hashlib
import json
import os
import struct
import time
from pathlib import Path

import pytest

import _velmordb
from _velmordb import VelmorNativeError


def child_pythonpath(*first):
    """PYTHONPATH for a child process: `first`, then the directories this test
    run took `_velmordb` and `velmordb` from, so a child runs the same build
    (the sanitized one under scripts/sanitize.sh) on any checkout."""
    import velmordb
    dirs = [*map(str, first), str(Path(_velmordb.__file__).resolve().parent),
            str(Path(velmordb.__file__).resolve().parent.parent)]
    return os.pathsep.join(dict.fromkeys(dirs))


@pytest.fixture
def db():
    handle = _velmordb.Handle.open_cache()
    yield handle
    handle.close()


def native_status(excinfo):
    """The error-status object a VelmorNativeError carries."""
    assert len(excinfo.value.args) == 1
    return json.loads(excinfo.value.args[0])


def run(db, command):
    """Executes a command given as a Python object; returns the envelope text."""
    return db.execute(json.dumps(command, separators=(",", ":")))


def envelope(db, command):
    return json.loads(run(db, command))


def failure_status(db, command):
    """Runs a command that must fail; returns its whole error-status object."""
    with pytest.raises(VelmorNativeError) as excinfo:
        run(db, command)
    return native_status(excinfo)


def outcome(call):
    """What a call answered, without the parts that differ between two runs
    of it on two databases: the commit stamps (of a batch and of each of its
    items) and the reference ids of item errors."""
    try:
        envelope = json.loads(call())
    except VelmorNativeError as error:
        status = json.loads(error.args[0])
        return ("native", status["code"], status["message"])
    except ValueError as error:
        return ("value", str(error))
    data = envelope["data"]
    data.pop("commit", None)
    for item in data.get("items") or []:
        item.pop("commit", None)
        if item.get("error"):
            item["error"].pop("reference_id", None)
    return ("ok", envelope)


def failure(db, command):
    """Runs a command that must fail; returns its (code, message)."""
    status = failure_status(db, command)
    return status["code"], status["message"]


def b64(text):
    """Base64 text of a str (UTF-8) or of bytes."""
    return base64.b64encode(text.encode() if isinstance(text, str) else bytes(text)).decode()


_commits_seen = {"started_us": 0, "last": None}


@pytest.fixture(autouse=True)
def _commit_clock():
    """What check_commit compares a commit with: the instant the test began
    and the commit it saw last."""
    _commits_seen.update(started_us=time.time_ns() // 1000, last=None)
    yield


def check_commit(commit, put_count, delete_count, durability="not_durable"):
    """A write's commit record: its key order, figures and counts; a version
    and a timestamp above those of the commit checked before it in the test
    (one database per test); and its wall-clock instant in microseconds
    between the test's start and now (a commit made by the caller, never an
    import imposing its timestamps)."""
    assert list(commit) == ["version", "timestamp", "committed_at", "durability", "put_count", "delete_count"]
    assert isinstance(commit["version"], int) and commit["version"] > 0
    assert isinstance(commit["timestamp"], int) and commit["timestamp"] > 0
    last = _commits_seen["last"]
    if last is not None:
        assert commit["version"] > last["version"], (last, commit)
        assert commit["timestamp"] > last["timestamp"], (last, commit)
    _commits_seen["last"] = commit
    assert _commits_seen["started_us"] <= commit["committed_at"] <= time.time_ns() // 1000, commit
    assert commit["durability"] == durability
    assert (commit["put_count"], commit["delete_count"]) == (put_count, delete_count)


def event_hash(event):
    """The chain rule: SHA-256 over the sequence, the type, the event timestamp,
    the compact payload text and the previous hash."""
    text = json.dumps(event["payload"], separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
    kind = event["event_type"].encode()
    h = hashlib.sha256()
    h.update(struct.pack("<Q", event["sequence"]))
    h.update(struct.pack("<I", len(kind)) + kind)
    h.update(struct.pack("<Q", event["timestamp"]))
    h.update(struct.pack("<I", len(text)) + text)
    h.update(bytes.fromhex(event["previous_hash"]))
    return h.hexdigest()


PROVIDER_VARIABLES = (
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
    "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL",
)


class InferenceEnv:
    """Temporary models directory, home and configuration directory.

    The executor takes the configuration path and the models directory when
    it is built, so variables are set before `open()`.
    """

    def __init__(self, monkeypatch, tmp_path):
        self.monkeypatch = monkeypatch
        self.models_dir = tmp_path / "models"
        self.home = tmp_path / "home"
        self.config_home = tmp_path / "xdg"
        for d in (self.models_dir, self.home, self.config_home):
            d.mkdir()
        self.config_file = self.config_home / "velmor" / "config.toml"
        monkeypatch.setenv("VELMOR_MODELS_DIR", str(self.models_dir))
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.setenv("XDG_CONFIG_HOME", str(self.config_home))
        for name in PROVIDER_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        self.handles = []

    def setenv(self, name, value):
        self.monkeypatch.setenv(name, value)

    def write_config(self, text):
        self.config_file.parent.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(text)

    def open(self):
        handle = _velmordb.Handle.open_cache()
        self.handles.append(handle)
        return handle

    def close(self):
        for handle in self.handles:
            handle.close()


@pytest.fixture
def inference_env(monkeypatch, tmp_path):
    env = InferenceEnv(monkeypatch, tmp_path)
    yield env
    env.close()


# Graph commands.

CREATED = {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
UPDATED = {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}
DELETED = {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
NOT_FOUND = {"applied": False, "kind": "not_found", "matched": False, "affected_count": 0}


def data(db, command):
    return envelope(db, command)["data"]


def listed_count(db, branch, prefix=None, as_of=None):
    """The live keys of a branch as kv_list pages them (optionally under a prefix, as of a version): the scan a
    count must agree with."""
    count, cursor = 0, None
    while True:
        command = {"type": "kv_list", "branch": branch, "limit": 1000}
        if prefix:
            command["prefix"] = b64(prefix)
        if as_of is not None:
            command["as_of"] = as_of
        if cursor is not None:
            command["cursor"] = cursor
        page = data(db, command)
        count += len(page["items"])
        if not page["has_more"]:
            return count
        cursor = page["cursor"]


def create(db, graph="g", **extra):
    return data(db, {"type": "graph_create", "graph": graph, **extra})


def add_node(db, node_id, graph="g", **extra):
    return data(db, {"type": "graph_add_node", "graph": graph, "node_id": node_id, **extra})


def add_edge(db, src, dst, edge_type="knows", graph="g", **extra):
    return data(db, {"type": "graph_add_edge", "graph": graph, "src": src, "edge_type": edge_type, "dst": dst, **extra})


def meta(db, graph="g", **extra):
    return data(db, {"type": "graph_get_meta", "graph": graph, **extra})


@pytest.fixture
def hub(monkeypatch, tmp_path):
    """A local hub and an environment in which nothing else names a hub.

    The working directory is a fresh directory holding ".git", so no project
    configuration file above it is read; the user configuration directory is
    empty."""
    from hub_server import LocalHub

    for name in ("VELMOR_HUB_URL", "VELMOR_HUB_TIMEOUT_SECONDS", "VELMOR_HOST_MEMORY_BYTES"):
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "work"
    (work / ".git").mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    server = LocalHub()
    yield server
    server.close()


# Durable databases.

def open_durable(path, **options):
    return _velmordb.Handle.open_durable(str(path), **options)


def stored_objects(path, family="tables", suffix=".object@"):
    """The object files under one family of a durable database, sorted. The database may be open: os.walk skips
    a level folder that background work removes while it is walked, where Path.rglob raises."""
    return sorted(Path(root) / name for root, _, names in os.walk(Path(path) / family)
                  for name in names if name.endswith(suffix))


def wait_until(condition, interval=0.05, describe=None, give_up_after=240.0):
    """Waits for background work the test needs to have happened (a quiet-time checkpoint, a pruning, a
    materialization): polls `condition` until it answers a true value, and returns that value. The bound sits
    below the per-test time limit (pytest-timeout, set in pyproject.toml) so that work which never comes fails
    with what the test last saw (`describe()`, when given) rather than a bare timeout."""
    deadline = time.monotonic() + give_up_after
    while not (answer := condition()):
        if time.monotonic() > deadline:
            seen = describe() if describe is not None else "no description"
            raise AssertionError(f"gave up after {give_up_after:.0f} s waiting for {condition.__name__}; last seen: {seen}")
        time.sleep(interval)
    return answer


def last_commit(db, command):
    """Runs a write; returns the commit record its answer carries."""
    answer = envelope(db, command)["data"]
    return answer["commit"]


def durable_workload(db):
    """Writes kv rows, JSON documents, events and spaces on two branches, forks,
    deletes and re-creates a branch. Returns the commit timestamps that end
    each stage, for reads back in time, with the wall-clock instant of each."""
    stamps = []

    def stage_end(command):
        commit = last_commit(db, command)
        stamps.append((commit["timestamp"], commit["committed_at"]))
        return commit

    for i in range(5):
        run(db, {"type": "kv_put", "key": b64(f"k{i}"), "value": b64(f"v{i}")})
    run(db, {"type": "kv_put", "key": b64("k1"), "value": b64("v1-again")})
    first = stage_end({"type": "kv_delete", "key": b64("k2")})

    run(db, {"type": "json_set", "key": "doc", "path": "$", "value": {"a": 1, "tags": ["x"]}})
    run(db, {"type": "json_set", "key": "doc", "path": "b", "value": {"nested": True}})
    for event_type, payload in [("a", {"n": 1}), ("b", {"n": 2}), ("a", {"n": 3})]:
        run(db, {"type": "event_append", "event_type": event_type, "payload": payload})
    stage_end({"type": "json_set", "key": "doc2", "path": "$", "value": "text"})

    run(db, {"type": "space_create", "space": "s1"})
    run(db, {"type": "kv_put", "space": "s1", "key": b64("k0"), "value": b64("in-s1")})
    run(db, {"type": "event_append", "space": "s1", "event_type": "c", "payload": {"s": 1}})
    run(db, {"type": "space_create", "space": "gone"})
    run(db, {"type": "kv_put", "space": "gone", "key": b64("g"), "value": b64("g")})
    run(db, {"type": "space_delete", "space": "gone", "force": True})
    stage_end({"type": "json_set", "space": "s1", "key": "doc", "path": "$", "value": [1, 2, 3]})

    run(db, {"type": "branch_fork_current", "source": "default", "branch": "feature"})
    run(db, {"type": "kv_put", "branch": "feature", "key": b64("k1"), "value": b64("on-feature")})
    run(db, {"type": "event_append", "branch": "feature", "event_type": "f", "payload": {}})
    run(db, {"type": "branch_create", "branch": "temp"})
    run(db, {"type": "kv_put", "branch": "temp", "key": b64("old"), "value": b64("deleted with the branch")})
    run(db, {"type": "branch_delete", "branch": "temp"})
    run(db, {"type": "branch_create", "branch": "temp"})
    run(db, {"type": "kv_put", "branch": "temp", "key": b64("new"), "value": b64("kept")})
    stage_end({"type": "kv_put", "key": b64("k3"), "value": b64("after-fork")})

    # A fork of an earlier version, a merge, a JSON index and a graph.
    run(db, {"type": "branch_fork_at_version", "source": "default", "branch": "early", "version": first["version"]})
    run(db, {"type": "kv_put", "branch": "early", "key": b64("k9"), "value": b64("early")})
    run(db, {"type": "branch_merge", "source": "early", "target": "default"})
    run(db, {"type": "json_create_index", "name": "by_a", "field_path": "a", "index_type": "numeric"})
    run(db, {"type": "graph_create", "graph": "g"})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "n1", "properties": {"p": 1}})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "n2"})
    stage_end({"type": "graph_add_edge", "graph": "g", "src": "n1", "edge_type": "knows", "dst": "n2"})
    return stamps


def durable_reads(db, stamps):
    """Every read the workload's data answers, as raw envelopes keyed by a label."""
    reads = {}

    def read(label, command):
        try:
            reads[label] = run(db, command)
        except VelmorNativeError as error:
            reads[label] = "error " + error.args[0]

    read("branch_list", {"type": "branch_list"})
    read("json indexes", {"type": "json_list_indexes"})
    read("graph meta", {"type": "graph_get_meta", "graph": "g"})
    read("graph nodes", {"type": "graph_list_nodes", "graph": "g"})
    read("graph neighbors", {"type": "graph_neighbors", "graph": "g", "node_id": "n1", "direction": "outgoing"})
    for branch in ["default", "feature", "temp", "early"]:
        read(f"{branch} spaces", {"type": "space_list", "branch": branch})
        read(f"{branch} describe", {"type": "describe", "branch": branch})
        # Whether this open created the database is the one fact a reopen changes.
        described = json.loads(reads[f"{branch} describe"])
        assert described["data"]["config"].pop("created") in (True, False)
        reads[f"{branch} describe"] = json.dumps(described)
        read(f"{branch} branch_get", {"type": "branch_get", "branch": branch})
        for space in ["default", "s1"]:
            at = {"branch": branch, "space": space}
            read(f"{branch}/{space} kv_list", {"type": "kv_list", **at})
            read(f"{branch}/{space} json_list", {"type": "json_list", **at})
            read(f"{branch}/{space} events", {"type": "event_range", "start_seq": 0, "direction": "forward", **at})
            read(f"{branch}/{space} chain", {"type": "event_verify_chain", **at})
            for key in ["k0", "k1", "k2", "k3", "k9", "old", "new"]:
                read(f"{branch}/{space} kv_history {key}", {"type": "kv_history", "key": b64(key), **at})
            read(f"{branch}/{space} doc", {"type": "json_get", "key": "doc", "path": "$", **at})
            read(f"{branch}/{space} doc history", {"type": "json_history", "key": "doc", **at})
    read("gone space", {"type": "kv_get", "space": "gone", "key": b64("g")})
    for i, (stamp, instant) in enumerate(stamps):
        read(f"as_of {i} kv_list", {"type": "kv_list", "as_of": stamp})
        read(f"as_of {i} doc", {"type": "json_get", "key": "doc", "path": "$", "as_of": stamp})
        read(f"as_of {i} events", {"type": "event_count", "as_of": stamp})
        read(f"as_of {i} s1", {"type": "kv_list", "space": "s1", "as_of": stamp})
        read(f"as_of_time {i} kv_list", {"type": "kv_list", "as_of_time": instant})
        read(f"as_of_time {i} feature", {"type": "kv_list", "branch": "feature", "as_of_time": instant})
    return reads


# ---- skips -----------------------------------------------------------------
# A skipped test is a test that did not run: the run fails on any skip the
# machine has not declared as expected in VELMOR_EXPECTED_SKIPS (test ids or
# their leading parts, comma-separated; e.g. a file system where `chattr +i`
# is refused: "tests/python/test_storage_faults.py::test_a_read_only").
# Session hooks see the skips of every directory of the run (tests/crash too).

def _declared_skips():
    return [part.strip() for part in os.environ.get("VELMOR_EXPECTED_SKIPS", "").split(",") if part.strip()]


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    declared = _declared_skips()
    undeclared = [report for report in reporter.stats.get("skipped", [])
                  if not any(report.nodeid.startswith(prefix) for prefix in declared)]
    if not undeclared:
        return
    reporter.write_line("")
    reporter.write_sep("=", "undeclared skips", red=True)
    for report in undeclared:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reporter.write_line(f"undeclared skip: {report.nodeid}: {reason}", red=True)
    reporter.write_line("a skip that is expected on this machine is declared in VELMOR_EXPECTED_SKIPS", red=True)
    if session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
