"""The velmordb package over both runtimes: every accessor, paging across
pages, bytes and text keys, typed errors, views and use after close."""

import json
from pathlib import Path

import pytest

import _velmordb
import velmordb


@pytest.fixture(params=["memory", "durable"])
def db(request, tmp_path):
    database = velmordb.memory() if request.param == "memory" else velmordb.open(tmp_path / "db")
    yield database
    database.close()


def test_version_and_the_envelope_of_execute(db):
    assert velmordb.__version__ == _velmordb.version()
    assert db.execute({"type": "ping"})["type"] == "pong"
    assert db.execute('{"type":"kv_count"}') == {"type": "uint", "data": 0}


def test_kv_with_bytes_and_text_keys(db):
    db.kv.put(b"\xff\x00bin", b"\x01\x02")
    db.kv.put("text-ключ", "значение")
    assert db.kv.get(b"\xff\x00bin") == b"\x01\x02"
    assert db.kv.get("text-ключ") == "значение".encode()
    assert db.kv.get("absent") is None
    assert "text-ключ" in db.kv and db.kv.count() == 2
    assert db.kv.delete("text-ключ") is True
    assert db.kv.delete("text-ключ") is False
    with pytest.raises(TypeError):
        db.kv.put(1, b"x")


def test_kv_scan_and_keys_follow_pages(db):
    pairs = {f"k{i:03}".encode(): f"v{i}".encode() for i in range(25)}
    db.kv.put_many(pairs)
    db.kv.put(b"other", b"o")
    assert list(db.kv.scan(b"k", page_size=4)) == sorted(pairs.items())
    assert list(db.kv.scan(page_size=7))[-1] == (b"other", b"o")
    assert list(db.kv.keys("k01", page_size=3)) == [f"k01{i}".encode() for i in range(10)]
    assert db.kv.get_many([b"k000", b"nope"]) == [b"v0", None]
    assert db.kv.delete_many([b"k000", b"k001", b"nope"]) == 2
    assert db.kv.count(b"k") == 23


def test_kv_history_and_time_travel(db):
    first = db.kv.put("a", "1")
    second = db.kv.put("a", "2")
    db.kv.delete("a")
    history = db.kv.history("a")
    assert [(v.value, v.version, v.tombstone) for v in history][:3] in (
        [(None, history[0].version, True), (b"2", second, False), (b"1", first, False)],
        [(b"1", first, False), (b"2", second, False), (None, history[2].version, True)])
    past = db.as_of(first)
    assert past.kv.get("a") == b"1" and db.kv.get("a", as_of=second) == b"2"
    committed_at = next(v.committed_at for v in history if v.version == second)
    assert db.as_of_time(committed_at).kv.get("a") == b"2"
    with pytest.raises(velmordb.AccessDeniedError, match="kv_put"):
        past.kv.put("a", "x")


def test_json_documents(db):
    db.json.set("user:1", {"name": "Ada", "langs": ["en"]})
    db.json.set("user:1", "fr", path="lang")
    assert db.json.get("user:1") == {"lang": "fr", "langs": ["en"], "name": "Ada"}
    assert db.json.get("user:1", "name") == "Ada"
    assert db.json.get("missing") is None
    db.json.set_many({f"doc{i}": i for i in range(5)})
    assert list(db.json.keys("doc", page_size=2)) == [f"doc{i}" for i in range(5)]
    assert db.json.get_many(["doc3", "nope"]) == [3, None]
    assert [v.value for v in db.json.history("doc3")] == [3]
    assert db.json.delete("doc3") is True and db.json.delete("doc3") is False
    assert db.json.count() == 5 and "user:1" in db.json


def test_events(db):
    assert db.events.append("signup", {"user": 1}) == 0
    assert db.events.append_many([("login", {"user": 1}), ("signup", {"user": 2})]) == [1, 2]
    event = db.events.get(1)
    assert (event.sequence, event.event_type, event.payload) == (1, "login", {"user": 1})
    assert db.events.get(99) is None
    assert [e.sequence for e in db.events.list(page_size=1)] == [0, 1, 2]
    assert [e.sequence for e in db.events.list("signup")] == [0, 2]
    assert sorted(db.events.types()) == ["login", "signup"]
    assert [e.sequence for e in db.events.range(1)] == [1, 2]
    assert db.events.count() == 3 and len(db.events) == 3


def test_branches_and_branch_views(db):
    db.kv.put("shared", "base")
    db.branches.create("empty")
    db.branches.fork("default", "feature")
    assert db.branches.list() == ["default", "empty", "feature"] and "feature" in db.branches
    feature = db.branch("feature")
    feature.kv.put("new", "on feature")
    feature.json.set("doc", {"f": True})
    assert feature.kv.get("shared") == b"base" and db.kv.get("new") is None
    merged = db.branches.merge("feature", "default")
    assert merged["target"] == "default" and db.kv.get("new") == b"on feature"
    assert db.branches.delete("empty") is True
    assert db.branches.list() == ["default", "feature"]
    with pytest.raises(velmordb.NotFoundError) as excinfo:
        db.branch("nope").kv.get("x")
    assert excinfo.value.code == "not_found.engine.branch"


def test_spaces(db):
    assert db.spaces.create("tenant") is True
    db.space("tenant").kv.put("k", "in tenant")
    assert db.kv.get("k") is None and db.space("tenant").kv.get("k") == b"in tenant"
    assert db.spaces.list() == ["default", "tenant"] and db.spaces.exists("tenant")
    db.spaces.delete("tenant", force=True)
    assert not db.spaces.exists("tenant")


def test_vectors(db):
    db.vectors.create_collection("docs", 3, metric="cosine")
    db.vectors.upsert("docs", "a", [1, 0, 0], {"lang": "en"})
    db.vectors.upsert_many("docs", [("b", [0, 1, 0], {"lang": "fr"}), ("c", [0.9, 0.1, 0])])
    matches = db.vectors.query("docs", [1, 0, 0], k=2)
    assert [m.key for m in matches] == ["a", "c"] and isinstance(matches[0].score, float)
    assert matches[0].metadata == {"lang": "en"}
    assert [m.key for m in db.vectors.query("docs", [0, 1, 0], filter={"lang": "en"})] == ["a"]
    record = db.vectors.get("docs", "a")
    assert record.embedding == [1.0, 0.0, 0.0] and db.vectors.get("docs", "zz") is None
    assert list(db.vectors.keys("docs", page_size=2)) == ["a", "b", "c"]
    assert [r.key for r in db.vectors.scan("docs", page_size=2)] == ["a", "b", "c"]
    assert [c["name"] for c in db.vectors.collections()] == ["docs"]
    assert db.vectors.count("docs") == 3
    assert db.vectors.delete("docs", "b") is True
    with pytest.raises(velmordb.InvalidArgumentError):
        db.vectors.upsert("docs", "bad", [1, 2])


def test_graphs_and_analytics(db):
    g = db.graphs
    g.create("social")
    for node in "abcd":
        g.add_node("social", node, {"name": node.upper()})
    g.add_edge("social", "a", "knows", "b", weight=1.0)
    g.add_edge("social", "b", "knows", "c", weight=2.0)
    g.add_edge("social", "a", "knows", "c", weight=5.0)
    assert list(g.list()) == ["social"]
    assert g.get_node("social", "a").properties == {"name": "A"}
    assert [n.node_id for n in g.nodes("social", page_size=3)] == ["a", "b", "c", "d"]
    assert sorted(n.node_id for n in g.neighbors("social", "a")) == ["b", "c"]
    assert g.get_edge("social", "a", "knows", "b").weight == 1.0
    ranks = g.pagerank("social")
    assert set(ranks) == set("abcd") and ranks["c"] > ranks["a"]
    assert g.sssp("social", "a") == {"a": 0.0, "b": 1.0, "c": 3.0}
    assert g.bfs("social", "a") == {"a": 0, "b": 1, "c": 1}
    components = g.wcc("social")
    assert components["a"] == components["c"] != components["d"]
    assert set(g.lcc("social")) == set("abcd") and set(g.cdlp("social")) == set("abcd")
    assert g.remove_edge("social", "a", "knows", "c") is True
    assert g.meta("social")["edge_count"] == 2


ERRORS = [
    (lambda db: db.json.set("k", 1, path="$$$"), velmordb.InvalidArgumentError),
    (lambda db: db.branches.create("default"), velmordb.AlreadyExistsError),
    (lambda db: db.graphs.meta("nope"), velmordb.NotFoundError),
    (lambda db: db.execute({"type": "pong"}), velmordb.InvalidCommandError),
]


@pytest.mark.parametrize("call,expected", ERRORS)
def test_errors_have_the_class_of_their_status(db, call, expected):
    with pytest.raises(expected) as excinfo:
        call(db)
    error = excinfo.value
    assert isinstance(error, velmordb.VelmorError)
    if expected is not velmordb.InvalidCommandError:
        assert error.code.startswith(expected.error_class + ".")
        assert error.status["class"] == expected.error_class and error.retryable is False
        assert error.message and error.suggested_fix
        assert isinstance(error.details, dict)


def test_every_error_class_has_its_subclass():
    assert set(velmordb._errors.ERROR_CLASSES) == {
        "not_found", "already_exists", "invalid_argument", "failed_precondition", "access_denied", "conflict",
        "ambiguous_commit", "history_unavailable", "unsupported", "resource_exhausted", "unavailable", "io",
        "corruption", "data_loss", "serialization", "internal"}
    assert issubclass(velmordb.InvalidArgumentError, ValueError)


def test_context_manager_and_use_after_close(tmp_path):
    with velmordb.open(tmp_path / "db", durability="always") as db:
        db.kv.put("kept", "yes")
        view = db.branch("default")
    assert db.closed and view.closed
    for call in (lambda: db.kv.get("kept"), lambda: view.kv.get("kept"), lambda: db.execute({"type": "ping"}),
                 lambda: db.default_branch):
        with pytest.raises(velmordb.DatabaseClosedError):
            call()
    db.close()  # a second close does nothing
    with velmordb.open(str(tmp_path / "db")) as again:
        assert again.kv.get("kept") == b"yes"
    bad = tmp_path / "file"
    bad.write_text("not a directory")
    with pytest.raises(velmordb.InvalidArgumentError):
        velmordb.open(bad)


def test_system_accessors(db):
    described = db.describe()
    assert described["branches"] == ["default"] and "primitives" in described
    assert db.info()["default_branch"] == db.default_branch == "default"
    assert db.health()["status"] in ("healthy", "degraded", "unhealthy")
    db.use(space="other")
    assert db.default_space == "other"


def test_import_and_export_round_trip(db, tmp_path):
    db.kv.put_many({b"a": b"1", b"b": b"2"})
    path = tmp_path / "kv.jsonl"
    exported = db.io.export("kv", path, format="jsonl")
    assert path.is_file() and json.dumps(exported)
    db.branches.create("copy")
    db.branch("copy").io.import_file(path, "kv")
    assert list(db.branch("copy").kv.scan()) == [(b"a", b"1"), (b"b", b"2")]


def test_help_shows_docstrings():
    import pydoc

    assert "context manager" in pydoc.render_doc(velmordb.Database, renderer=pydoc.plaintext)
    with velmordb.memory() as db:
        assert "page after page" in pydoc.render_doc(type(db.kv), renderer=pydoc.plaintext)
    assert (Path(velmordb.__file__).parent / "py.typed").is_file()
