"""`velmor config`: the settings of the user configuration file the engine
reads (the hub's "[hub] url", each provider's "[providers.<name>] api_key"
and "base_url"), named as the engine's messages name them ("hub.url",
"openai.api_key").

The file is edited in place line by line, so other settings and comments
stay as they are; every edit is checked by parsing the new text and
comparing it with the old one plus the change, and an edit that would touch
anything else is refused rather than written. The new text replaces the
file atomically (a private temporary file, then a rename); a file that
holds an API key is readable by its owner only."""

from __future__ import annotations

import errno
import os
import re
import stat
import tempfile
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Sequence


class ConfigError(Exception):
    """The file cannot be read or the edit cannot be made safely."""


@dataclass(frozen=True)
class Setting:
    name: str                # as the messages name it: "hub.url", "openai.api_key"
    tables: tuple[str, ...]  # where it lives in the file: ("providers", "openai")
    key: str                 # "api_key"

    @property
    def secret(self) -> bool:
        return self.key == "api_key"

    @property
    def table_text(self) -> str:
        return "[" + ".".join(self.tables) + "]"


def settings(providers: Sequence[str]) -> list[Setting]:
    """Every setting the engine reads from the file."""
    out = [Setting("hub.url", ("hub",), "url")]
    for provider in providers:
        out += [Setting(f"{provider}.{key}", ("providers", provider), key) for key in ("api_key", "base_url")]
    return out


def masked(value: str) -> str:
    """A key as it may be shown: its last four characters when it is long
    enough for them to give nothing away, else nothing of it."""
    return "****" + value[-4:] if len(value) >= 12 else "****"


def shown(setting: Setting, value: str) -> str:
    return masked(value) if setting.secret else value


# The largest configuration file read, as the engine bounds it: a larger one
# is refused before any of it is read.
MAX_CONFIG_FILE_BYTES = 1 << 20


def _read_bounded(path: Path) -> bytes:
    """The file's bytes: a regular file of at most MAX_CONFIG_FILE_BYTES,
    checked before reading (the open does not block on a FIFO)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(fd, "rb") as stream:
        info = os.fstat(stream.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        if info.st_size > MAX_CONFIG_FILE_BYTES:
            raise OSError(errno.EFBIG, f"the file is {info.st_size} bytes; a configuration file may hold"
                                       f" at most {MAX_CONFIG_FILE_BYTES} bytes")
        raw = stream.read(MAX_CONFIG_FILE_BYTES + 1)
        if len(raw) > MAX_CONFIG_FILE_BYTES:
            raise OSError(errno.EFBIG, f"a configuration file may hold at most {MAX_CONFIG_FILE_BYTES} bytes")
        return raw


class ConfigFile:
    def __init__(self, path: Path) -> None:
        self.path = path

    def read(self) -> tuple[str, dict[str, Any]]:
        """The file's text and its parsed contents (both empty when it does not exist)."""
        try:
            raw = _read_bounded(self.path)
        except FileNotFoundError:
            return "", {}
        except OSError as error:
            raise ConfigError(f"{self.path}: unreadable: {error.strerror}") from None
        try:
            text = raw.decode("utf-8").removeprefix("\ufeff")
        except UnicodeDecodeError:
            raise ConfigError(f"{self.path}: unreadable: not UTF-8 text") from None
        return text, self._parse(text)

    def _parse(self, text: str) -> dict[str, Any]:
        try:
            return tomllib.loads(text)
        except tomllib.TOMLDecodeError as error:
            raise ConfigError(f"{self.path}: malformed TOML: {error}") from None

    def get(self, setting: Setting) -> str | None:
        return value_in(self.read()[1], setting, self.path)

    def values(self, known: Sequence[Setting]) -> Iterator[tuple[Setting, str]]:
        doc = self.read()[1]
        for setting in known:
            value = value_in(doc, setting, self.path)
            if value is not None:
                yield setting, value

    def set(self, setting: Setting, value: str) -> None:
        text, doc = self.read()
        expected = with_value(doc, setting, value)
        self._write(self._checked(set_in_text(text, setting, value), expected, setting), holds_key(expected))

    def unset(self, setting: Setting) -> bool:
        """Removes the setting; False when it was not set."""
        text, doc = self.read()
        if value_in(doc, setting, self.path) is None:
            return False
        expected = with_value(doc, setting, None)
        self._write(self._checked(unset_in_text(text, setting), expected, setting), holds_key(expected))
        return True

    def _checked(self, text: str, expected: dict[str, Any], setting: Setting) -> str:
        try:
            if tomllib.loads(text) == expected:
                return text
        except tomllib.TOMLDecodeError:
            pass
        raise ConfigError(f"{self.path}: {setting.name} is written in a form this command does not edit "
                          f"(it expects `{setting.key} = \"...\"` on one line under {setting.table_text}); "
                          "edit the file by hand")

    def _write(self, text: str, private: bool) -> None:
        # Through a symbolic link the file it points at is replaced, not the link.
        target = Path(os.path.realpath(self.path))
        target.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        try:
            mode = stat.S_IMODE(target.stat().st_mode)
        except FileNotFoundError:
            mode = 0o600
        if private:
            mode &= 0o700
        fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=".config.toml.", suffix=".tmp")
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
                out.write(text)
                out.flush()
                os.fchmod(out.fileno(), mode)
                os.fsync(out.fileno())
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise
        directory = os.open(target.parent, os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


def holds_key(doc: dict[str, Any]) -> bool:
    """Whether the parsed file holds an API key (and so must stay private)."""
    providers = doc.get("providers")
    return isinstance(providers, dict) and any(isinstance(t, dict) and "api_key" in t for t in providers.values())


def value_in(doc: dict[str, Any], setting: Setting, path: Path) -> str | None:
    """The setting's string, None when absent; a value of another kind is
    an error, as it is to the engine."""
    table: Any = doc
    for name in setting.tables:
        table = table.get(name) if isinstance(table, dict) else None
    if not isinstance(table, dict) or setting.key not in table:
        return None
    value = table[setting.key]
    if not isinstance(value, str):
        raise ConfigError(f"{path}: {setting.table_text}.{setting.key} is not a string")
    return value


def with_value(doc: dict[str, Any], setting: Setting, value: str | None) -> dict[str, Any]:
    """A copy of the parsed file with the setting set (or removed, for None)."""
    out = dict(doc)
    table = out
    for name in setting.tables:
        inner = table.get(name)
        table[name] = dict(inner) if isinstance(inner, dict) else {}
        table = table[name]
    if value is None:
        table.pop(setting.key, None)
    else:
        table[setting.key] = value
    return out


def toml_string(value: str) -> str:
    """A TOML basic string: backslash, quote and control characters escaped."""
    def escape(match: re.Match[str]) -> str:
        char = match.group()
        return {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(char) or f"\\u{ord(char):04x}"

    return '"' + re.sub(r'[\\"\x00-\x1f\x7f]', escape, value) + '"'


_HEADER = re.compile(r"^\s*\[(?!\[)\s*([^\]]*?)\s*\]\s*(#.*)?$")
_ANY_HEADER = re.compile(r"^\s*\[")


def _header_tables(line: str) -> tuple[str, ...] | None:
    match = _HEADER.match(line)
    if match is None:
        return None
    return tuple(part.strip().strip("\"'") for part in match.group(1).split("."))


def _section(lines: list[str], tables: tuple[str, ...]) -> tuple[int, int] | None:
    """The lines of the table's section: from its header to the next header."""
    for start, line in enumerate(lines):
        if _header_tables(line) == tables:
            end = start + 1
            while end < len(lines) and not _ANY_HEADER.match(lines[end]):
                end += 1
            return start, end
    return None


def _key_line(lines: list[str], section: tuple[int, int], key: str) -> int | None:
    pattern = re.compile(r"^\s*(?:" + re.escape(key) + r"|\"" + re.escape(key) + r"\"|'" + re.escape(key) + r"')\s*=")
    return next((i for i in range(section[0] + 1, section[1]) if pattern.match(lines[i])), None)


def set_in_text(text: str, setting: Setting, value: str) -> str:
    line = f"{setting.key} = {toml_string(value)}\n"
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    section = _section(lines, setting.tables)
    if section is None:
        if lines and lines[-1].strip():
            lines.append("\n")
        return "".join(lines + [setting.table_text + "\n", line])
    at = _key_line(lines, section, setting.key)
    if at is not None:
        lines[at] = line.rstrip("\n") + _trailing_comment(lines[at]) + "\n"
        return "".join(lines)
    # After the section's last setting, before the blank lines that part it from the next.
    end = section[1]
    while end > section[0] + 1 and not lines[end - 1].strip():
        end -= 1
    return "".join(lines[:end] + [line] + lines[end:])


def _trailing_comment(line: str) -> str:
    """The comment that ends a `key = value` line ("" without one); a "#"
    inside the value's string is not one."""
    for at in (i for i, char in enumerate(line) if char == "#"):
        try:
            tomllib.loads(line[:at])
        except tomllib.TOMLDecodeError:
            continue
        return "  " + line[at:].rstrip("\r\n")
    return ""


def unset_in_text(text: str, setting: Setting) -> str:
    lines = text.splitlines(keepends=True)
    section = _section(lines, setting.tables)
    at = None if section is None else _key_line(lines, section, setting.key)
    if at is None:
        return text  # written some other way: the check refuses it
    return "".join(lines[:at] + lines[at + 1:])
