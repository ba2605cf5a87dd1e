"""The `velmor` command line through subprocesses: the short forms, --json,
exec with success and failure, the interactive session and the guide,
options in any position, exit statuses, pipelines, control characters in
stored names, `velmor config`, `velmor inference` and --hub."""

import json
import os
import re
import shlex
import stat
import subprocess
import sys

import pytest

import velmordb

from conftest import child_pythonpath

ENV = {**os.environ, "PYTHONPATH": child_pythonpath()}


def velmor(*args, stdin=None, env=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "velmordb", *map(str, args)], input=stdin, capture_output=True,
                          text=True, env=env or ENV, timeout=60, cwd=cwd)


def shell(pipeline, env=None, cwd=None):
    """A real shell pipeline; `VELMOR` in it stands for the command."""
    command = "set -o pipefail; " + pipeline.replace("VELMOR", f"{shlex.quote(sys.executable)} -m velmordb")
    return subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env or ENV, timeout=60,
                          cwd=cwd)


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
    assert result.returncode == 1  # "bogus words" failed; every other line still ran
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


# ---- a command line as a shell user writes it ---------------------------------

@pytest.mark.parametrize("args", [
    ["--json", "{path}", "kv", "list", "--branch", "feature"],
    ["{path}", "--json", "kv", "list", "--branch", "feature"],
    ["{path}", "kv", "--branch", "feature", "list", "--json"],
    ["--branch=feature", "{path}", "kv", "list", "--json"],
])
def test_options_stand_anywhere_on_the_line(path, args):
    result = velmor(*[str(path) if a == "{path}" else a for a in args])
    assert result.returncode == 0, result.stderr
    assert "b25seS1vbi1mZWF0dXJl" in json.loads(result.stdout)["data"]["items"]  # "only-on-feature"


def test_help_names_every_form_and_version_prints_the_release():
    shown = velmor("--help")
    assert shown.returncode == 0 and shown.stderr == ""
    for text in ["exec 'JSON'", "mcp serve", "interactive session", "kv get KEY", "json get KEY", "config set",
                 "inference models list", "inference models pull MODEL", "inference status", "agents guide",
                 "--hub", "--version", "Exit status"]:
        assert text in shown.stdout, text
    version = velmor("--version")
    assert (version.returncode, version.stdout) == (0, f"velmor {velmordb.__version__}\n")


@pytest.mark.parametrize("words,status,stdout,stderr", [
    (["kv", "get", "hello"], 0, "world\n", ""),
    (["kv", "get", "base64:/wE="], 0, "binary key\n", ""),
    (["--branch", "feature", "kv", "get", "only-on-feature"], 0, "x\n", ""),
    (["json", "get", "doc"], 0, '{\n  "a": 1\n}\n', ""),
    (["kv", "get", "nothing"], 1, "", "velmor: no value under key 'nothing'\n"),
    (["json", "get", "nothing"], 1, "", "velmor: no JSON document under key 'nothing'\n"),
    (["kv", "get", "base64:!!"], 1, "", "not valid base64"),
    (["kv", "get"], 2, "", "usage: kv get KEY"),
    (["json", "get", "doc", "extra"], 2, "", "usage: json get KEY"),
])
def test_get_short_forms(path, words, status, stdout, stderr):
    result = velmor(path, *words)
    assert (result.returncode, result.stdout) == (status, stdout), result.stderr
    assert stderr in result.stderr if stderr else result.stderr == ""


def test_get_short_forms_with_json_print_the_envelope(path):
    result = velmor(path, "kv", "get", "hello", "--json")
    envelope = json.loads(result.stdout)
    assert envelope["type"] == "kv_versioned_value" and envelope["data"]["found"] is True
    assert envelope["data"]["value"]["value"] == "d29ybGQ="


@pytest.mark.parametrize("args,status", [
    (["{path}", "describe"], 0),
    (["{absent}", "describe"], 2),           # no database there
    (["{path}", "kv", "frobnicate"], 2),     # no such short form
    (["{path}", "exec"], 2),                 # exec without its command
    (["{path}", "--frobnicate", "kv", "list"], 2),
    ([], 2),
    (["config", "get", "no.such_setting"], 2),
    (["config"], 2),
    (["config", "frobnicate"], 2),
    (["inference", "models"], 2),
    (["{path}", "exec", "{not json"], 1),    # the command itself is refused
    (["{path}", "exec", '{"type":"graph_get_meta","graph":"nope"}'], 1),
    (["{path}", "kv", "get", "nothing"], 1),
])
def test_exit_statuses(path, tmp_path, args, status):
    names = {"{path}": str(path), "{absent}": str(tmp_path / "absent")}
    result = velmor(*[names.get(a, a) for a in args], env={**ENV, "XDG_CONFIG_HOME": str(tmp_path / "xdg")},
                    cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr


@pytest.fixture(scope="module")
def many_keys(tmp_path_factory):
    """A database whose key listing is far larger than a pipe holds, even
    in pages of a thousand keys."""
    path = tmp_path_factory.mktemp("cli-many") / "db"
    with velmordb.open(path) as db:
        for start in range(0, 6000, 1000):
            db.kv.put_many({f"key-{i:06}-{'x' * 200}": "v" for i in range(start, start + 1000)})
    return path


@pytest.mark.parametrize("pipeline,kept", [
    ("VELMOR {path} kv list | head -n 3", lambda out: len(out.splitlines()) == 3),
    ("VELMOR {path} kv list --json | head -c 100", lambda out: len(out) == 100),
    ("VELMOR --json {path} exec '{{\"type\":\"kv_list\",\"limit\":5000}}' | head -c 100", lambda out: len(out) == 100),
    # An interactive session read from a pipe.
    ("yes 'kv list' | head -n 50 | VELMOR {path} | head -n 3", lambda out: len(out.splitlines()) == 3),
])
def test_a_reader_that_stops_early_ends_the_command_quietly(many_keys, pipeline, kept):
    result = shell(pipeline.format(path=shlex.quote(str(many_keys))))
    assert result.stderr == ""
    assert kept(result.stdout)
    assert result.returncode == 141  # the writer's status, as for any writer stopped by SIGPIPE


def test_a_piped_session_ends_with_the_status_of_its_failures(path):
    assert velmor(path, stdin="kv list\nkv get hello\n").returncode == 0
    failed = velmor(path, stdin="kv get nothing\nkv list\n")
    assert failed.returncode == 1 and "hello" in failed.stdout  # the later line still ran
    assert velmor(path, stdin='{"type":"graph_get_meta","graph":"nope"}\n').returncode == 1


# ---- stored control characters never reach the terminal raw --------------------

OSC_TITLE = "\x1b]0;owned\x07"   # sets the terminal's title
CSI_RED = "\x1b[31m"             # colours what follows
C1_CSI = "\x9b2J"                # clears the screen where C1 is obeyed


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli-hostile") / "db"
    with velmordb.open(path) as db:
        db.json.set(f"doc{OSC_TITLE}", {"note": f"x{C1_CSI}\x7f"})
        db.events.append(f"signup{CSI_RED}", {"user": 1})
        db.vectors.create_collection(f"docs{OSC_TITLE}", 3)
        db.kv.put("plain", f"line1\r{CSI_RED}line2")
        db.kv.put("-draft", "dash")
        db.execute({"type": "space_create", "space": SPACE})
    return path


SPACE = "s\x1b[2Jpace"


@pytest.mark.parametrize("words,escaped", [
    (["json", "list"], r"doc\x1b]0;owned\x07"),
    (["event", "types"], r"signup\x1b[31m"),
    (["vector", "collection", "list"], r"docs\x1b]0;owned\x07"),
    (["space", "list"], r"s\x1b[2Jpace"),
    (["describe"], r"docs\x1b]0;owned\x07"),
    (["kv", "get", "plain"], r"line1\r\x1b[31mline2"),
    (["json", "get", f"doc{OSC_TITLE}"], r"x\u009b2J\u007f"),
    (["json", "list", "--json"], r"doc\u001b]0;owned\u0007"),
    (["exec", '{"type":"json_get","key":"doc\\u001b]0;owned\\u0007","path":"$"}'], r"x\u009b2J\u007f"),
])
def test_control_characters_in_stored_names_print_escaped(hostile, words, escaped):
    result = velmor(hostile, *words)
    assert result.returncode == 0, result.stderr
    assert escaped in result.stdout
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", result.stdout)


def test_a_double_dash_ends_the_options(hostile):
    result = velmor(hostile, "kv", "get", "--", "-draft")
    assert (result.returncode, result.stdout) == (0, "dash\n"), result.stderr
    result = velmor(hostile, "--json", "kv", "get", "--", "-draft")
    assert result.returncode == 0 and json.loads(result.stdout)["data"]["found"] is True


def test_a_failure_quoting_stored_text_prints_it_escaped(hostile):
    result = velmor(hostile, "kv", "get", f"gone{OSC_TITLE}")
    assert result.returncode == 1
    assert r"gone\x1b]0;owned\x07" in result.stderr and "\x1b" not in result.stderr


# ---- velmor config, velmor inference and --hub ----------------------------------

KEY = "sk-cli-0123456789abcdef"


@pytest.fixture
def user(tmp_path):
    """An environment of its own: empty configuration and models directories,
    no provider key or hub in the environment, and a working directory that no
    project configuration file reaches."""
    work = tmp_path / "work"
    (work / ".git").mkdir(parents=True)
    env = {k: v for k, v in ENV.items()
           if k not in {"VELMOR_HUB_URL", "VELMOR_HUB_TIMEOUT_SECONDS"}
           and not re.fullmatch(r"[A-Z]+_(API_KEY|BASE_URL|GEMINI_BASE_URL)", k)}
    for name in ("home", "xdg", "models"):
        (tmp_path / name).mkdir()
    env.update(HOME=str(tmp_path / "home"), XDG_CONFIG_HOME=str(tmp_path / "xdg"),
               VELMOR_MODELS_DIR=str(tmp_path / "models"))

    class User:
        config = tmp_path / "xdg" / "velmor" / "config.toml"
        models = tmp_path / "models"
        cwd = work

        def __call__(self, *args, stdin=None):
            return velmor(*args, stdin=stdin, env=env, cwd=work)

    return User()


def test_config_set_get_list_unset_never_print_a_key_in_full(user):
    shown = []

    def run(*args, stdin=None, status=0):
        result = user("config", *args, stdin=stdin)
        shown.append(result.stdout + result.stderr)
        assert result.returncode == status, result.stderr
        return result.stdout

    assert run("set", "openai.api_key", stdin=KEY + "\n") == ""  # the key from stdin
    assert stat.S_IMODE(user.config.stat().st_mode) == 0o600
    run("set", "hub.url", "http://127.0.0.1:9/hub")
    run("set", "openai.base_url", "http://127.0.0.1:9/v1")
    assert run("get", "openai.api_key") == "****cdef\n"
    assert run("get", "hub.url") == "http://127.0.0.1:9/hub\n"
    assert run("list") == ("hub.url = http://127.0.0.1:9/hub\nopenai.api_key = ****cdef\n"
                           "openai.base_url = http://127.0.0.1:9/v1\n")
    run("set", "anthropic.api_key", "short")
    assert run("get", "anthropic.api_key") == "****\n"
    assert run("unset", "hub.url") == ""
    assert run("get", "hub.url", status=1) == ""
    import tomllib
    assert tomllib.loads(user.config.read_text()) == {
        "providers": {"openai": {"api_key": KEY, "base_url": "http://127.0.0.1:9/v1"},
                      "anthropic": {"api_key": "short"}}, "hub": {}}
    assert not any(KEY in text or "short" in text.replace("****", "") for text in shown)
    assert run("set", "openai.api_key", "", status=2) == ""  # removing is `unset`


def test_a_database_directory_named_config_stays_reachable(user):
    with velmordb.open(user.cwd / "config") as db:
        db.kv.put("here", "yes")
    assert user("config", "kv", "get", "here").stdout == "yes\n"
    listed = user("config", "list")
    assert (listed.returncode, listed.stdout) == (0, "")  # the configuration file's settings: none yet


def test_config_edits_keep_the_rest_of_the_file(user):
    user.config.parent.mkdir(parents=True)
    user.config.write_text('# my settings\n[hub]\nurl = "https://old.example"  # the team hub\n\n'
                           '[providers.openai]\n# from the vault\nbase_url = "http://b"\n\n[other]\na = 1\n')
    user.config.chmod(0o644)
    assert user("config", "set", "openai.api_key", KEY).returncode == 0
    assert user("config", "set", "hub.url", "https://new.example").returncode == 0
    assert user.config.read_text() == (
        '# my settings\n[hub]\nurl = "https://new.example"  # the team hub\n\n'
        '[providers.openai]\n# from the vault\nbase_url = "http://b"\n'
        f'api_key = "{KEY}"\n\n[other]\na = 1\n')
    assert stat.S_IMODE(user.config.stat().st_mode) == 0o600  # it holds a key now
    assert [p.name for p in user.config.parent.iterdir()] == ["config.toml"]  # no temporary file left


def test_any_edit_of_a_file_holding_a_key_leaves_it_private(user):
    user.config.parent.mkdir(parents=True)
    user.config.write_text(f'[providers.openai]\napi_key = "{KEY}"\n')
    user.config.chmod(0o644)
    assert user("config", "set", "hub.url", "https://hub.example").returncode == 0
    assert stat.S_IMODE(user.config.stat().st_mode) == 0o600


@pytest.mark.parametrize("text,message", [
    ('[providers]\nopenai = { api_key = "old" }\n', "edit the file by hand"),
    ('[providers.openai]\napi_key = """old\n[x]\n"""\n', "edit the file by hand"),
    ('[providers.openai\napi_key = "old"\n', "malformed TOML"),
])
def test_config_refuses_a_file_it_cannot_edit_safely_and_leaves_it_alone(user, text, message):
    user.config.parent.mkdir(parents=True)
    user.config.write_text(text)
    result = user("config", "set", "openai.api_key", KEY)
    assert result.returncode == 1 and message in result.stderr and str(user.config) in result.stderr
    assert user.config.read_text() == text


def test_config_get_reports_a_value_the_engine_cannot_use_and_set_repairs_it(user):
    user.config.parent.mkdir(parents=True)
    user.config.write_text("[providers.openai]\napi_key = 3\n")
    wrong = user("config", "get", "openai.api_key")
    assert wrong.returncode == 1 and "[providers.openai].api_key is not a string" in wrong.stderr
    assert user("config", "set", "openai.api_key", KEY).returncode == 0
    assert user("config", "get", "openai.api_key").stdout == "****cdef\n"


def test_following_the_missing_key_message_makes_the_provider_call_work(user, path):
    from fake_provider import FakeProvider

    provider = FakeProvider()
    provider.answer(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "Hei"}}]})
    try:
        generate = '{"type":"inference_generate","model":"openai:gpt-4o-mini","request":{"prompt":"hi"}}'
        refused = user(path, "exec", generate)
        assert refused.returncode == 1
        (advice,) = re.findall(r"`(velmor config set [^`]+)`", json.loads(refused.stderr)["message"])
        assert advice == "velmor config set openai.api_key <KEY>"
        assert user(*shlex.split(advice.replace("<KEY>", KEY))[1:]).returncode == 0
        assert user("config", "set", "openai.base_url", provider.url + "/v1").returncode == 0
        answered = user(path, "exec", generate)
        assert answered.returncode == 0, answered.stderr
        assert provider.requests[-1].header("Authorization") == f"Bearer {KEY}"
    finally:
        provider.close()


def test_the_inference_commands_the_messages_name_exist(user, path):
    messages = ""
    for command in [{"type": "inference_embed", "model": "no-such-model", "request": {"input": ["a"]}},
                    {"type": "inference_tokenize", "model": "miniLM", "text": "a"},
                    {"type": "inference_models_pull", "model": "miniLM"}]:
        refused = user(path, "exec", json.dumps(command))
        assert refused.returncode == 1
        messages += refused.stderr
    named = set(re.findall(r"`velmor (inference [a-z ]+?)`", messages))
    assert named >= {"inference models list", "inference status"}
    for words in named:
        assert user(*words.split()).returncode == 0, words
    listed = user("inference", "models", "list")
    assert listed.returncode == 0 and listed.stdout.startswith("model")
    catalog = json.loads(user("inference", "models", "list", "--json").stdout)
    assert catalog["type"] == "inference_models" and catalog["data"]["items"]
    for model in catalog["data"]["items"]:
        assert re.search(rf"^{re.escape(model['name'])}\s+{model['task']}\s", listed.stdout, re.M)
    status = user("inference", "status")
    assert status.returncode == 0 and str(user.models) in status.stdout and str(user.config) in status.stdout
    # The engine's own pull runs; this build answers that downloads are not built in.
    pulled = user("inference", "models", "pull", "miniLM")
    assert pulled.returncode == 1 and json.loads(pulled.stderr)["code"] == "inference.download_disabled"


@pytest.fixture
def hub():
    from hub_server import LocalHub

    server = LocalHub()
    server.json("/v1/info", {
        "protocol_version": "1", "server_implementation": "local", "server_version": "0.1",
        "hash_algorithm": "blake3", "max_object_size_bytes": 10, "max_manifest_size_bytes": 20,
        "max_dataset_size_bytes": 30, "supported_object_content_types": ["application/octet-stream"],
        "telemetry_endpoint_enabled": False})
    yield server
    server.close()


def test_hub_option_names_the_hub_for_one_invocation(user, path, hub):
    info = '{"type":"hub_info"}'
    answered = user("--hub", hub.url, path, "exec", info)
    assert answered.returncode == 0, answered.stderr
    assert json.loads(answered.stdout)["data"]["server_implementation"] == "local"
    assert hub.paths() == ["/v1/info"]
    session = user(path, "--hub", hub.url, stdin="hub_info\n" + info + "\n")
    assert session.returncode == 0 and session.stdout.count('"type":"hub_info"') == 2
    bad = user(path, "exec", info, "--hub", "not a url")
    assert bad.returncode == 1
    status = json.loads(bad.stderr)
    assert status["code"] == "invalid_argument.executor.hub_url" and "--hub" in bad.stderr
    own = user(path, "exec", json.dumps({"type": "hub_info", "hub_url": hub.url}), "--hub", "not a url")
    assert own.returncode == 0  # the command's own hub_url wins
    # The file setting the message names reaches the hub client too.
    assert user("config", "set", "hub.url", hub.url).returncode == 0
    assert user(path, "exec", info).returncode == 0
    assert len(hub.paths()) == 5
