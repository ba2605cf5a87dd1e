"""The `velmor` command line: the database short forms, `exec`, the
interactive session, `mcp serve`, `config` and `inference`. `velmor --help`
shows them all with the exit statuses."""

from __future__ import annotations

import argparse
import getpass
import json
import os
import shlex
import signal
import sys
from pathlib import Path
from typing import Sequence, TextIO

from ._database import Database, memory, open as open_database
from ._caps import MAX_ITEMS
from ._errors import FailedPreconditionError, InvalidCommandError, VelmorError
from ._lock_holder import naming_the_holder
from ._listings import LISTINGS, find_listing, render
from ._printable import printable, printable_json
from ._session import Scope, command_fields
from ._short_forms import SHORT_FORMS, NothingFound, find_short_form, json_text, needs_database
from ._user_config import ConfigError, ConfigFile, Setting, settings, shown

SUCCESS = 0
COMMAND_FAILED = 1
USAGE_ERROR = 2
INTERRUPTED = 128 + signal.SIGINT
BROKEN_PIPE = 128 + signal.SIGPIPE

CONFIG_ACTIONS = ("list", "get", "set", "unset")

HELP = """Over a database directory PATH:
  velmor PATH                      an interactive session (reads commands from
                                   stdin when it is not a terminal)
  velmor PATH exec 'JSON'          run one command, print its envelope
  velmor PATH mcp serve [--read-only] [--allow-dir DIR] [--allow-network] [--deadline SECONDS]
                                   a Model Context Protocol server over stdio
{forms}

Without a database:
  velmor config list               the settings of the user configuration file
  velmor config get NAME           one of them (API keys are shown masked)
  velmor config set NAME [VALUE]   set it (VALUE omitted: read from stdin)
  velmor config unset NAME         remove it
                                   NAME: hub.url, openai.api_key, openai.base_url, ...
{inference}
  velmor agents guide              every command with its fields and an example

Options go anywhere on the line; `--` ends them (for a KEY starting with "-").

Exit status: 0 success; 1 a command failed or found nothing; 2 the command
line is wrong (unknown words or options, no database directory at PATH);
141 the reader of the output went away (as in `velmor PATH kv list | head`).
"""


class UsageError(Exception):
    """The command line asks for something velmor does not have."""


def _line(synopsis: str, summary: str) -> str:
    return f"  {synopsis:31}  {summary}" if len(synopsis) <= 31 else f"  {synopsis}\n  {'':31}  {summary}"


def help_text() -> str:
    forms = [_line("velmor PATH " + " ".join(l.words), l.summary) for l in LISTINGS]
    forms += [_line("velmor PATH " + f.synopsis, f.summary) for f in SHORT_FORMS if needs_database(f)]
    inference = [_line("velmor " + f.synopsis, f.summary) for f in SHORT_FORMS if not needs_database(f)]
    return HELP.format(forms="\n".join(forms), inference="\n".join(inference))


def short_forms_text() -> str:
    return ", ".join([" ".join(l.words) for l in LISTINGS] + [f.synopsis for f in SHORT_FORMS])


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="velmor", usage="velmor [options] PATH [WORDS ...]\n       velmor [options] config|inference|agents ...",
        description="Velmor: an embedded multi-model database.", epilog=help_text(),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("words", nargs="*", metavar="WORDS", help="the database directory and what to do")
    parser.add_argument("--json", action="store_true", help="print the raw envelope instead of a table")
    parser.add_argument("--branch", help="the branch to work on (default: the database's default branch)")
    parser.add_argument("--space", help="the space to work in (default: \"default\")")
    parser.add_argument("--hub", metavar="URL", help="the dataset hub the hub commands talk to, for this command")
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
    parser.add_argument("--version", action="version", version=f"velmor {__version__}")
    return parser


def print_error(error: BaseException, err: TextIO) -> None:
    """A failure on stderr: the error status as JSON, or the reader's message."""
    if isinstance(error, InvalidCommandError):
        print(f"invalid command: {printable(error.message)}", file=err)
    elif isinstance(error, VelmorError):
        print(printable_json(json.dumps(error.status, ensure_ascii=False, separators=(",", ":"))), file=err)
    else:
        print(f"velmor: {printable(error)}", file=err)


def execute_in_scope(db: Database, scope: Scope, text: str, hub: str | None = None) -> str:
    """Runs a command given as JSON text, adding the --branch / --space /
    --hub the command takes and does not name; returns the envelope text as
    the engine wrote it (DEL and C1 controls escaped)."""
    if scope.branch is None and scope.space is None and hub is None:
        return printable_json(db._session.execute_text(text))
    command = json.loads(text)
    if not isinstance(command, dict):
        raise ValueError("with --branch, --space or --hub, the command is a JSON object")
    if hub is not None and "hub_url" in command_fields().get(str(command.get("type")), ()):
        command.setdefault("hub_url", hub)
    return printable_json(db._session.execute_text(scope.apply(command)))


def run_words(db: Database, scope: Scope, words: Sequence[str], as_json: bool, out: TextIO,
              hub: str | None = None, limit: int | None = None, cursor: str | None = None) -> None:
    """Runs a short form or `exec JSON`; raises UsageError for words it does
    not know, VelmorError, ValueError or NothingFound when the command fails.
    A listing prints one page (see _caps) of at most `limit` items from
    `cursor` on."""
    if words and words[0] == "exec":
        if len(words) != 2:
            raise UsageError("exec takes one argument: the command as JSON text")
        print(execute_in_scope(db, scope, words[1], hub), file=out)
        return
    words, limit, cursor = _page_options(words, limit, cursor)
    listing = find_listing(words)
    if listing is not None:
        envelope = listing.page(scope, limit, cursor)
        if as_json:
            print(json_text(envelope), file=out)
            return
        print(render(listing, [envelope]), file=out)
        data = envelope["data"]
        if isinstance(data, dict) and data.get("has_more") and data.get("cursor") is not None:
            print(f"velmor: there is more; go on with --cursor={printable(shlex.quote(str(data['cursor'])))}",
                  file=sys.stderr)
        return
    form = find_short_form(words)
    if form is None:
        raise UsageError(f"unknown command: '{printable(' '.join(words))}' (short forms: {short_forms_text()}, "
                         "or exec 'JSON')")
    args = list(words[len(form.words):])
    if len(args) != len(form.arguments):
        raise UsageError(f"usage: {form.synopsis}")
    envelope = form.run(scope, args)
    print(json_text(envelope) if as_json else form.show(envelope, args), file=out)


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
        raise UsageError(f"{pending} needs a value")
    if "--limit" in found:
        try:
            limit = int(found["--limit"])
        except ValueError:
            raise UsageError(f"--limit takes a number of items, got '{printable(found['--limit'])}'") from None
    return rest, limit, found.get("--cursor", cursor)


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def serve_mcp(path: str, args: argparse.Namespace) -> int:
    """`mcp serve`: checked for its SDK before the database is touched; the
    server opens the database itself when calls need it."""
    from ._mcp import DEFAULT_DEADLINE, ServeOptions, check_sdk, serve

    missing = check_sdk()
    if missing is not None:
        print(f"velmor: {missing}", file=sys.stderr)
        return COMMAND_FAILED
    for directory in args.allow_dir:
        if not os.path.isdir(directory):
            print(f"velmor: --allow-dir '{printable(directory)}' is not a directory", file=sys.stderr)
            return USAGE_ERROR
    if not os.path.isdir(path):
        try:
            open_database(path).close()
        except VelmorError as error:
            print_error(error, sys.stderr)
            return COMMAND_FAILED
    serve(path, ServeOptions(read_only=args.read_only, deadline=args.deadline or DEFAULT_DEADLINE,
                             allow_dirs=tuple(args.allow_dir), allow_network=args.allow_network,
                             branch=args.branch, space=args.space))
    return SUCCESS


def main(argv: Sequence[str] | None = None) -> int:
    """The command line's entry point; returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        # Bytes of a path or key that are not UTF-8 are shown escaped, not a crash.
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    try:
        status = _main(list(sys.argv[1:] if argv is None else argv))
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as a killed writer
        # would, and keep the interpreter from failing on the final flush.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return BROKEN_PIPE
    except KeyboardInterrupt:
        return INTERRUPTED


def _main(argv: list[str]) -> int:
    args = _parser().parse_intermixed_args(argv)
    words: list[str] = args.words
    if not words:
        _parser().print_usage(sys.stderr)
        print("velmor: a database directory or a command is needed (`velmor --help` lists them)", file=sys.stderr)
        return USAGE_ERROR
    try:
        if words == ["agents", "guide"]:
            from ._reference import guide_text

            sys.stdout.write(guide_text())
            return SUCCESS
        if _is_command(words, "config", CONFIG_ACTIONS):
            return run_config(words[1:], sys.stdout)
        if _is_command(words, "inference", ("models", "status")):
            with memory() as db:
                return run_in_database(db, db._scope.narrowed(), words, args)
        return run_on_path(words[0], words[1:], args)
    except UsageError as error:
        print(f"velmor: {error}", file=sys.stderr)
        return USAGE_ERROR


def _is_command(words: list[str], name: str, actions: Sequence[str]) -> bool:
    """Whether the words run `name` rather than open a database directory of that name."""
    if words[0] != name:
        return False
    return (len(words) > 1 and words[1] in actions) or not os.path.isdir(name)


def run_on_path(path: str, words: list[str], args: argparse.Namespace) -> int:
    if not os.path.isdir(path) and not args.create:
        print(f"velmor: no database directory at '{printable(path)}' (pass --create to make one)", file=sys.stderr)
        return USAGE_ERROR
    if words == ["mcp", "serve"]:
        return serve_mcp(path, args)
    try:
        db = open_database(path)
    except FailedPreconditionError as error:
        print_error(naming_the_holder(error, path, "Stop that process or let it close the database, then run "
                                                   "the command again."), sys.stderr)
        return COMMAND_FAILED
    except VelmorError as error:
        print_error(error, sys.stderr)
        return COMMAND_FAILED
    with db:
        scope = db._scope.narrowed(branch=args.branch, space=args.space)
        if not words:
            from ._shell import interactive

            return interactive(db, scope, path, hub=args.hub)
        return run_in_database(db, scope, words, args)


def run_in_database(db: Database, scope: Scope, words: list[str], args: argparse.Namespace) -> int:
    try:
        run_words(db, scope, words, args.json, sys.stdout, hub=args.hub, limit=args.limit, cursor=args.cursor)
    except (VelmorError, ValueError, NothingFound) as error:
        print_error(error, sys.stderr)
        return COMMAND_FAILED
    return SUCCESS


# ---- velmor config ------------------------------------------------------------

def user_config() -> tuple[ConfigFile, list[Setting]]:
    """The user configuration file and its settings, as the engine finds
    them: its path and provider names come from the engine's own report."""
    with memory() as db:
        status = db._scope.run("inference_status")
    config = status.get("config_file")
    if not config:
        raise ConfigError("no user configuration directory: set XDG_CONFIG_HOME or HOME")
    providers = [p["provider"] for p in status.get("providers") or [] if p.get("requires_api_key")]
    return ConfigFile(Path(config["path"])), settings(providers)


def run_config(words: list[str], out: TextIO) -> int:
    action, names = (words[0], words[1:]) if words else ("", [])
    allowed = {"list": (0,), "get": (1,), "unset": (1,), "set": (1, 2)}.get(action, ())
    if len(names) not in allowed:
        raise UsageError("usage: velmor config list | get NAME | set NAME [VALUE] | unset NAME")
    try:
        file, known = user_config()
        if action == "list":
            for setting, value in file.values(known):
                print(f"{setting.name} = {printable(shown(setting, value))}", file=out)
            return SUCCESS
        setting = _setting(names[0], known)
        if action == "get":
            value = file.get(setting)
            if value is None:
                return COMMAND_FAILED
            print(printable(shown(setting, value)), file=out)
        elif action == "set":
            value = names[1] if len(names) == 2 else _value_from_stdin(setting)
            if not value:
                raise UsageError(f"no value for {setting.name} (to remove it: velmor config unset {setting.name})")
            file.set(setting, value)
        elif not file.unset(setting):
            print(f"velmor: {setting.name} is not set", file=sys.stderr)
    except BrokenPipeError:
        raise
    except (ConfigError, OSError, VelmorError) as error:  # OSError: the file or its directory cannot be written
        print_error(error, sys.stderr)
        return COMMAND_FAILED
    return SUCCESS


def _setting(name: str, known: list[Setting]) -> Setting:
    for setting in known:
        if setting.name == name:
            return setting
    raise UsageError(f"unknown setting '{printable(name)}' (settings: {', '.join(s.name for s in known)})")


def _value_from_stdin(setting: Setting) -> str:
    """A value typed without echo at a terminal, or the first line of stdin:
    a key given this way stays out of the shell's history and `ps`."""
    if sys.stdin.isatty():
        return getpass.getpass(f"{setting.name}: ")
    return sys.stdin.readline().rstrip("\r\n")


if __name__ == "__main__":
    sys.exit(main())
