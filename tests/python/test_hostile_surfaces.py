"""Hostile paths and directories at every surface: an open touches only its
own database (nested `*.tmp@` files elsewhere survive an open and a failed
open, a directory holding other files and no database is refused), a path
holding a NUL byte is refused wherever it enters, an export never replaces
anything but a regular file, and an oversized configuration file is refused
before it is read."""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import _velmordb
import velmordb
from conftest import child_pythonpath, native_status, open_durable, run

ENV = {**os.environ, "PYTHONPATH": child_pythonpath()}
LEFTOVER = "current.object@.4242.0a1b2c3d.7.tmp@"  # named exactly as a publication names its temporary files


def tree(path):
    """Every entry below `path` with the bytes of its files."""
    out = {}
    for entry in sorted(path.rglob("*")):
        key = str(entry.relative_to(path))
        out[key] = entry.read_bytes() if entry.is_file() and not entry.is_symlink() else None
    return out


def make_database(path):
    db = open_durable(path)
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    db.close()


# --- The open touches only its own database ------------------------------------------------------------------

def foreign_project(path):
    """A directory of someone else's, with files named like leftovers at every depth."""
    for relative in ("notes.txt", "src/" + LEFTOVER, "src/deep/er/x.tmp@", "wal/" + LEFTOVER):
        (path / relative).parent.mkdir(parents=True, exist_ok=True)
        (path / relative).write_text("mine")


def database_with_guests(path):
    """A database whose directory also holds someone else's nested files."""
    make_database(path)
    for relative in ("project/" + LEFTOVER, "project/a/b/c.tmp@", "wal/notes.tmp@"):
        (path / relative).parent.mkdir(parents=True, exist_ok=True)
        (path / relative).write_text("mine")
    return ["project/" + LEFTOVER, "project/a/b/c.tmp@", "wal/notes.tmp@"]


def test_open_of_a_directory_holding_other_files_and_no_database_is_refused_untouched(tmp_path):
    path = tmp_path / "project"
    foreign_project(path)
    before = tree(path)
    for opener in (lambda: open_durable(path), lambda: velmordb.open(path)):
        with pytest.raises((_velmordb.VelmorNativeError, velmordb.VelmorError)) as excinfo:
            opener()
        status = status_of(excinfo.value)
        assert status["code"] == "invalid_argument.engine.persistence"
        assert str(path) in status["message"] and "holds other files and no database" in status["message"]
        assert tree(path) == before  # no lock folder, nothing removed


@pytest.mark.parametrize("setup", ["missing", "empty", "cut_short_creation"])
def test_missing_or_empty_directories_become_databases(tmp_path, setup):
    path = tmp_path / "db"
    if setup != "missing":
        path.mkdir()
    leftover = path / "manifest" / LEFTOVER
    if setup == "cut_short_creation":  # what a creation stopped before its manifest leaves
        (path / "locks").mkdir()
        (path / "locks" / "writer.object@").write_bytes(b"")
        leftover.parent.mkdir()
        leftover.write_text("half")
    make_database(path)
    db = open_durable(path)
    assert json.loads(run(db, {"type": "kv_get", "key": "azE="}))["data"] is not None
    db.close()
    assert not leftover.exists()  # once the manifest is there, the next open clears it


@pytest.mark.parametrize("how", ["open", "failed_open"])
def test_nested_tmp_files_of_others_survive_an_open(tmp_path, how):
    path = tmp_path / "db"
    guests = database_with_guests(path)
    ours = path / "wal" / ("0000000000000009" + LEFTOVER[len("current"):])
    ours.write_text("half")  # a real leftover: the open of the database removes it
    if how == "open":
        open_durable(path).close()
        assert not ours.exists()
    else:
        holder = open_durable(path)
        try:
            with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
                open_durable(path)
            assert native_status(excinfo)["code"] == "failed_precondition.engine.writer_lock"
        finally:
            holder.close()
    for relative in guests:
        assert (path / relative).read_text() == "mine", relative


# --- Paths holding a NUL byte ---------------------------------------------------------------------------------

NUL_COMMANDS = [
    ({"type": "arrow_import", "file_path": "{dir}/.bashrc\u0000.parquet", "target": "kv"}, "file_path"),
    ({"type": "arrow_export", "primitive": "kv", "format": "parquet", "path": "{dir}/.bashrc\u0000.parquet"}, "path"),
    ({"type": "hub_clone", "dataset": "d", "dest": "{dir}/clone\u0000x", "hub_url": "http://127.0.0.1:9"}, "dest"),
]


@pytest.mark.parametrize("command,field", NUL_COMMANDS, ids=[c[1] for c in NUL_COMMANDS])
def test_commands_refuse_a_path_holding_a_nul_byte(tmp_path, command, field):
    command = {k: v.replace("{dir}", str(tmp_path)) if isinstance(v, str) else v for k, v in command.items()}
    db = _velmordb.Handle.open_cache()
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
        run(db, command)
    status = native_status(excinfo)
    assert (status["code"], status["message"]) == ("invalid_argument.executor.path",
                                                   f"invalid {field}: the path holds a NUL byte")
    db.close()
    with velmordb.memory() as package_db:
        with pytest.raises(velmordb.InvalidArgumentError, match=f"invalid {field}: the path holds a NUL byte"):
            package_db.execute(command)
    assert list(tmp_path.iterdir()) == []


def status_of(error):
    return json.loads(error.args[0]) if isinstance(error, _velmordb.VelmorNativeError) else error.status


@pytest.mark.parametrize("surface", ["module", "package", "package_clone"])
def test_opens_refuse_a_path_holding_a_nul_byte(tmp_path, surface):
    path = str(tmp_path / "db") + "\0.d"
    with pytest.raises((_velmordb.VelmorNativeError, velmordb.VelmorError)) as excinfo:
        if surface == "module":
            open_durable(path)
        elif surface == "package":
            velmordb.open(path)
        else:
            velmordb.clone("dataset", path, hub_url="http://127.0.0.1:9")
    status = status_of(excinfo.value)
    assert status["class"] == "invalid_argument"
    if surface == "package_clone":
        assert status["message"] == "invalid dest: the path holds a NUL byte"
    else:
        assert status["message"] == "invalid path: the path holds a NUL byte"
        assert {"key": "field", "value": "path"} in status["details"]
    assert list(tmp_path.iterdir()) == []


def test_cli_refuses_a_path_holding_a_nul_byte(tmp_path):
    db_path = tmp_path / "db"
    make_database(db_path)
    command = json.dumps({"type": "arrow_export", "primitive": "kv", "format": "csv",
                          "path": str(tmp_path / "out.csv") + "\0.parquet"})
    done = subprocess.run([sys.executable, "-m", "velmordb", str(db_path), "exec", command], capture_output=True,
                          text=True, env=ENV, timeout=60)
    assert done.returncode != 0
    assert "NUL" in done.stderr and "invalid_argument" in done.stderr
    assert not (tmp_path / "out.csv").exists()


# --- Exports write regular files only -------------------------------------------------------------------------

def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


def make_symlink(path):
    target = path.parent / "target.txt"
    target.write_text("the link's target")
    path.symlink_to(target)


def make_directory(path):
    path.mkdir()
    (path / "inside.txt").write_text("kept")


@pytest.mark.parametrize("make,kind", [(make_fifo, "a FIFO"), (make_socket, "a socket"),
                                       (make_symlink, "a symbolic link"), (make_directory, "a directory"),
                                       (None, "a device")])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_export_refuses_a_destination_that_is_not_a_regular_file(tmp_path, make, kind, fmt):
    db = _velmordb.Handle.open_cache()
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    if make is None:
        target = Path("/dev/null")
        before = os.lstat(target)
    else:
        target = tmp_path / ("out." + fmt)
        keep = make(target)
        before = os.lstat(target)
        listing = tree(tmp_path)
    with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
        run(db, {"type": "arrow_export", "primitive": "kv", "format": fmt, "path": str(target)})
    status = native_status(excinfo)
    assert f"the destination exists and is {kind}, not a regular file" in status["message"]
    after = os.lstat(target)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    if make is not None:
        assert tree(tmp_path) == listing  # no temporary file left either
        if keep is not None:
            keep.close()
    db.close()


def test_export_replaces_a_regular_file_and_makes_missing_directories(tmp_path):
    db = _velmordb.Handle.open_cache()
    run(db, {"type": "kv_put", "key": "azE=", "value": "djE="})
    existing = tmp_path / "old.csv"
    existing.write_text("old")
    run(db, {"type": "arrow_export", "primitive": "kv", "format": "csv", "path": str(existing)})
    assert existing.read_text() != "old" and existing.stat().st_size > 0
    nested = tmp_path / "a" / "b" / "new.csv"
    run(db, {"type": "arrow_export", "primitive": "kv", "format": "csv", "path": str(nested)})
    assert nested.is_file()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "old.csv"]
    db.close()


def test_graph_export_checks_both_files_before_writing_either(tmp_path):
    db = _velmordb.Handle.open_cache()
    run(db, {"type": "graph_create", "graph": "g"})
    os.mkfifo(tmp_path / "g_edges.csv")
    with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
        run(db, {"type": "arrow_export", "primitive": "graph", "graph": "g", "format": "csv",
                 "path": str(tmp_path / "g.csv")})
    assert "is a FIFO" in native_status(excinfo)["message"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g_edges.csv"]
    db.close()


# --- Configuration files are bounded --------------------------------------------------------------------------

# The child's own peak (VmHWM starts afresh at exec; ru_maxrss would carry
# the forking test process's).
CONFIG_CHILD = r"""
import json, sys
import _velmordb
db = _velmordb.Handle.open_cache()
try:
    db.execute('{"type":"hub_info"}')
    print(json.dumps({"answered": True}))
except _velmordb.VelmorNativeError as e:
    print(json.dumps({"error": json.loads(e.args[0])}))
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"peak_kib": peak}))
"""


@pytest.mark.parametrize("where", ["project", "user"])
def test_an_oversized_config_file_is_refused_before_it_is_read(tmp_path, where):
    work = tmp_path / "work"
    project = work / ".velmor" / "config.toml"
    user = tmp_path / "xdg" / "velmor" / "config.toml"
    big = project if where == "project" else user
    big.parent.mkdir(parents=True)
    with open(big, "wb") as out:  # sparse: 3 GB on paper, nothing on disk
        out.write(b"[hub]\nurl = \"http://127.0.0.1:9\"\n#")
        out.truncate(3 << 30)
    work.mkdir(exist_ok=True)
    (work / ".git").mkdir()  # the upward search stops here
    env = dict(ENV, XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    env.pop("VELMOR_HUB_URL", None)
    done = subprocess.run([sys.executable, "-c", CONFIG_CHILD], capture_output=True, text=True, timeout=60,
                          env=env, cwd=work)
    assert done.returncode == 0, done.stderr
    outcome, peak = [json.loads(line) for line in done.stdout.splitlines()[-2:]]
    assert outcome["error"]["code"] == "invalid_argument.executor.hub_url"
    assert outcome["error"]["message"] == (f"{big}: unreadable: the file is {3 << 30} bytes; a configuration file "
                                           "may hold at most 1048576 bytes")
    assert peak["peak_kib"] < 512 * 1024

    # `velmor config` reads the user file with the same bound.
    if where == "user":
        shown = subprocess.run([sys.executable, "-m", "velmordb", "config", "get", "hub.url"], capture_output=True,
                               text=True, env=env, timeout=60, cwd=work)
        assert shown.returncode != 0
        assert "at most 1048576 bytes" in shown.stderr


def test_config_files_at_the_limit_are_read(tmp_path):
    user = tmp_path / "xdg" / "velmor" / "config.toml"
    user.parent.mkdir(parents=True)
    text = b"[hub]\nurl = \"http://127.0.0.1:9\"\n"
    user.write_bytes(text + b"#" * ((1 << 20) - len(text) - 1) + b"\n")
    env = dict(ENV, XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    shown = subprocess.run([sys.executable, "-m", "velmordb", "config", "get", "hub.url"], capture_output=True,
                           text=True, env=env, timeout=60, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip() == "http://127.0.0.1:9"
