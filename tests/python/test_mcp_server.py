"""`velmor PATH mcp serve` driven by the MCP SDK's own stdio client."""

import asyncio
import json
import os
import sys
from pathlib import Path

import pytest

from mcp.client.session import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.shared.exceptions import MCPError
from mcp.types import INVALID_PARAMS

import velmordb

ROOT = Path(__file__).resolve().parents[2]
COMMAND_FAILED = -32000


def server(path, *extra):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "build"), str(ROOT / "python")])}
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
