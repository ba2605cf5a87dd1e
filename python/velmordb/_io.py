"""Import of Parquet, CSV and JSONL files and export of any data model to them."""

from __future__ import annotations

import os
from typing import Any

from ._session import Scope


class Files:
    """Import and export (`db.io`). `format` is "parquet", "csv" or "jsonl";
    an import takes it from the file's extension when left out."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def import_file(self, path: str | os.PathLike[str], target: str, *, format: str | None = None,
                    key_column: str | None = None, value_column: str | None = None,
                    collection: str | None = None, graph: str | None = None) -> dict[str, Any]:
        """Loads rows of a file into "kv", "json", "vector", "graph" or "event" data."""
        return self._scope.run("arrow_import", file_path=os.fspath(path), format=format, target=target,
                               key_column=key_column, value_column=value_column, collection=collection, graph=graph)

    def export(self, primitive: str, path: str | os.PathLike[str], format: str = "parquet", *,
               prefix: str | None = None, limit: int | None = None, collection: str | None = None,
               graph: str | None = None, event_type: str | None = None) -> dict[str, Any]:
        """Writes "kv", "json", "event", "vector" or "graph" data to a file."""
        return self._scope.run("arrow_export", primitive=primitive, format=format, path=os.fspath(path),
                               prefix=prefix, limit=limit, collection=collection, graph=graph,
                               event_type=event_type)
