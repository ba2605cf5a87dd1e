"""Translation between Python values and the wire forms of commands."""

from __future__ import annotations

import base64
from typing import Any, Mapping, Union

BytesLike = Union[bytes, bytearray, memoryview, str]


def to_bytes(value: BytesLike) -> bytes:
    """A key or value as bytes: `str` is encoded as UTF-8."""
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"expected bytes or str, not {type(value).__name__}")


def encode_bytes(value: BytesLike) -> str:
    """The base64 text a command carries for a byte string."""
    return base64.b64encode(to_bytes(value)).decode("ascii")


def decode_bytes(text: str | None) -> bytes | None:
    return None if text is None else base64.b64decode(text)


def display_bytes(value: bytes) -> str:
    """A key shown to a person: its text when it is valid UTF-8 without
    control characters, else base64 marked as such."""
    try:
        text = value.decode("utf-8")
    except UnicodeDecodeError:
        return "base64:" + base64.b64encode(value).decode("ascii")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        return "base64:" + base64.b64encode(value).decode("ascii")
    return text


def vector_scalar(value: Any) -> dict[str, Any]:
    """A metadata value of a vector filter condition in its tagged form."""
    if value is None:
        return {"type": "null"}
    if isinstance(value, bool):
        return {"type": "bool", "value": value}
    if isinstance(value, (int, float)):
        return {"type": "number", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    raise TypeError(f"a vector filter compares with None, bool, numbers or str, not {type(value).__name__}")


def vector_filter(filter: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """A vector metadata filter: `{"field": value, ...}` (all must be equal)
    or the command's own form `{"conditions": [...]}`, passed unchanged."""
    if filter is None:
        return None
    if "conditions" in filter and isinstance(filter["conditions"], list):
        return dict(filter)
    return {"conditions": [{"field": k, "op": "eq", "value": vector_scalar(v)} for k, v in filter.items()]}


def drop_none(fields: Mapping[str, Any]) -> dict[str, Any]:
    """The fields of a command without those left at None."""
    return {k: v for k, v in fields.items() if v is not None}
