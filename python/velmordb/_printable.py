"""Stored text made safe to print: names and values come from whoever wrote
the database, and a control character in them (an ESC starting a terminal
escape sequence, an OSC setting the window title or a link, a carriage
return hiding what came before) must reach a terminal as visible text,
never as an instruction."""

from __future__ import annotations

import re

# C0 controls, DEL and the C1 controls (which some terminals obey too).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
# JSON text escapes C0 itself, but leaves DEL and C1 raw inside strings.
_JSON_RAW_CONTROL = re.compile("[\x7f-\x9f]")


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    return _NAMED.get(char) or f"\\x{ord(char):02x}"


def printable(text: object) -> str:
    """The text with every control character written as a visible escape
    (\\n, \\t, \\x1b, \\x9b, ...); None is the empty text."""
    return "" if text is None else _CONTROL.sub(_escape, str(text))


def printable_json(text: str) -> str:
    """JSON text with DEL and the C1 controls written as \\u escapes; the
    JSON value it stands for is unchanged."""
    return _JSON_RAW_CONTROL.sub(lambda m: f"\\u{ord(m.group()):04x}", text)
