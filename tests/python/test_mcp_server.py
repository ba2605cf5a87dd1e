"""`velmor PATH mcp serve` driven by the MCP SDK's own stdio client."""

import asyncio
import base64
import json
import os
import subprocess
import sys
import time

import pytest

from mcp.client.session import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.shared.exceptions import MCPError
from mcp.types import INVALID_PARAMS

import velmordb
from conftest import child_pythonpath

COMMAND_FAILED = -32000


def server(path, *extra):
    env = {**os.environ, "PYTHONPATH": child_pythonpath()}
    return StdioServerParameters(command=sys.executable, args=["-m", "velmordb", str(path), "mcp", "serve", *extra],
                                 env=env)


def session_run(path, work, *extra):
    async def main():
        async with stdio_client(server(path, *extra)) as streams:
            async with ClientSession(streams[0], streams[1]) as session:
                await session.initialize()
                return await work(session)

    return asyncio.run(asyncio.wait_for(main(), 60))


def answer(result):
    """The JSON a tool answered (its structured content, else its text)."""
    if result.structured_content is not None:
        content = result.structured_content
        return content.get("result", content) if set(content) == {"result"} else content
    return json.loads(result.content[0].text)


async def refused(session, tool, arguments):
    """(JSON-RPC error code, message, data) of a call that must fail."""
    with pytest.raises(MCPError) as raised:
        await session.call_tool(tool, arguments)
    return raised.value.code, raised.value.message, raised.value.data


@pytest.fixture
def database(tmp_path):
    path = tmp_path / "db"
    with velmordb.open(path) as db:
        db.kv.put("greeting", "hello")
        db.graphs.create("social")
    return path


def test_tools_and_execute(database):
    async def work(session):
        names = {tool.name for tool in (await session.list_tools()).tools}
        put = await session.call_tool("execute", {"command": {"type": "kv_put", "key": "YQ==", "value": "Yg=="}})
        got = await session.call_tool("execute", {"command": {"type": "kv_get", "key": "YQ=="}})
        keys = await session.call_tool("kv_list", {})
        graphs = await session.call_tool("graph_list", {})
        described = await session.call_tool("describe", {})
        failed = await refused(session, "execute", {"command": {"type": "graph_get_meta", "graph": "nope"}})
        return names, put, got, keys, graphs, described, failed

    names, put, got, keys, graphs, described, failed = session_run(database, work)
    assert {"execute", "describe", "kv_list", "json_list", "event_types", "vector_collections", "graph_list",
            "command_guide"} <= names
    assert not put.is_error and answer(put)["type"] == "write_result"
    assert answer(got)["data"]["value"]["value"] == "Yg=="
    assert answer(keys)["items"] == ["a", "greeting"]
    assert answer(graphs)["items"] == ["social"]
    assert answer(described)["branches"] == ["default"]
    assert failed[0] == COMMAND_FAILED and failed[2]["code"] == "not_found.engine.graph"


def test_read_only_refuses_writes_and_keeps_reads(database):
    async def work(session):
        write = await refused(session, "execute", {"command": {"type": "kv_put", "key": "YQ==", "value": "Yg=="}})
        read = await session.call_tool("execute", {"command": {"type": "kv_count"}})
        return write, read

    write, read = session_run(database, work, "--read-only")
    status = write[2]
    assert (status["class"], status["code"]) == ("access_denied", "access_denied.executor.read_only_session")
    assert answer(read) == {"type": "uint", "data": 1}
    with velmordb.open(database) as db:
        assert db.kv.get("a") is None


EVERYTHING = 2**64 - 1


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """More of every data model than one capped reply holds."""
    path = tmp_path_factory.mktemp("mcp") / "db"
    with velmordb.open(path) as db:
        db.kv.put_many({f"k{i:04}": "v" for i in range(1100)})
        for i in range(1100):
            db.json.set(f"d{i:04}", {"i": i})
        db.events.append_many([("tick", {"i": i}) for i in range(1100)])
        db.graphs.create("g")
        db.graphs.bulk_insert("g", nodes=[{"node_id": f"n{i:04}"} for i in range(1100)], edges=[])
        db.vectors.create_collection("c", dimension=2)
        for i in range(1100):
            db.vectors.upsert("c", f"x{i:04}", [1.0, float(i)])
    return path


@pytest.mark.parametrize("command", [
    {"type": "kv_scan"}, {"type": "kv_list"}, {"type": "kv_sample", "count": EVERYTHING},
    {"type": "json_scan"}, {"type": "json_list"}, {"type": "json_sample", "count": EVERYTHING},
    {"type": "event_range", "start_seq": 0, "end_seq": EVERYTHING, "direction": "forward"}, {"type": "event_list"},
    {"type": "graph_list_nodes", "graph": "g"}, {"type": "graph_sample", "graph": "g", "count": EVERYTHING},
    {"type": "vector_scan", "collection": "c"}, {"type": "vector_list_keys", "collection": "c"},
], ids=lambda c: c["type"])
def test_listings_answer_at_most_a_capped_page(filled, command):
    if "count" not in command:
        command = {**command, "limit": EVERYTHING}

    async def work(session):
        return answer(await session.call_tool("execute", {"command": command}))

    data = session_run(filled, work, "--read-only")["data"]
    assert 0 < len(data["items"]) <= 1000
    # A sample says how many there are; a page that there are more.
    assert data["total_count"] == 1100 if "count" in command else data["has_more"] is True


def test_a_reply_over_the_byte_cap_is_a_smaller_page_that_goes_on(tmp_path):
    path = tmp_path / "db"
    with velmordb.open(path) as db:
        db.kv.put_many({f"k{i:03}": "x" * 8000 for i in range(300)})  # about 3 MB as base64

    async def work(session):
        pages, start = [], None
        while True:
            command = {"type": "kv_scan", "limit": EVERYTHING, **({"start": start} if start else {})}
            reply = await session.call_tool("execute", {"command": command})
            pages.append(len(reply.content[0].text))
            data = answer(reply)["data"]
            yield_keys.extend(item["key"] for item in data["items"])
            if not data["has_more"]:
                return pages
            start = data["cursor"]

    yield_keys = []
    pages = session_run(path, work, "--read-only")
    assert len(pages) > 2 and max(pages) <= 2 * (1 << 20)
    assert [base64.b64decode(k).decode() for k in yield_keys] == [f"k{i:03}" for i in range(300)]


def two_node_cycle(path):
    with velmordb.open(path) as db:
        db.graphs.create("loop")
        db.graphs.bulk_insert("loop", nodes=[{"node_id": "a"}, {"node_id": "b"}],
                              edges=[{"src": "a", "edge_type": "e", "dst": "b"},
                                     {"src": "b", "edge_type": "e", "dst": "a"}])


FOREVER = [
    {"type": "graph_cdlp", "graph": "loop", "max_iterations": EVERYTHING},
    {"type": "graph_pagerank", "graph": "loop", "max_iterations": EVERYTHING, "tolerance": 0},
]


@pytest.mark.parametrize("command", FOREVER, ids=lambda c: c["type"])
def test_a_call_past_its_deadline_is_interrupted_and_the_server_goes_on(tmp_path, command):
    path = tmp_path / "db"
    two_node_cycle(path)

    async def work(session):
        started = time.monotonic()
        running = asyncio.create_task(refused(session, "execute", {"command": command}))
        await asyncio.sleep(0.3)
        await session.send_ping()  # answered while the call runs
        failed = await running
        took = time.monotonic() - started
        await session.send_ping()
        after = answer(await session.call_tool("execute", {"command": {"type": "graph_wcc", "graph": "loop"}}))
        return failed, took, after

    failed, took, after = session_run(path, work, "--read-only", "--deadline", "2")
    assert failed[0] == COMMAND_FAILED and failed[2]["code"] == "unavailable.mcp.deadline_exceeded"
    assert took < 20
    assert after["data"]["component_count"] == 1
    # The interrupted call ended: the read-only server let the database go.
    with velmordb.open(path):
        pass


@pytest.mark.parametrize("command", FOREVER, ids=lambda c: c["type"])
def test_a_cancelled_call_is_interrupted(tmp_path, command):
    path = tmp_path / "db"
    two_node_cycle(path)

    async def work(session):
        with pytest.raises(MCPError):
            await session.call_tool("execute", {"command": command}, read_timeout_seconds=1)
        await session.send_ping()
        # Once the cancelled call has ended, the read-only server closes the
        # database and another process may open it (a loaded machine may take
        # a while to get there: the bound is only for a call that never ends).
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                with velmordb.open(path):
                    return True
            except velmordb.FailedPreconditionError:
                await asyncio.sleep(0.1)
        return False

    assert session_run(path, work, "--read-only")


def test_the_read_only_server_holds_the_database_only_during_calls(database):
    async def work(session):
        before = answer(await session.call_tool("execute", {"command": {"type": "kv_count"}}))
        with velmordb.open(database) as db:  # the application, between the agent's calls
            db.kv.put("app", "1")
            busy = await refused(session, "execute", {"command": {"type": "kv_count"}})
        after = answer(await session.call_tool("execute", {"command": {"type": "kv_count"}}))
        return before, busy, after

    before, busy, after = session_run(database, work, "--read-only")
    assert (before["data"], after["data"]) == (1, 2)
    code, message, status = busy
    assert code == COMMAND_FAILED and status["code"] == "failed_precondition.engine.writer_lock"
    assert f"process {os.getpid()} (" in message and "ask again" in status["suggested_fix"]


def test_a_writable_server_started_beside_the_application_names_it_and_serves_once_it_closes(database):
    app = velmordb.open(database)

    async def work(session):
        busy = await refused(session, "execute", {"command": {"type": "kv_count"}})
        app.close()
        return busy, answer(await session.call_tool("execute", {"command": {"type": "kv_count"}}))

    try:
        (code, message, status), counted = session_run(database, work)
    finally:
        app.close()
    assert code == COMMAND_FAILED and f"process {os.getpid()} (" in message
    assert {"key": "holder_pid", "value": str(os.getpid())} in status["details"]
    assert counted["data"] == 1


def test_file_paths_are_confined_to_the_allowed_directories(tmp_path, database):
    allowed, outside = tmp_path / "allowed", tmp_path / "outside"
    allowed.mkdir()
    outside.mkdir()
    secret = outside / "secret.csv"
    secret.write_text("id,text\na,secret\n")
    (allowed / "link.csv").symlink_to(secret)
    (allowed / "escape").symlink_to(outside, target_is_directory=True)
    (allowed / "rows.csv").write_text("id,text\nb,fine\n")

    def import_of(path):
        return {"type": "arrow_import", "file_path": str(path), "format": "csv", "target": "kv",
                "key_column": "id", "value_column": "text"}

    def export_to(path):
        return {"type": "arrow_export", "primitive": "kv", "format": "csv", "path": str(path)}

    refused_commands = [import_of(secret), import_of(allowed / "link.csv"), import_of(allowed / ".." / "outside" /
                        "secret.csv"), import_of("secret.csv"), export_to(outside / "new.csv"),
                        export_to(allowed / "escape" / "new.csv"), export_to(secret)]

    async def work(session):
        refusals = [await refused(session, "execute", {"command": c}) for c in refused_commands]
        imported = answer(await session.call_tool("execute", {"command": import_of(allowed / "rows.csv")}))
        exported = answer(await session.call_tool("execute", {"command": export_to(allowed / "sub" / ".." /
                                                                                   "out.csv")}))
        return refusals, imported, exported

    (allowed / "sub").mkdir()
    refusals, imported, exported = session_run(database, work, "--allow-dir", str(allowed))
    assert {status["code"] for _, _, status in refusals} == {"access_denied.mcp.path_not_allowed"}
    assert secret.read_text() == "id,text\na,secret\n" and sorted(os.listdir(outside)) == ["secret.csv"]
    assert imported["data"]["rows_imported"] == 1
    # The export went where the path leads once resolved: the allowed directory.
    assert exported["data"]["paths"] == [str((allowed / "out.csv").resolve())]
    assert (allowed / "out.csv").read_text().count("\n") >= 3
    with velmordb.open(database) as db:
        assert db.kv.get("b") == b"fine" and db.kv.get("a") is None

    async def without_dirs(session):
        return await refused(session, "execute", {"command": import_of(allowed / "rows.csv")})

    assert session_run(database, without_dirs)[2]["code"] == "access_denied.mcp.path_not_allowed"


NETWORK = [
    {"type": "hub_list_datasets", "hub_url": "http://127.0.0.1:9/"},
    {"type": "hub_info", "hub_url": "http://127.0.0.1:9/"},
    {"type": "inference_generate", "model": "openai:gpt-4o-mini", "request": {"prompt": "hi"}},
    {"type": "vector_query", "collection": "c", "text": "hi", "k": 1},
]


def test_network_commands_need_allow_network(database):
    async def work(session):
        return [await refused(session, "execute", {"command": c}) for c in NETWORK]

    assert {status["code"] for _, _, status in session_run(database, work)} == {"access_denied.mcp.network_not_allowed"}

    async def allowed(session):
        return await refused(session, "execute", {"command": NETWORK[0]})

    # Allowed, the request goes out (and finds nothing listening).
    assert session_run(database, allowed, "--allow-network")[2]["code"] != "access_denied.mcp.network_not_allowed"


def test_bad_arguments_are_json_rpc_errors(database):
    bad = [
        ("execute", {"command": {"type": ["kv_get"]}}),
        ("execute", {"command": {"type": "kv_get"}}),
        ("execute", {"command": "not an object"}),
        ("execute", {}),
        ("kv_list", {"limit": [1]}),
        ("kv_list", {"limit": "many"}),
        ("graph_list", {"limit": -1}),
        ("no_such_tool", {}),
    ]

    async def work(session):
        errors = [await refused(session, tool, arguments) for tool, arguments in bad]
        huge = answer(await session.call_tool("kv_list", {"limit": 10**30}))
        return errors, huge

    errors, huge = session_run(database, work)
    assert [code for code, _, _ in errors] == [INVALID_PARAMS] * len(bad)
    assert all("Traceback" not in message for _, message, _ in errors)
    assert huge["items"] == ["greeting"]


def test_without_the_sdk_serve_says_what_to_install_before_opening(tmp_path):
    fake = tmp_path / "site"
    (fake / "mcp").mkdir(parents=True)
    (fake / "mcp" / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'mcp'\", name='mcp')\n")
    env = {**os.environ, "PYTHONPATH": child_pythonpath(fake)}
    path = tmp_path / "db"
    result = subprocess.run([sys.executable, "-m", "velmordb", str(path), "mcp", "serve", "--create"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert 'pip install "velmordb[cli]"' in result.stderr and "Traceback" not in result.stderr
    assert not path.exists()
