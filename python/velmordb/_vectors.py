"""Vector collections: fixed-dimension embeddings with metadata, searched by similarity."""

from __future__ import annotations

import json
from typing import Any, Iterable, Iterator, Mapping, Sequence

from ._codec import vector_filter
from ._kv import raise_first_item_error
from ._records import VectorMatch, VectorRecord, Version
from ._session import Scope

Vector = Sequence[float]


def _list(vector: Vector | None) -> list[float] | None:
    if vector is None:
        return None
    if _arrow(vector):
        vector = vector.to_pylist() if hasattr(vector, "to_pylist") else vector.as_py()
    elif hasattr(vector, "tolist"):  # numpy: its floats without a numpy scalar each
        vector = vector.tolist()
    return [float(x) for x in vector]


def _batch_without_items(text: str) -> dict[str, Any] | None:
    """A batch answer's data without its items, when every item succeeded
    (status "ok"): the items then add nothing, and reading a long list of
    them into objects would cost more than the write. The answer's fields
    come before its items. None when the items must be read."""
    marker = text.find(',"items":[')
    if marker < 0:
        return None
    try:
        data = json.loads(text[:marker] + "}}").get("data")
    except ValueError:
        return None
    return data if isinstance(data, dict) and data.get("status") == "ok" else None


def _arrow(value: Any) -> bool:
    return type(value).__module__.startswith("pyarrow")


def _arrow_floats(vector: Any) -> Any:
    """An Arrow array (or list scalar) as a numpy view of its values, which
    the engine takes as floats; with nulls, as a list (None is refused)."""
    values = vector if hasattr(vector, "to_numpy") else getattr(vector, "values", None)
    if values is not None and hasattr(values, "to_numpy") and values.null_count == 0:
        return values.to_numpy(zero_copy_only=False)
    return _list(vector)


class Vectors:
    """The vector collections of a branch and space (`db.vectors`).

    A `filter` is `{"field": value, ...}` (metadata equal to each value) or
    the command's own `{"conditions": [...]}`."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create_collection(self, name: str, dimension: int, metric: str = "cosine", *,
                          embedding_model: str | None = None) -> dict[str, Any]:
        """Creates a collection; `metric` is "cosine", "euclidean" or "dot_product"."""
        data = self._scope.run("vector_create_collection", collection=name, dimension=dimension, metric=metric,
                               embedding_model=embedding_model)
        return next((c for c in data["items"] if c["name"] == name), data)

    def delete_collection(self, name: str, *, force: bool = False) -> Any:
        """Deletes a collection; `force` deletes one that still holds vectors."""
        return self._scope.run("vector_delete_collection", collection=name, force=force)

    def collections(self) -> Iterator[dict[str, Any]]:
        """Each collection's name, dimension, metric and count."""
        return self._scope.items("vector_list_collections")

    def stats(self, collection: str) -> dict[str, Any]:
        """A collection's dimension, metric, count and storage figures."""
        return self._scope.run("vector_collection_stats", collection=collection)

    def set_embedding_model(self, collection: str, model: str) -> Any:
        """Records the model that embeds the collection's `text=` upserts and queries."""
        return self._scope.run("vector_set_embedding_model", collection=collection, model=model)

    def upsert(self, collection: str, key: str, vector: Vector | None = None, metadata: Any = None, *,
               text: str | None = None) -> int:
        """Stores a vector (or a `text` the collection's model embeds); returns the commit version."""
        data = self._scope.run("vector_upsert", collection=collection, key=key, vector=_list(vector),
                               metadata=metadata, text=text)
        return data["commit"]["version"]

    def upsert_many(self, collection: str,
                    entries: Iterable[tuple[str, Vector] | tuple[str, Vector, Any]]) -> int | None:
        """Stores `(key, vector)` or `(key, vector, metadata)` entries in one
        commit, all or none: at most 4096 of them (more raise
        InvalidArgumentError naming the limit; load more in several batches
        or with `db.io.import_file`).

        A vector may be a sequence of numbers, a numpy array (float32 or
        float64, e.g. a row of a matrix: `zip(keys, matrix)`) or an Arrow
        array; arrays reach the engine as the floats they hold, stored and
        answered exactly as the same numbers given as a list. Entries are
        handed to the engine without a JSON text of them where they hold
        only plain values (str, numbers, bool, None, lists, dicts)."""
        rows = []
        for entry in entries:
            vector = entry[1]
            if _arrow(vector):
                vector = _arrow_floats(vector)
            row: dict[str, Any] = {"key": entry[0], "vector": vector}
            if len(entry) > 2 and entry[2] is not None:
                row["metadata"] = entry[2]
            rows.append(row)
        command = self._scope.command("vector_batch_upsert", {"collection": collection, "entries": rows})
        # Lists of floats, float arrays and plain metadata go as they are;
        # anything else (numbers of other types, say) as JSON text.
        text = self._scope.session.execute_vector_batch(command)
        if text is None:
            for row in rows:
                row["vector"] = _list(row["vector"])
            text = self._scope.session.execute_text(command)
        data = _batch_without_items(text)
        if data is None:
            data = json.loads(text)["data"]
            raise_first_item_error(data)
        return data["commit"]["version"] if data.get("commit") else None

    def get(self, collection: str, key: str, *, as_of: int | None = None,
            as_of_time: int | None = None) -> VectorRecord | None:
        """The vector stored under `key` with its metadata, or None when there is none."""
        data = self._scope.run("vector_get", collection=collection, key=key, as_of=as_of, as_of_time=as_of_time)
        return VectorRecord.from_record(data["value"]) if data["found"] else None

    def get_many(self, collection: str, keys: Iterable[str]) -> list[VectorRecord | None]:
        """The vectors of `keys` in their order, None where there is none."""
        data = self._scope.run("vector_batch_get", collection=collection, keys=list(keys))
        raise_first_item_error(data)
        return [VectorRecord.from_record(item["result"]["value"])
                if item.get("result") and item["result"].get("found") else None for item in data["items"]]

    def exists(self, collection: str, key: str) -> bool:
        """True when a vector is stored under `key`."""
        return bool(self._scope.run("vector_exists", collection=collection, key=key))

    def count(self, collection: str, *, as_of: int | None = None, as_of_time: int | None = None) -> int:
        """The number of vectors in the collection."""
        data = self._scope.run("vector_count", collection=collection, as_of=as_of, as_of_time=as_of_time)
        return int(data["count"] if isinstance(data, dict) else data)

    def keys(self, collection: str, prefix: str | None = None, *, page_size: int | None = None,
             as_of: int | None = None, as_of_time: int | None = None) -> Iterator[str]:
        """The keys (starting with `prefix`) in key order, page after page."""
        return self._scope.items("vector_list_keys", collection=collection, prefix=prefix, limit=page_size,
                                 as_of=as_of, as_of_time=as_of_time)

    def scan(self, collection: str, start: str | None = None, *,
             page_size: int | None = None) -> Iterator[VectorRecord]:
        """The stored vectors from key `start` on, in key order, page after page."""
        for record in self._scope.items("vector_scan", cursor_field="start", collection=collection, start=start,
                                        limit=page_size):
            yield VectorRecord.from_record(record)

    def history(self, collection: str, key: str) -> list[Version]:
        """Every version of the vector under `key`, newest first; deletions have value None."""
        items = self._scope.run("vector_history", collection=collection, key=key)["items"]
        return [Version.from_entry(e, None if e.get("tombstone") else VectorRecord.from_record(e)) for e in items]

    def update_metadata(self, collection: str, key: str, patch: Any) -> Any:
        """Merges `patch` into the metadata of the vector under `key`."""
        return self._scope.run("vector_update_metadata", collection=collection, key=key, patch=patch)

    def delete(self, collection: str, key: str) -> bool:
        """Removes the vector under `key`; True when it existed."""
        data = self._scope.run("vector_delete", collection=collection, key=key)
        return bool(data["effect"]["applied"])

    def delete_where(self, collection: str, filter: Mapping[str, Any]) -> Any:
        """Removes every vector whose metadata matches `filter`."""
        return self._scope.run("vector_delete_by_filter", collection=collection, filter=vector_filter(filter))

    def delete_all(self, collection: str) -> Any:
        """Removes every vector of the collection, keeping the collection."""
        return self._scope.run("vector_delete_all", collection=collection)

    def query(self, collection: str, vector: Vector | None = None, k: int = 10,
              filter: Mapping[str, Any] | None = None, *, text: str | None = None, as_of: int | None = None,
              as_of_time: int | None = None) -> list[VectorMatch]:
        """The `k` stored vectors most similar to `vector` (or to `text`, embedded
        by the collection's model), best first."""
        data = self._scope.run("vector_query", collection=collection, query=_list(vector), text=text, k=k,
                               filter=vector_filter(filter), as_of=as_of, as_of_time=as_of_time)
        return [VectorMatch(m["key"], float(m["score"]), m.get("metadata")) for m in data]
