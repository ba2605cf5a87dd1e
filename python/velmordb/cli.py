"""The `velmor` command line.

    velmor PATH describe | kv list | json list | event types
                | vector collection list | graph list | branch list | space list  [--json]
    velmor PATH exec 'JSON'        run one command, print its envelope
    velmor PATH                    an interactive session
    velmor PATH mcp serve [--read-only] [--allow-dir DIR] [--allow-network] [--deadline SECONDS]
                                   a Model Context Protocol server over stdio
    velmor agents guide            every command with its fields and an example
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import sys
from typing import Any, Sequence, TextIO

from ._database import Database, open as open_database
from ._caps import MAX_ITEMS
from ._errors import FailedPreconditionError, InvalidCommandError, VelmorError
from ._lock_holder import naming_the_holder
from ._listings import LISTINGS, find_listing, render
from ._session import Scope

USAGE_ERROR = 2
COMMAND_FAILED = 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velmor", description="Velmor: an embedded multi-model database.",
        epilog="short forms: " + "; ".join(" ".join(l.words) for l in LISTINGS)
        + ". Run `velmor agents guide` for every command.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", help="the database directory")
    parser.add_argument("words", nargs="*", help="what to do (none: an interactive session)")
    parser.add_argument("--json", action="store_true", help="print the raw envelope instead of a table")
    parser.add_argument("--branch", help="the branch to work on (default: the database's default branch)")
    parser.add_argument("--space", help="the space to work in (default: \"default\")")
    parser.add_argument("--limit", type=int, metavar="N",
                        help=f"listings: at most N items (at most {MAX_ITEMS}, the default)")
    parser.add_argument("--cursor", help="listings: go on from where an earlier page ended")
    parser.add_argument("--read-only", action="store_true",
                        help="mcp serve: refuse every write, and hold the database only while a call runs")
    parser.add_argument("--allow-dir", action="append", default=[], metavar="DIR",
                        help="mcp serve: a directory whose files import and export may use (repeatable; "
                             "none by default)")
    parser.add_argument("--allow-network", action="store_true",
                        help="mcp serve: let commands reach the network (hub, model providers)")
    parser.add_argument("--deadline", type=_positive_seconds, default=None, metavar="SECONDS",
                        help="mcp serve: how long one tool call may run before it is interrupted (default 30)")
    parser.add_argument("--create", action="store_true", help="create the database when PATH does not exist")
    return parser


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def serve_mcp(args: argparse.Namespace) -> int:
    """`mcp serve`: checked for its SDK before the database is touched; the
    server opens the database itself when calls need it."""
    from ._mcp import DEFAULT_DEADLINE, ServeOptions, check_sdk, serve

    missing = check_sdk()
    if missing is not None:
        print(f"velmor: {missing}", file=sys.stderr)
        return COMMAND_FAILED
    for directory in args.allow_dir:
        if not os.path.isdir(directory):
            print(f"velmor: --allow-dir {directory!r} is not a directory", file=sys.stderr)
            return USAGE_ERROR
    if not os.path.isdir(args.path):
        try:
            open_database(args.path).close()
        except VelmorError as error:
            print_error(error, sys.stderr)
            return COMMAND_FAILED
    serve(args.path, ServeOptions(read_only=args.read_only, deadline=args.deadline or DEFAULT_DEADLINE,
                                  allow_dirs=tuple(args.allow_dir), allow_network=args.allow_network,
                                  branch=args.branch, space=args.space))
    return 0


def print_error(error: BaseException, err: TextIO) -> None:
    """A failure on stderr: the error status as JSON, or the reader's message."""
    if isinstance(error, InvalidCommandError):
        print(f"invalid command: {error.message}", file=err)
    elif isinstance(error, VelmorError):
        print(json.dumps(error.status, ensure_ascii=False, separators=(",", ":")), file=err)
    else:
        print(f"velmor: {error}", file=err)


def execute_in_scope(db: Database, scope: Scope, text: str) -> str:
    """Runs a command given as JSON text, adding the --branch / --space the
    command takes; returns the envelope text as the engine wrote it."""
    if scope.branch is None and scope.space is None:
        return db._session.execute_text(text)
    command = json.loads(text)
    if not isinstance(command, dict):
        raise ValueError("with --branch or --space, the command is a JSON object")
    return db._session.execute_text(scope.apply(command))


def run_words(db: Database, scope: Scope, words: Sequence[str], as_json: bool, out: TextIO,
              limit: int | None = None, cursor: str | None = None) -> None:
    """Runs a short form or `exec JSON`; raises VelmorError or ValueError.
    A listing prints one page (see _caps) of at most `limit` items from
    `cursor` on."""
    if words and words[0] == "exec":
        if len(words) != 2:
            raise ValueError("exec takes one argument: the command as JSON text")
        print(execute_in_scope(db, scope, words[1]), file=out)
        return
    words, limit, cursor = _page_options(words, limit, cursor)
    listing = find_listing(words)
    if listing is None:
        raise ValueError(f"unknown command: {' '.join(words)!r} (short forms: "
                         + ", ".join(" ".join(l.words) for l in LISTINGS) + ", or exec 'JSON')")
    envelope = listing.page(scope, limit, cursor)
    if as_json:
        print(json.dumps(envelope, ensure_ascii=False, separators=(",", ":")), file=out)
        return
    print(render(listing, [envelope]), file=out)
    data = envelope["data"]
    if isinstance(data, dict) and data.get("has_more") and data.get("cursor") is not None:
        print(f"velmor: there is more; {_go_on(str(data['cursor']))}", file=sys.stderr)


def _page_options(words: Sequence[str], limit: int | None,
                  cursor: str | None) -> tuple[list[str], int | None, str | None]:
    """The words without a `--limit N` / `--cursor C` (either also written
    with "="), which the interactive session leaves among them."""
    rest: list[str] = []
    found: dict[str, str] = {}
    pending: str | None = None
    for word in words:
        name, equals, value = word.partition("=")
        if pending is not None:
            found[pending], pending = word, None
        elif name in ("--limit", "--cursor"):
            if equals:
                found[name] = value
            else:
                pending = name
        else:
            rest.append(word)
    if pending is not None:
        raise ValueError(f"{pending} needs a value")
    if "--limit" in found:
        try:
            limit = int(found["--limit"])
        except ValueError:
            raise ValueError(f"--limit takes a number of items, got {found['--limit']!r}") from None
    return rest, limit, found.get("--cursor", cursor)


def _go_on(cursor: str) -> str:
    """How to ask for the next page. A cursor is a stored key, so one that
    holds control characters is not printed to the terminal."""
    if cursor.isprintable():
        return f"go on with --cursor={shlex.quote(cursor)}"
    return "--json shows the cursor to go on with"


def main(argv: Sequence[str] | None = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    if args_list[:2] == ["agents", "guide"] and len(args_list) == 2:
        from ._reference import guide_text

        sys.stdout.write(guide_text())
        return 0
    args = _parser().parse_args(args_list)
    if not os.path.isdir(args.path) and not args.create:
        print(f"velmor: no database directory at {args.path!r} (pass --create to make one)", file=sys.stderr)
        return USAGE_ERROR
    if args.words == ["mcp", "serve"]:
        return serve_mcp(args)
    try:
        db = open_database(args.path)
    except FailedPreconditionError as error:
        print_error(naming_the_holder(error, args.path, "Stop that process or let it close the database, then run "
                                                         "the command again."), sys.stderr)
        return COMMAND_FAILED
    except VelmorError as error:
        print_error(error, sys.stderr)
        return COMMAND_FAILED
    with db:
        scope = db._scope.narrowed(branch=args.branch, space=args.space)
        words = args.words
        if not words:
            from ._shell import interactive

            return interactive(db, scope, args.path)
        try:
            run_words(db, scope, words, args.json, sys.stdout, args.limit, args.cursor)
        except (VelmorError, ValueError) as error:
            print_error(error, sys.stderr)
            return COMMAND_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main())
