"""The interactive session of `velmor PATH`: JSON commands, `TAG {fields}`,
and the short forms, with history and completion of command names."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Any, Iterable, Iterator, TextIO

from ._database import Database, command_reference
from ._errors import VelmorError
from ._listings import LISTINGS
from ._printable import printable
from ._session import Scope
from ._short_forms import SHORT_FORMS

HELP = """Type a command as JSON ({"type": "kv_count"}), or a command name with its fields
as a JSON object (kv_count {"prefix": "aw=="}), or a short form:
  """ + "\n  ".join([f"{' '.join(l.words):24} {l.summary}" for l in LISTINGS]
                   + [f"{f.synopsis:24} {f.summary}" for f in SHORT_FORMS]) + """
Add --json to a short form for the raw envelope. `help`, `exit`. Tab completes names."""


def history_path() -> Path:
    """Where the session keeps its history: $XDG_STATE_HOME/velmor/history."""
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return Path(base) / "velmor" / "history"


def completion_words() -> list[str]:
    """Command names, the short forms' first words and the session's own words."""
    names = [c["type"] for c in command_reference()]
    firsts = sorted({l.words[0] for l in LISTINGS} | {f.words[0] for f in SHORT_FORMS})
    return names + [w for w in firsts if w not in names] + ["help", "exit"]


def run_line(db: Database, scope: Scope, line: str, out: TextIO, err: TextIO, hub: str | None = None) -> bool:
    """Runs one line of the session, printing its answer or its error;
    False when it failed."""
    from .cli import UsageError, execute_in_scope, print_error, run_words
    from ._short_forms import NothingFound

    text = line.strip()
    tags = {c["type"] for c in command_reference()}
    try:
        if text.startswith(("{", "[")):
            print(execute_in_scope(db, scope, text, hub), file=out)
            return True
        head, _, rest = text.partition(" ")
        if head in tags:
            fields: Any = json.loads(rest) if rest.strip() else {}
            if not isinstance(fields, dict):
                raise ValueError(f"the fields of {head} are a JSON object")
            print(execute_in_scope(db, scope, json.dumps({"type": head, **fields}), hub), file=out)
            return True
        words = text.split()
        as_json = "--json" in words
        run_words(db, scope, [w for w in words if w != "--json"], as_json, out, hub=hub)
        return True
    except (VelmorError, ValueError, NothingFound, UsageError) as error:
        print_error(error, err)
        return False


def completer() -> Any:
    """The prompt's completer of command names and short-form words."""
    from prompt_toolkit.completion import WordCompleter

    return WordCompleter(completion_words(), sentence=True)


def _prompt_lines(path: str, **terminal: Any) -> Iterator[str]:
    """Lines typed at a prompt with history and completion (`terminal`:
    the prompt's input and output, when not the process's own)."""
    try:
        from prompt_toolkit import PromptSession
        from prompt_toolkit.history import FileHistory
    except ImportError:
        yield from _readline_lines(path)
        return
    history = history_path()
    history.parent.mkdir(parents=True, exist_ok=True)
    session: Any = PromptSession(history=FileHistory(str(history)), completer=completer(), **terminal)
    while True:
        try:
            yield session.prompt(f"velmor {printable(path)}> ")
        except KeyboardInterrupt:
            continue
        except EOFError:
            return


def _readline_lines(path: str) -> Iterator[str]:
    import readline

    history = history_path()
    history.parent.mkdir(parents=True, exist_ok=True)
    if history.exists():
        readline.read_history_file(str(history))
    words = completion_words()
    readline.set_completer(lambda text, state: ([w for w in words if w.startswith(text)] + [None])[state])
    readline.parse_and_bind("tab: complete")
    try:
        while True:
            try:
                yield input(f"velmor {printable(path)}> ")
            except EOFError:
                return
    finally:
        readline.write_history_file(str(history))


def interactive(db: Database, scope: Scope, path: str, lines: Iterable[str] | None = None,
                hub: str | None = None) -> int:
    """The session loop; reads piped input without a prompt. Read from a
    pipe or a file, it ends with status 1 when any command failed, as a
    script would; at a terminal the person saw each error as it came."""
    at_terminal = lines is None and sys.stdin.isatty()
    if lines is None:
        lines = _prompt_lines(path) if at_terminal else sys.stdin
    failed = False
    for line in lines:
        text = line.strip()
        if not text:
            continue
        if text in ("exit", "quit"):
            break
        if text == "help":
            print(HELP)
            continue
        failed |= not run_line(db, scope, text, sys.stdout, sys.stderr, hub)
        sys.stdout.flush()
    return 1 if failed and not at_terminal else 0
