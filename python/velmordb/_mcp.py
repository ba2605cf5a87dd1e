"""`velmor PATH mcp serve`: the database as a Model Context Protocol server
over stdio, with the official SDK.

Tools: `execute` (any command object, answered with its envelope), the
read-only listings (`describe`, `kv_list`, `json_list`, `event_types`,
`vector_collections`, `graph_list`, `branch_list`, `space_list`) and
`command_guide`.

The caller is an agent, not the application, so the server keeps it within
bounds: every call has a deadline after which the engine call is interrupted
and the call answers an error; replies are capped (see _caps); files are
reached only inside the directories the user allowed and the network only
when allowed; with `--read-only` every command that is not a read is
refused. A read-only server opens the database only while calls run, so the
application can open it in between. Every failure is a JSON-RPC error whose
data is the error status."""

from __future__ import annotations

import contextlib
import functools
import json
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterator

import _velmordb

from . import _caps, _mcp_rules
from ._codec import decode_bytes, display_bytes, encode_bytes
from ._database import Database, open as open_database
from ._errors import FailedPreconditionError, InvalidArgumentError, InvalidCommandError, UnavailableError, VelmorError
from ._lock_holder import naming_the_holder

DEFAULT_DEADLINE = 30.0
# JSON-RPC's range for errors a server defines: a command that failed.
COMMAND_FAILED = -32000
READ_ONLY_WAIT = ("This read-only server opens the database only while a call runs; ask again once that process "
                  "has closed it.")
WRITABLE_WAIT = ("Stop that process or let it close the database, then call again; or serve with --read-only, "
                 "which holds the database only while a call runs.")


@dataclass(frozen=True)
class ServeOptions:
    read_only: bool = False
    deadline: float = DEFAULT_DEADLINE
    allow_dirs: tuple[str, ...] = ()
    allow_network: bool = False
    max_reply_bytes: int = _caps.MAX_REPLY_BYTES
    branch: str | None = None
    space: str | None = None


class Opener:
    """Opens the database for the calls that need it. A kept database stays
    open from the first call on; otherwise it is closed when the last
    running call ends, which leaves the writer lock to the application
    between calls."""

    def __init__(self, path: str, keep_open: bool) -> None:
        self.path = path
        self.keep_open = keep_open
        self._lock = threading.Lock()
        self._db: Database | None = None
        self._users = 0

    @contextlib.contextmanager
    def database(self) -> Iterator[Database]:
        with self._lock:
            if self._db is None:
                self._db = self._open()
            self._users += 1
            db = self._db
        try:
            yield db
        finally:
            with self._lock:
                self._users -= 1
                if self._users == 0 and not self.keep_open and self._db is not None:
                    self._db, closing = None, self._db
                    closing.close()

    def _open(self) -> Database:
        try:
            return open_database(self.path)
        except FailedPreconditionError as error:
            raise naming_the_holder(error, self.path, READ_ONLY_WAIT if not self.keep_open else WRITABLE_WAIT) from None

    def close(self) -> None:
        with self._lock:
            db, self._db = self._db, None
        if db is not None:
            db.close()


class Tools:
    """What the MCP tools do, apart from the SDK; each method runs on a
    worker thread with the open database."""

    def __init__(self, options: ServeOptions) -> None:
        self.options = options
        self.allowed_dirs = _mcp_rules.resolved_dirs(options.allow_dirs)

    def scope(self, db: Database) -> Any:
        return db._scope.narrowed(branch=self.options.branch, space=self.options.space)

    def execute(self, db: Database, command: dict[str, Any]) -> dict[str, Any]:
        options = self.options
        command = _mcp_rules.checked(command, options.read_only, options.allow_network, self.allowed_dirs)
        command = self.scope(db).apply(dict(command))
        if _mcp_rules.is_read(command) or command["type"] in _caps.SIZE_FIELDS:
            return json.loads(self._capped(db, command))
        # A write answers about what it was given, so its caller bounded it.
        return db.execute(command)

    def listing(self, db: Database, kind: str, limit: int | None, **fields: Any) -> dict[str, Any]:
        command = self.scope(db).command(kind, {"limit": limit, **fields})
        data = json.loads(self._capped(db, command))["data"]
        return {"items": data.get("items") or [], "has_more": data.get("has_more", False),
                "cursor": data.get("cursor")}

    def _capped(self, db: Database, command: dict[str, Any]) -> str:
        return _caps.capped(db._session.execute_text, command, self.options.max_reply_bytes)


def deadline_error(seconds: float) -> UnavailableError:
    return UnavailableError({
        "class": "unavailable", "code": "unavailable.mcp.deadline_exceeded", "retry_policy": "never",
        "retryable": False, "commit_outcome": "unknown",
        "message": f"the call ran past its deadline of {seconds:g} s; the server stopped waiting and asked it to "
                   "stop (analytics stop at their next iteration; a write already under way may still commit)",
        "suggested_fix": "Ask for less work (a smaller graph, fewer iterations, a narrower range), "
                         "or serve with a longer --deadline.",
    })


def protocol_error(error: BaseException) -> Exception:
    """A failed call as the JSON-RPC error the client receives."""
    from mcp.shared.exceptions import MCPError
    from mcp.types import INTERNAL_ERROR, INVALID_PARAMS

    if isinstance(error, VelmorError) and error.code:
        caller_fault = isinstance(error, (InvalidArgumentError, InvalidCommandError))
        return MCPError(INVALID_PARAMS if caller_fault else COMMAND_FAILED, f"{error.code}: {error.message}",
                        error.status)
    if isinstance(error, (ValueError, TypeError, VelmorError)):
        return MCPError(INVALID_PARAMS, str(error))
    return MCPError(INTERNAL_ERROR, f"{type(error).__name__}: {error}")


def serve(path: str, options: ServeOptions) -> None:
    """Serves the database at `path` over stdio until the client goes away."""
    import anyio
    import anyio.to_thread
    from mcp.server.mcpserver import MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
    from mcp.shared.exceptions import MCPError
    from mcp.types import INTERNAL_ERROR, INVALID_PARAMS
    from pydantic import ValidationError

    from . import __version__
    from ._reference import guide_text

    opener = Opener(path, keep_open=not options.read_only)
    tools = Tools(options)

    async def run(work: Callable[..., Any], *args: Any) -> Any:
        """`work(db, *args)` on a worker thread within the deadline. A call
        past it, or one the client cancels, is interrupted and left to end
        on its thread while the server goes on serving."""
        # An interrupt reaches only commands already running, so a call
        # given up before its thread started must not start at all.
        abandoned = threading.Event()

        def call() -> Any:
            with opener.database() as db:
                if abandoned.is_set():
                    return None
                return work(db, *args)

        try:
            with anyio.fail_after(options.deadline):
                return await anyio.to_thread.run_sync(call, abandon_on_cancel=True)
        except TimeoutError:
            abandoned.set()
            _velmordb.interrupt()
            raise protocol_error(deadline_error(options.deadline)) from None
        except anyio.get_cancelled_exc_class():
            abandoned.set()
            _velmordb.interrupt()
            raise
        except Exception as error:
            raise protocol_error(error) from None

    class Server(MCPServer):
        async def call_tool(self, name: str, arguments: dict[str, Any], context: Any = None) -> Any:
            # Arguments that fail a tool's schema and unknown tools are the
            # caller's mistakes: JSON-RPC errors, like every other failure.
            try:
                return await super().call_tool(name, arguments, context)
            except ToolError as error:
                cause = error.__cause__
                if isinstance(cause, ValidationError):
                    fields = sorted({".".join(str(p) for p in e["loc"]) for e in cause.errors()})
                    raise MCPError(INVALID_PARAMS, f"invalid arguments for {name}: {', '.join(fields)}") from None
                # No cause: an unknown tool. Else a defect, told without its traceback.
                raise MCPError(INVALID_PARAMS if cause is None else INTERNAL_ERROR, str(error)) from None

    limits = (f" Each call has a deadline of {options.deadline:g} s; listings answer at most {_caps.MAX_ITEMS} "
              f"items and {options.max_reply_bytes} bytes, with has_more and a cursor to go on.")
    server = Server(
        name="velmor", version=__version__,
        instructions="A Velmor database. Call `command_guide` for every command and its fields, then "
                     "`execute` with {\"command\": {\"type\": ..., ...}}. kv keys and values are base64."
                     + limits + (" This session is read-only." if options.read_only else ""))

    @server.tool(description="Runs one Velmor command (an object with \"type\" and its fields) and returns "
                             "the answer's envelope {\"type\", \"data\"}; a failure is an error whose data is "
                             "the error status." + (" Writes are refused: the session is read-only."
                                                    if options.read_only else ""))
    async def execute(command: dict[str, Any]) -> dict[str, Any]:
        return await run(tools.execute, command)

    @server.tool(description="Branches, spaces, counts of every data model, configuration and capabilities.")
    async def describe() -> dict[str, Any]:
        return await run(lambda db: tools.scope(db).run("describe"))

    @server.tool(description="A page of kv keys (shown as text when valid UTF-8, else \"base64:...\"). "
                             "prefix is text; pass the answer's cursor back for the next page.")
    async def kv_list(prefix: str | None = None, limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        page = await run(functools.partial(tools.listing, kind="kv_list", limit=limit, cursor=cursor,
                                           prefix=None if prefix is None else encode_bytes(prefix)))
        page["items"] = [display_bytes(decode_bytes(k) or b"") for k in page["items"]]
        return page

    @server.tool(description="A page of JSON document keys.")
    async def json_list(prefix: str | None = None, limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="json_list", limit=limit, prefix=prefix,
                                           cursor=cursor))

    @server.tool(description="The event types present in the event log.")
    async def event_types() -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="event_list_types", limit=None))

    @server.tool(description="The vector collections with their dimension, metric and count.")
    async def vector_collections() -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="vector_list_collections", limit=None))

    @server.tool(description="A page of graph names.")
    async def graph_list(limit: int = 100, cursor: str | None = None) -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="graph_list", limit=limit, cursor=cursor))

    @server.tool(description="The branches.")
    async def branch_list() -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="branch_list", limit=None))

    @server.tool(description="The spaces of the branch.")
    async def space_list() -> dict[str, Any]:
        return await run(functools.partial(tools.listing, kind="space_list", limit=None))

    @server.tool(description="The command reference: every command with its fields, types, defaults, "
                             "output kind and one example (Markdown).")
    def command_guide() -> str:
        return guide_text()

    try:
        server.run("stdio")
    finally:
        _velmordb.interrupt()  # calls left running past their deadline end before the database closes
        opener.close()


def check_sdk() -> str | None:
    """Why the MCP server cannot start here, or None when it can."""
    import importlib.util

    try:
        found = importlib.util.find_spec("mcp.server.mcpserver") is not None
    except ImportError:
        found = False
    if found:
        return None
    return ("the MCP server needs the `mcp` package, which comes with the command line's extra: "
            "pip install \"velmordb[cli]\"")
