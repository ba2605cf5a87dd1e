"""The module surface: names, types, argument conversion and handle lifecycle."""

import json
import threading

import pytest

import _velmordb
from _velmordb import Handle, VelmorNativeError
from conftest import native_status


def test_module_exports_and_version():
    assert _velmordb.__all__ == ["Handle", "version", "hub_clone", "VelmorNativeError"]
    assert _velmordb.version() == "1.2.7"
    assert issubclass(VelmorNativeError, Exception)
    assert VelmorNativeError.__doc__.startswith("Raised on a domain failure.")
    panic = _velmordb.PanicException
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)


def test_handle_type_shape():
    assert Handle.__module__ == "builtins"
    assert Handle.__name__ == "Handle"
    assert Handle.__doc__.splitlines()[0] == "One open Velmor database, wrapping one connection."
    with pytest.raises(TypeError, match="^No constructor defined for Handle$"):
        Handle()
    with pytest.raises(TypeError):

        class Sub(Handle):  # noqa: F841
            pass

    h = Handle.open_cache()
    assert not hasattr(h, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(h)
    h.close()


@pytest.mark.parametrize(
    "name, signature",
    [
        ("open_durable", "(path, durability=None, ipc=None, memory_budget=None, retained_history_window=None)"),
        ("open_cache", "(retained_history_window=None)"),
        ("execute", "($self, command_json)"),
        ("set_scope", "($self, branch=None, space=None)"),
        ("default_branch", "($self)"),
        ("default_space", "($self)"),
        ("close", "($self)"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(Handle, name).__text_signature__ == signature


def test_module_function_signatures():
    assert _velmordb.version.__text_signature__ == "()"
    assert _velmordb.hub_clone.__text_signature__ == "(dataset, dest, branch=None, hub_url=None, progress=None)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: Handle.open_durable(), "Handle.open_durable() missing 1 required positional argument: 'path'"),
        (lambda h: h.execute(json="{}"), "Handle.execute() got an unexpected keyword argument 'json'"),
        (lambda h: h.set_scope("a", branch="b"), "Handle.set_scope() got multiple values for argument 'branch'"),
        (
            lambda h: Handle.open_durable("p", None, None, None, 5, 6),
            "Handle.open_durable() takes from 1 to 5 positional arguments but 6 were given",
        ),
        (lambda h: h.execute("{}", "x"), "Handle.execute() takes 1 positional arguments but 2 were given"),
        (lambda h: h.execute(), "Handle.execute() missing 1 required positional argument: 'command_json'"),
        (lambda h: h.close(1), "Handle.close() takes 0 positional arguments but 1 was given"),
        (lambda h: _velmordb.version(x=1), "version() got an unexpected keyword argument 'x'"),
        (lambda h: _velmordb.hub_clone(), "hub_clone() missing 2 required positional arguments: 'dataset' and 'dest'"),
    ],
)
def test_argument_matching_errors(db, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(db)
    assert str(excinfo.value) == message


def test_argument_type_errors(db):
    with pytest.raises(TypeError) as excinfo:
        db.execute(b"{}")
    assert str(excinfo.value).startswith("argument 'command_json':")
    assert "bytes" in str(excinfo.value)
    with pytest.raises(TypeError) as excinfo:
        db.set_scope(branch=3)
    assert str(excinfo.value).startswith("argument 'branch':") and "int" in str(excinfo.value)
    with pytest.raises(UnicodeEncodeError):
        db.execute('{"type":"ping","x":"\ud800"}')

    class Text(str):
        pass

    assert json.loads(db.execute(Text('{"type":"ping"}')))["type"] == "pong"


def test_open_durable_argument_values(tmp_path):
    p = str(tmp_path / "db")
    with pytest.raises(ValueError) as excinfo:
        Handle.open_durable(p, durability="Always")
    assert str(excinfo.value) == 'invalid durability "Always": expected "standard" or "always"'
    # The names of what a commit reached are not open choices.
    for name in ("not_durable", "uncertain"):
        with pytest.raises(ValueError) as excinfo:
            Handle.open_durable(p, durability=name)
        assert str(excinfo.value) == f'invalid durability "{name}": expected "standard" or "always"'
    with pytest.raises(ValueError, match="^invalid durability"):
        Handle.open_durable(p, durability="x", ipc="y")
    with pytest.raises(ValueError) as excinfo:
        Handle.open_durable(p, ipc='a"b\\c\td\x01')
    assert str(excinfo.value) == 'invalid ipc mode "a\\"b\\\\c\\td\\u{1}": expected "host", "client", or "off"'
    # Conversion of every argument precedes any value check.
    with pytest.raises(TypeError) as excinfo:
        Handle.open_durable(p, durability="x", memory_budget="y")
    assert str(excinfo.value) == "argument 'memory_budget': 'str' object cannot be interpreted as an integer"
    with pytest.raises(OverflowError):
        Handle.open_durable(p, memory_budget=-1)
    with pytest.raises(OverflowError):
        Handle.open_durable(p, memory_budget=2**64)


def test_open_durable_checks_the_budget_before_the_directory(tmp_path):
    # The open runs the whole road (executor, database, storage bring-up); a
    # budget below the minimum is refused before anything is created.
    with pytest.raises(VelmorNativeError) as excinfo:
        Handle.open_durable(str(tmp_path / "db"), memory_budget=1024)
    assert native_status(excinfo)["code"] == "invalid_argument.engine.persistence"
    assert not (tmp_path / "db").exists()
    Handle.open_durable(str(tmp_path / "db"), memory_budget=1048576).close()
def test_ping_and_defaults(db):
    assert db.execute('{"type":"ping"}') == '{"type":"pong","data":{"version":"1.2.7"}}'
    assert db.execute('["ping"]') == '{"type":"pong","data":{"version":"1.2.7"}}'
    assert db.default_branch() == "default"
    assert db.default_space() == "default"


def test_set_scope_stores_unchecked_and_fails_next_command(db):
    assert db.set_scope() is None
    db.set_scope(space="s")
    assert (db.default_branch(), db.default_space()) == ("default", "s")
    db.set_scope(branch="")
    assert db.default_branch() == ""
    for _ in range(2):
        with pytest.raises(VelmorNativeError) as excinfo:
            db.execute('{"type":"ping"}')
        status = native_status(excinfo)
        assert status["code"] == "invalid_argument.engine.branch_name"
        assert status["message"] == "branch name must not be empty"
    db.set_scope(branch="_system_")
    with pytest.raises(VelmorNativeError) as excinfo:
        db.execute('{"type":"ping"}')
    assert native_status(excinfo)["code"] == "invalid_argument.engine.branch_name_reserved"
    db.set_scope(branch="default", space="_hidden")
    with pytest.raises(VelmorNativeError) as excinfo:
        db.execute('{"type":"ping"}')
    assert native_status(excinfo)["code"] == "invalid_argument.engine.product_space_reserved"
    db.set_scope(space="default")
    assert json.loads(db.execute('{"type":"ping"}'))["type"] == "pong"


def test_error_status_shape(db):
    with pytest.raises(VelmorNativeError) as excinfo:
        db.execute('{"type":"kv_get","n":18446744073709551616}')
    text = excinfo.value.args[0]
    status = json.loads(text)
    # Compact: no whitespace between tokens.
    assert text == json.dumps(status, separators=(",", ":"), ensure_ascii=False)
    assert list(status) == [
        "class",
        "code",
        "retry_policy",
        "retryable",
        "commit_outcome",
        "message",
        "suggested_fix",
        "docs_url",
        "reference_id",
    ]
    assert status["class"] == "invalid_argument"
    assert status["code"] == "invalid_argument.executor.json_number"
    assert status["retry_policy"] == "never" and status["retryable"] is False
    assert status["commit_outcome"] == "not_started"
    assert status["message"] == "a JSON integer is outside the supported i64/u64 range"
    assert status["suggested_fix"] == "Use an integer within the i64/u64 range, or encode the value as a string."
    assert status["docs_url"].endswith("/e/invalid_argument.executor.json_number")
    assert status["reference_id"].startswith("err_local_")


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("{}", "missing field `type` at line 1 column 2"),
        ('{"type":"ping"} x', "trailing characters at line 1 column 17"),
        ("[]", "missing field `type` at line 1 column 2"),
        ('"ping"', 'invalid type: string "ping", expected internally tagged enum Command at line 1 column 6'),
        ('{"type":"ping","type":"ping"}', "duplicate field `type` at line 1 column 21"),
        ('{"type":"ping","x":1}', "unknown field `x`, there are no fields"),
    ],
)
def test_unreadable_commands_raise_value_error(db, text, message):
    with pytest.raises(ValueError) as excinfo:
        db.execute(text)
    assert str(excinfo.value) == "invalid command: " + message


def test_unknown_tag_lists_every_kind(db):
    with pytest.raises(ValueError) as excinfo:
        db.execute('{"type":"Ping"}')
    message = str(excinfo.value)
    assert message.startswith("invalid command: unknown variant `Ping`, expected one of `ping`, `info`, `health`")
    assert message.count("`") == 2 * 140
    assert "`inference_status` at line 1 column 14" in message


def test_closed_handle(db):
    db.close()
    assert db.close() is None
    for call in (
        lambda: db.execute('{"type":"ping"}'),
        lambda: db.set_scope(branch="x"),
        db.default_branch,
        db.default_space,
    ):
        with pytest.raises(RuntimeError, match="^database handle is closed$"):
            call()
    # Reading and the number scan still come first on a closed handle.
    with pytest.raises(ValueError):
        db.execute("not json")
    with pytest.raises(VelmorNativeError) as excinfo:
        db.execute('{"type":"ping","n":-9223372036854775809}')
    assert native_status(excinfo)["code"] == "invalid_argument.executor.json_number"


def test_hub_clone_argument_checks():
    with pytest.raises(TypeError, match="^argument 'dest':"):
        _velmordb.hub_clone("d", 5)


def test_reference_ids_are_unique_and_increasing(db):
    ids = []
    for _ in range(3):
        with pytest.raises(VelmorNativeError) as excinfo:
            db.execute('{"type":"ping","n":99999999999999999999}')
        ids.append(native_status(excinfo)["reference_id"])
    prefixes = {i.rsplit("_", 1)[0] for i in ids}
    numbers = [int(i.rsplit("_", 1)[1]) for i in ids]
    assert len(prefixes) == 1
    assert numbers == sorted(numbers) and len(set(numbers)) == 3


def test_commands_from_many_threads_and_close_waits():
    h = Handle.open_cache()
    errors = []

    def worker():
        try:
            for _ in range(2000):
                try:
                    assert h.execute('{"type":"ping"}').startswith('{"type":"pong"')
                except RuntimeError as e:  # the handle closed under us
                    assert str(e) == "database handle is closed"
                    return
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    h.close()
    for t in threads:
        t.join()
    assert not errors


def test_a_second_import_fails():
    import importlib
    import sys

    saved = sys.modules.pop("_velmordb")
    try:
        with pytest.raises(ImportError, match="^_velmordb can only be initialised once per process$"):
            importlib.import_module("_velmordb")
        assert "_velmordb" not in sys.modules
    finally:
        sys.modules["_velmordb"] = saved
    # The first module object keeps working.
    assert json.loads(Handle.open_cache().execute('{"type":"ping"}'))["type"] == "pong"
