"""The `velmor` command line through subprocesses: the short forms, --json,
exec with success and failure, the interactive session and the guide."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmordb

ROOT = Path(__file__).resolve().parents[2]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "build"), str(ROOT / "python")])}


def velmor(*args, stdin=None, env=None):
    return subprocess.run([sys.executable, "-m", "velmordb", *map(str, args)], input=stdin, capture_output=True,
                          text=True, env=env or ENV, timeout=60)


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "db"
    with velmordb.open(path) as db:
        db.kv.put("hello", "world")
        db.kv.put(b"\xff\x01", b"binary key")
        db.json.set("doc", {"a": 1})
        db.events.append("signup", {"user": 1})
        db.vectors.create_collection("docs", 3, metric="euclidean")
        db.graphs.create("social")
        db.branches.fork("default", "feature")
        db.branch("feature").kv.put("only-on-feature", "x")
    return path


@pytest.mark.parametrize("words,expected", [
    (["describe"], ["target", "durable_local", "kv keys", "2", "docs", "social"]),
    (["kv", "list"], ["key", "hello", "base64:/wE="]),
    (["json", "list"], ["doc"]),
    (["event", "types"], ["signup"]),
    (["vector", "collection", "list"], ["collection", "dimension", "docs", "3", "euclidean"]),
    (["graph", "list"], ["social"]),
    (["branch", "list"], ["default", "feature"]),
    (["space", "list"], ["default"]),
])
def test_short_forms_print_tables(path, words, expected):
    result = velmor(path, *words)
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text in result.stdout


def test_branch_option_and_json_envelope(path):
    shown = velmor(path, "kv", "list", "--branch", "feature")
    assert "only-on-feature" in shown.stdout
    counted = velmor(path, "exec", '{"type":"kv_count"}', "--branch", "feature")
    assert json.loads(counted.stdout) == {"type": "uint", "data": 3}
    raw = velmor(path, "kv", "list", "--json")
    envelope = json.loads(raw.stdout)
    assert envelope["type"] == "keys_page" and envelope["data"]["items"] == ["aGVsbG8=", "/wE="]


def test_exec_prints_the_envelope_and_fails_with_the_status(path):
    ok = velmor(path, "exec", '{"type":"kv_get","key":"aGVsbG8="}')
    assert ok.returncode == 0
    assert json.loads(ok.stdout)["data"]["value"]["value"] == "d29ybGQ="
    failed = velmor(path, "exec", '{"type":"graph_get_meta","graph":"nope"}')
    assert failed.returncode != 0 and failed.stdout == ""
    assert json.loads(failed.stderr)["code"] == "not_found.engine.graph"
    unreadable = velmor(path, "exec", '{"type":"kv_get"}')
    assert unreadable.returncode != 0 and "missing field `key`" in unreadable.stderr


def test_refusals(path, tmp_path):
    assert velmor(tmp_path / "absent", "describe").returncode == 2
    assert not (tmp_path / "absent").exists()
    unknown = velmor(path, "kv", "frobnicate")
    assert unknown.returncode != 0 and "unknown command" in unknown.stderr


def test_listings_print_one_capped_page_and_go_on_from_its_cursor(tmp_path):
    many = tmp_path / "many"
    with velmordb.open(many) as db:
        db.kv.put_many({f"k{i:04}": "v" for i in range(1500)})
    first = velmor(many, "kv", "list")
    shown = [line for line in first.stdout.splitlines()[2:]]
    assert first.returncode == 0 and shown == [f"k{i:04}" for i in range(1000)]
    go_on = first.stderr.split("go on with ")[1].split()
    rest = velmor(many, "kv", "list", *go_on, "--json")
    page = json.loads(rest.stdout)["data"]
    assert len(page["items"]) == 500 and page["has_more"] is False and rest.stderr == ""
    small = json.loads(velmor(many, "kv", "list", "--limit", "3", "--json").stdout)["data"]
    assert len(small["items"]) == 3 and small["has_more"] is True
    # The interactive session takes the same options on its lines.
    session = velmor(many, stdin="kv list --limit 2\nkv list --limit=2 " + go_on[0] + "\n")
    shown = [word for word in session.stdout.split() if word.startswith("k")]
    assert shown == ["key", "k0000", "k0001", "key", "k1000", "k1001"]


def test_a_database_held_by_another_process_is_refused_naming_it(tmp_path):
    held = tmp_path / "held"
    with velmordb.open(held):
        result = velmor(held, "kv", "list")
    status = json.loads(result.stderr)
    assert result.returncode == 1 and status["code"] == "failed_precondition.engine.writer_lock"
    assert f"process {os.getpid()} (" in status["message"] and "run the command again" in status["suggested_fix"]


def test_interactive_session_reads_piped_lines(path):
    lines = "\n".join(['{"type":"ping"}', "kv_count", 'kv_count {"prefix":"aGVs"}', "graph list",
                       "json list --json", "bogus words", "exit", "kv list"]) + "\n"
    result = velmor(path, stdin=lines)
    assert result.returncode == 0
    out = result.stdout.splitlines()
    assert json.loads(out[0])["type"] == "pong"
    assert out[1:3] == ['{"type":"uint","data":2}', '{"type":"uint","data":1}']
    assert "social" in out[5] and json.loads(out[6])["data"]["items"] == ["doc"]
    assert "unknown command" in result.stderr
    assert "hello" not in result.stdout  # nothing runs after exit


def test_completion_offers_every_command_name():
    from prompt_toolkit.completion import CompleteEvent
    from prompt_toolkit.document import Document

    from velmordb._shell import completer, completion_words

    words = completion_words()
    assert {c["type"] for c in velmordb.command_reference()} <= set(words)
    assert {"kv", "graph", "vector", "describe", "exit"} <= set(words)
    offered = [c.text for c in completer().get_completions(Document("graph_page"), CompleteEvent())]
    assert offered == ["graph_pagerank"]


def test_prompt_keeps_history(tmp_path, monkeypatch):
    from prompt_toolkit.input import create_pipe_input
    from prompt_toolkit.output import DummyOutput

    from velmordb._shell import _prompt_lines, history_path

    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    with create_pipe_input() as terminal:
        terminal.send_text("kv list\r{\"type\":\"ping\"}\r")
        lines = _prompt_lines("db", input=terminal, output=DummyOutput())
        assert [next(lines), next(lines)] == ["kv list", '{"type":"ping"}']
    assert history_path() == tmp_path / "velmor" / "history"
    assert "+kv list" in history_path().read_text()


def test_agents_guide_lists_every_command():
    result = velmor("agents", "guide")
    assert result.returncode == 0
    for command in velmordb.command_reference():
        assert f"### `{command['type']}`" in result.stdout
    assert result.stdout.count("Output kind:") == 139
