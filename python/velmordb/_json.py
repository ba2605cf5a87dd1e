"""JSON documents: a document is any JSON value under a text key."""

from __future__ import annotations

from typing import Any, Iterable, Iterator, Mapping

from ._kv import raise_first_item_error
from ._records import Version, json_version
from ._session import Scope

ROOT = "$"
# Documents read at a time by a scan over a prefix that names no page size.
PREFIX_PAGE = 1000


class Documents:
    """The JSON documents of a branch and space (`db.json`). `path` selects
    a part of a document ("$" is the whole of it)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def set(self, key: str, document: Any, path: str = ROOT) -> int:
        """Stores `document` (or the value at `path` inside it); returns the commit version."""
        return self._scope.run("json_set", key=key, path=path, value=document)["commit"]["version"]

    def get(self, key: str, path: str = ROOT, *, as_of: int | None = None, as_of_time: int | None = None) -> Any:
        """The document (or the value at `path`), or None when there is none."""
        data = self._scope.run("json_get", key=key, path=path, as_of=as_of, as_of_time=as_of_time)
        return data["value"]["value"] if data["found"] else None

    def delete(self, key: str, path: str = ROOT) -> bool:
        """Removes the document (or the value at `path`); True when something was removed."""
        return bool(self._scope.run("json_delete", key=key, path=path)["effect"]["applied"])

    def exists(self, key: str) -> bool:
        """True when a document is stored under `key`."""
        return bool(self._scope.run("json_exists", key=key))

    def __contains__(self, key: str) -> bool:
        return self.exists(key)

    def count(self, prefix: str | None = None, *, as_of: int | None = None, as_of_time: int | None = None) -> int:
        """The number of documents (whose keys start with `prefix`)."""
        return int(self._scope.run("json_count", prefix=prefix, as_of=as_of, as_of_time=as_of_time))

    def keys(self, prefix: str | None = None, *, page_size: int | None = None, as_of: int | None = None,
             as_of_time: int | None = None) -> Iterator[str]:
        """The document keys (with `prefix`) in key order, page after page."""
        return self._scope.items("json_list", prefix=prefix, limit=page_size, as_of=as_of, as_of_time=as_of_time)

    def scan(self, start: str | None = None, *, prefix: str | None = None,
             page_size: int | None = None) -> Iterator[tuple[str, Any]]:
        """`(key, document)` pairs from key `start` on, in key order; with
        `prefix`, only those whose key starts with it.

        `start` and `prefix` are named as in `db.kv.scan` (which takes
        `prefix` first): `db.json.scan("user:")` is `db.json.scan(start="user:")`."""
        if prefix:
            start = prefix if start is None or start < prefix else start
            # The scan ends at the prefix's last key: read it in pages.
            page_size = page_size or PREFIX_PAGE
        for item in self._scope.items("json_scan", cursor_field="start", start=start, limit=page_size):
            key = item["key"]
            if prefix and not key.startswith(prefix):
                return
            yield key, item.get("value")

    def history(self, key: str) -> list[Version]:
        """Every version of the document, newest first; deletions have value None."""
        return [json_version(entry) for entry in self._scope.run("json_history", key=key) or []]

    def set_many(self, documents: Mapping[str, Any]) -> int | None:
        """Stores whole documents in one commit, all or none; returns its
        version. One commit holds at most 4096 changes: a document is one,
        plus one for each index definition it touches."""
        data = self._scope.run("json_batch_set", entries=[
            {"key": k, "path": ROOT, "value": v} for k, v in documents.items()])
        raise_first_item_error(data)
        return data["commit"]["version"] if data.get("commit") else None

    def get_many(self, keys: Iterable[str], path: str = ROOT) -> list[Any]:
        """The documents (or the values at `path`) of `keys` in their order, None where
        there is none."""
        data = self._scope.run("json_batch_get", entries=[{"key": k, "path": path} for k in keys])
        raise_first_item_error(data)
        return [item["result"]["value"] if item["result"]["found"] else None for item in data["items"]]

    def delete_many(self, keys: Iterable[str]) -> int:
        """Removes many documents in one commit; returns how many were removed."""
        data = self._scope.run("json_batch_delete", entries=[{"key": k, "path": ROOT} for k in keys])
        raise_first_item_error(data)
        return sum(1 for item in data["items"] if item.get("effect") and item["effect"]["applied"])

    def create_index(self, name: str, field_path: str, index_type: str = "numeric") -> Any:
        """Indexes a field of every document: `index_type` "numeric", "tag" or "text"."""
        return self._scope.run("json_create_index", name=name, field_path=field_path, index_type=index_type)

    def drop_index(self, name: str) -> Any:
        """Drops an index definition."""
        return self._scope.run("json_drop_index", name=name)

    def indexes(self) -> list[dict[str, Any]]:
        """Each index's name, field path and type."""
        return list(self._scope.items("json_list_indexes"))
