"""The velmordb package behaves as a Python database package is expected to:
limits that explain themselves, errors of one family with real codes, values
checked by name before they reach the engine, numpy numbers taken as
numbers, decoded answers, prefix scans bounded by their prefix, and a
docstring on every public method."""

import inspect
import math

import numpy as np
import pytest

import velmordb
from velmordb._kv import prefix_end


@pytest.fixture
def db():
    with velmordb.memory() as database:
        yield database


# ---- commit limits ------------------------------------------------------------

LIMIT_MESSAGE = "mutation count exceeds configured limit (4096)"

# (what is written, the largest batch that passes, a call that writes n entries, a count of what is stored)
BATCHES = [
    ("kv.put_many", 4096, lambda db, n: db.kv.put_many({f"k{i:05}": b"v" for i in range(n)}),
     lambda db: db.kv.count()),
    ("json.set_many", 4096, lambda db, n: db.json.set_many({f"d{i:05}": {"i": i} for i in range(n)}),
     lambda db: db.json.count()),
    ("events.append_many", 2047, lambda db, n: db.events.append_many([("tick", {"i": i}) for i in range(n)]),
     lambda db: db.events.count()),
    ("kv.delete_many", 4096, lambda db, n: db.kv.delete_many([f"k{i:05}" for i in range(n)]),
     lambda db: 0),
]


@pytest.mark.parametrize("name,largest,write,stored", BATCHES, ids=[b[0] for b in BATCHES])
def test_a_batch_over_the_commit_limit_says_which_limit_and_stores_nothing(db, name, largest, write, stored):
    if name == "kv.delete_many":  # deletions count only for keys that hold a value
        for start in range(0, largest + 1, 4000):
            db.kv.put_many({f"k{i:05}": b"v" for i in range(start, min(start + 4000, largest + 1))})
        before = db.kv.count()
    else:
        before = stored(db)
    with pytest.raises(velmordb.InvalidArgumentError) as caught:
        write(db, largest + 1)
    error = caught.value
    assert LIMIT_MESSAGE in str(error) and LIMIT_MESSAGE in error.message
    assert error.code == "invalid_argument.engine.persistence"
    assert error.details["reason"] == "mutation count exceeds configured limit"
    assert "db.io.import_file" in error.suggested_fix and "4096" in error.suggested_fix
    after = db.kv.count() if name == "kv.delete_many" else stored(db)
    assert after == before
    write(db, largest)  # the largest batch passes


def test_a_vector_batch_over_the_limit_is_explained_too(db):
    db.vectors.create_collection("c", dimension=2)
    entries = [(f"v{i:05}", [float(i), 1.0]) for i in range(6000)]
    with pytest.raises(velmordb.InvalidArgumentError) as caught:
        db.vectors.upsert_many("c", entries)
    assert "exceeds configured limit (" in caught.value.message
    assert db.vectors.count("c") == 0


# ---- one family of errors with real codes -------------------------------------

def test_use_after_close_is_a_velmor_error_with_the_engine_code(tmp_path):
    db = velmordb.open(tmp_path / "db")
    kv = db.kv
    db.close()
    for call in (db.ping, lambda: kv.get("k"), lambda: list(kv.scan(b"k")), lambda: db.execute({"type": "ping"})):
        with pytest.raises(velmordb.DatabaseClosedError) as caught:
            call()
        error = caught.value
        assert isinstance(error, velmordb.VelmorError) and isinstance(error, RuntimeError)
        assert isinstance(error, velmordb.FailedPreconditionError)
        assert error.code == "failed_precondition.engine.runtime_closed"
        assert error.message == "database handle is closed" and error.suggested_fix


def test_an_unreadable_command_has_the_engine_code_for_it(db):
    with pytest.raises(velmordb.InvalidCommandError) as caught:
        db.execute({"type": "pong"})
    error = caught.value
    assert isinstance(error, velmordb.InvalidArgumentError) and isinstance(error, ValueError)
    assert error.code == "invalid_argument.executor.wire_request"
    assert error.status["class"] == "invalid_argument" and not error.retryable
    assert "pong" in error.message and error.suggested_fix


PAST_VIEW = [
    ("kv.put", lambda v: v.kv.put("k", "v"), velmordb.AccessDeniedError, "`kv_put` writes"),
    ("json.set", lambda v: v.json.set("d", 1), velmordb.AccessDeniedError, "`json_set` writes"),
    ("events.append", lambda v: v.events.append("t", {}), velmordb.AccessDeniedError, "`event_append` writes"),
    ("branches.create", lambda v: v.branches.create("b"), velmordb.AccessDeniedError, "`branch_create` writes"),
    ("kv.scan", lambda v: list(v.kv.scan(b"k")), velmordb.UnsupportedError, "`kv_scan` reads only the present"),
    ("ping", lambda v: v.ping(), velmordb.UnsupportedError, "`ping` reads only the present"),
]


@pytest.mark.parametrize("name,call,expected,text", PAST_VIEW, ids=[p[0] for p in PAST_VIEW])
def test_a_view_of_the_past_refuses_what_it_cannot_do_with_a_velmor_error(db, name, call, expected, text):
    version = db.kv.put("k", "old")
    db.kv.put("k", "new")
    past = db.as_of(version)
    with pytest.raises(expected) as caught:
        call(past)
    assert text in caught.value.message and f"as_of={version}" in caught.value.message
    assert caught.value.code and caught.value.suggested_fix
    assert past.kv.get("k") == b"old" and db.kv.get("k") == b"new"  # reads still work, nothing was written


# ---- NaN and infinity are refused by name --------------------------------------

NON_FINITE = [
    ("document", lambda db: db.json.set("d", {"scores": [1.0, math.nan]}), "value.scores[1] is nan"),
    ("document path", lambda db: db.json.set("d", math.inf, path="$.x"), "value is inf"),
    ("event payload", lambda db: db.events.append("t", {"x": -math.inf}), "payload.x is -inf"),
    ("vector", lambda db: db.vectors.upsert("c", "a", [0.0, math.inf]), "vector[1] is inf"),
    ("numpy vector", lambda db: db.vectors.upsert_many("c", [("a", np.array([0.0, 1.0])),
                                                           ("b", np.array([np.nan, 1.0]))]),
     "entries[1].vector[0] is nan"),
    ("vector query", lambda db: db.vectors.query("c", [math.nan, 0.0]), "query[0] is nan"),
    ("metadata", lambda db: db.vectors.upsert("c", "a", [0.0, 1.0], {"w": np.float32("nan")}), "metadata.w is nan"),
]


@pytest.mark.parametrize("name,call,where", NON_FINITE, ids=[n[0] for n in NON_FINITE])
def test_nan_and_infinity_are_refused_naming_the_value_and_where_it_is(db, name, call, where):
    db.vectors.create_collection("c", dimension=2)
    with pytest.raises(velmordb.InvalidArgumentError) as caught:
        call(db)
    error = caught.value
    assert where in error.message, error.message
    assert error.code == "invalid_argument.velmordb.non_finite_number"
    assert "finite" in error.message and error.suggested_fix
    assert db.json.count() == 0 and db.events.count() == 0 and db.vectors.count("c") == 0


def test_numpy_numbers_in_documents_are_numbers(db):
    document = {"i": np.int64(7), "u": np.uint8(255), "f": np.float32(0.5), "d": np.float64(2.25),
                "b": np.bool_(True), "row": np.arange(3), "m": np.array([[1.5, 2.0]]), "s": np.str_("x")}
    db.json.set("d", document)
    assert db.json.get("d") == {"i": 7, "u": 255, "f": 0.5, "d": 2.25, "b": True, "row": [0, 1, 2],
                                "m": [[1.5, 2.0]], "s": "x"}
    db.events.append("t", {"n": np.int32(-3)})
    assert db.events.get(0).payload == {"n": -3}
    db.vectors.create_collection("c", dimension=2)
    db.vectors.upsert_many("c", [("a", np.array([1.0, 0.0]), {"rank": np.int64(1)})])
    assert db.vectors.get("c", "a").metadata == {"rank": 1}
    with pytest.raises(TypeError, match="not JSON serializable"):
        db.json.set("e", {"x": object()})


# ---- decoded branch comparisons -------------------------------------------------

def test_branch_diff_and_preview_answer_decoded_keys_and_values(db):
    db.kv.put("shared", "0")
    db.json.set("doc", {"n": 0})
    db.branches.fork("default", "feature")
    feature = db.branch("feature")
    feature.kv.put("shared", "feature")
    feature.kv.put(b"\xff\x00raw", b"\x01")
    feature.json.set("doc", {"n": 1})
    db.kv.put("shared", "main")

    diff = db.branches.diff("default", "feature")
    entries = {(space["capability"], kind, entry["identity"])
               for space in diff["spaces"] for kind in ("added", "removed", "modified") for entry in space[kind]}
    assert ("kv", "added", b"\xff\x00raw") in entries
    assert ("kv", "modified", b"shared") in entries
    assert ("json", "modified", "doc") in entries

    preview = db.branches.preview("feature", "default")
    conflicts = {(c["capability"], c["identity"]): c for c in preview["conflicts"]}
    conflict = conflicts[("kv", b"shared")]
    assert conflict.get("source_value", b"feature") == b"feature"
    assert conflict.get("target_value", b"main") == b"main"


# ---- scan naming ----------------------------------------------------------------

def test_kv_and_json_scans_take_prefix_and_start_by_name_and_keep_their_old_forms(db):
    db.kv.put_many({k: k.upper() for k in ("a1", "b1", "b2", "b3", "c1")})
    db.json.set_many({k: k for k in ("a1", "b1", "b2", "b3", "c1")})
    assert [k for k, _ in db.kv.scan(b"b")] == [b"b1", b"b2", b"b3"]            # old form: the prefix
    assert [k for k, _ in db.kv.scan(prefix="b", start="b2")] == [b"b2", b"b3"]
    assert [k for k, _ in db.kv.scan(start="b3")] == [b"b3", b"c1"]
    assert [k for k, _ in db.json.scan("b2")] == ["b2", "b3", "c1"]             # old form: the start
    assert [k for k, _ in db.json.scan(prefix="b")] == ["b1", "b2", "b3"]
    assert [k for k, _ in db.json.scan(start="b2", prefix="b", page_size=1)] == ["b2", "b3"]
    assert [k for k, _ in db.json.scan(start="a", prefix="b")] == ["b1", "b2", "b3"]


# ---- prefix scans bounded by the prefix -------------------------------------------

@pytest.mark.parametrize("prefix,end", [
    (b"", None), (b"a", b"b"), (b"ab", b"ac"), (b"a\xff", b"b"), (b"\xff\xff", None), (b"a\x00", b"a\x01"),
])
def test_the_end_of_a_prefix(prefix, end):
    assert prefix_end(prefix) == end


KEYS = [b"a", b"a\x00", b"a\xff", b"a\xff\xff", b"ab", b"ab\x00", b"ac", b"b", b"\xff", b"\xff\xff\x01"]


@pytest.mark.parametrize("page_size", [None, 1, 2, 3, 100])
@pytest.mark.parametrize("prefix", [b"", b"a", b"a\xff", b"ab", b"\xff", b"\xff\xff", b"z"])
def test_a_prefix_scan_answers_exactly_the_keys_under_the_prefix(db, prefix, page_size):
    db.kv.put_many({k: k + b"!" for k in KEYS})
    expected = [(k, k + b"!") for k in sorted(KEYS) if k.startswith(prefix)]
    assert list(db.kv.scan(prefix, page_size=page_size)) == expected


def test_a_prefix_scan_reads_its_own_branch_and_space_and_skips_deleted_keys(db):
    db.kv.put_many({"p:1": "main", "p:2": "main", "q:1": "main"})
    db.branches.fork("default", "other")
    db.branch("other").kv.put("p:3", "other")
    db.kv.delete("p:2")
    db.spaces.create("s")
    db.space("s").kv.put("p:9", "space")
    assert list(db.kv.scan("p:")) == [(b"p:1", b"main")]
    assert list(db.branch("other").kv.scan("p:")) == [(b"p:1", b"main"), (b"p:2", b"main"), (b"p:3", b"other")]
    assert list(db.space("s").kv.scan("p:")) == [(b"p:9", b"space")]
    with pytest.raises(velmordb.NotFoundError):
        list(db.branch("missing").kv.scan("p:"))
    with pytest.raises(ValueError):
        list(db.kv.scan("p:", page_size=0))


def test_kv_get_answers_as_the_command_does(db):
    first = db.kv.put("k", b"\x00one")
    db.kv.put("k", "two")
    db.branches.fork("default", "b")
    db.branch("b").kv.put("k", "three")
    assert db.kv.get("k") == b"two" and db.kv.get(b"missing") is None
    assert db.kv.get("k", as_of=first) == b"\x00one" and db.as_of(first).kv.get("k") == b"\x00one"
    assert db.branch("b").kv.get("k") == b"three"
    assert db.kv.get(bytearray(b"k")) == db.kv.get(memoryview(b"k")) == b"two"
    with pytest.raises(velmordb.InvalidArgumentError):
        db.kv.get(b"")
    with pytest.raises(velmordb.NotFoundError):
        db.branch("missing").kv.get("k")
    with pytest.raises(TypeError):
        db.kv.get(7)


# ---- docstrings --------------------------------------------------------------------

def public_methods(cls):
    for name, member in inspect.getmembers(cls):
        if name.startswith("_"):
            continue
        if inspect.isfunction(member) or inspect.ismethod(member) or isinstance(member, property):
            yield name, member


def test_every_public_method_of_the_package_has_a_docstring(db):
    classes = {type(db), velmordb.View, velmordb.VelmorError}
    classes.update(type(getattr(db, name)) for name in vars(db) if not name.startswith("_"))
    missing = []
    for cls in classes:
        for name, member in public_methods(cls):
            doc = member.__doc__
            if not doc or not doc.strip():
                missing.append(f"{cls.__name__}.{name}")
    for name in velmordb.__all__:
        member = getattr(velmordb, name)
        if inspect.isfunction(member) or inspect.isclass(member):
            if not (member.__doc__ or "").strip():
                missing.append(name)
        if inspect.isclass(member) and member.__module__.startswith("velmordb"):
            for method, function in public_methods(member):
                if not (function.__doc__ or "").strip():
                    missing.append(f"{name}.{method}")
    assert not missing
    assert {"kv", "json", "events", "vectors", "graphs", "branches", "spaces", "io", "inference", "hub"} <= \
        {name for name in vars(db)}
