"""The short forms of the command line that read one thing or run one
inference command ("kv get KEY", "inference status", ...): the command each
runs and how its answer is shown. The listings ("kv list", ...) are in
_listings."""

from __future__ import annotations

import base64
import binascii
import json
from dataclasses import dataclass
from typing import Any, Callable, Sequence

from ._codec import encode_bytes
from ._listings import table
from ._printable import printable, printable_json
from ._session import Envelope, Scope


class NothingFound(Exception):
    """The command ran and found nothing to show."""


@dataclass(frozen=True)
class ShortForm:
    words: tuple[str, ...]
    arguments: tuple[str, ...]  # placeholders, one word each
    summary: str
    run: Callable[[Scope, Sequence[str]], Envelope]
    show: Callable[[Envelope, Sequence[str]], str]

    @property
    def synopsis(self) -> str:
        return " ".join(self.words + self.arguments)


def key_bytes(text: str) -> bytes:
    """A key as typed: text, or "base64:..." as listings show a key that is not text."""
    if text.startswith("base64:"):
        try:
            return base64.b64decode(text[len("base64:"):], validate=True)
        except binascii.Error:
            raise ValueError(f"'{printable(text)}' is not valid base64 after \"base64:\"") from None
    return text.encode("utf-8", "surrogateescape")


def value_text(value: bytes) -> str:
    """A value shown to a person: its text when it is UTF-8, else base64 marked as such."""
    try:
        return printable(value.decode("utf-8"))
    except UnicodeDecodeError:
        return "base64:" + base64.b64encode(value).decode("ascii")


def json_text(value: Any, indent: int | None = None) -> str:
    separators = None if indent else (",", ":")
    return printable_json(json.dumps(value, ensure_ascii=False, indent=indent, separators=separators))


def _kv_value(envelope: Envelope, args: Sequence[str]) -> str:
    data = envelope["data"]
    if not data["found"]:
        raise NothingFound(f"no value under key '{printable(args[0])}'")
    return value_text(base64.b64decode(data["value"]["value"]))


def _json_document(envelope: Envelope, args: Sequence[str]) -> str:
    data = envelope["data"]
    if not data["found"]:
        raise NothingFound(f"no JSON document under key '{printable(args[0])}'")
    return json_text(data["value"]["value"], indent=2)


def _models(envelope: Envelope, args: Sequence[str]) -> str:
    items = envelope["data"].get("items") or []
    if not items:
        return "(none)"
    return table(["model", "task", "size", "downloaded"],
                 [[m["name"], m["task"], _size(m.get("size_bytes")), _yes(m.get("is_local"))]
                  for m in items])


def _size(size: Any) -> str:
    if not isinstance(size, int):
        return ""
    if size < 1024:
        return f"{size} B"
    value = float(size)
    for unit in ("KiB", "MiB", "GiB"):
        value /= 1024
        if value < 1024 or unit == "GiB":
            break
    return f"{value:.1f} {unit}"


def _pulled(envelope: Envelope, args: Sequence[str]) -> str:
    data = envelope["data"]
    return f"{printable(data['model'])} downloaded to {printable(data['path'])}"


def _status(envelope: Envelope, args: Sequence[str]) -> str:
    data = envelope["data"]
    config = data.get("config_file") or {}
    rows: list[tuple[str, Any]] = [
        ("local execution", _yes(data.get("local_execution"))), ("model download", _yes(data.get("model_download"))),
        ("models directory", data.get("models_dir")),
        ("models", f"{data.get('models_downloaded')} downloaded of {data.get('models_catalogued')} in the catalog"),
        ("config file", f"{config.get('path')} ({config.get('state')})" if config else "none"),
    ]
    lines = [f"{name:18}  {printable(value)}" for name, value in rows]
    providers = data.get("providers") or []
    if providers:
        lines += ["", table(["provider", "ready", "key", "base url"],
                            [[p["provider"], _yes(p.get("ready")), _key_state(p),
                              p.get("base_url") or ""] for p in providers])]
    return "\n".join(lines)


def _yes(flag: Any) -> str:
    return "yes" if flag else "no"


def _key_state(provider: dict[str, Any]) -> str:
    if not provider.get("requires_api_key"):
        return "not needed"
    if provider.get("key_present"):
        return f"set ({provider.get('key_source')})"
    return f"missing ({provider.get('key_env_var')})"


SHORT_FORMS: tuple[ShortForm, ...] = (
    ShortForm(("kv", "get"), ("KEY",), "the value under KEY (text when UTF-8, else base64:...)",
              lambda scope, args: scope.envelope("kv_get", key=encode_bytes(key_bytes(args[0]))), _kv_value),
    ShortForm(("json", "get"), ("KEY",), "the JSON document under KEY",
              lambda scope, args: scope.envelope("json_get", key=args[0], path="$"), _json_document),
    ShortForm(("inference", "models", "list"), (), "the local model catalog",
              lambda scope, args: scope.envelope("inference_models_list"), _models),
    ShortForm(("inference", "models", "pull"), ("MODEL",), "download a model of the catalog",
              lambda scope, args: scope.envelope("inference_models_pull", model=args[0]), _pulled),
    ShortForm(("inference", "status"), (), "providers, keys and local models",
              lambda scope, args: scope.envelope("inference_status"), _status),
)


def find_short_form(words: Sequence[str]) -> ShortForm | None:
    """The form whose words begin `words` (its arguments follow them)."""
    return next((f for f in SHORT_FORMS if tuple(words[:len(f.words)]) == f.words), None)


def needs_database(form: ShortForm) -> bool:
    return form.words[0] != "inference"
