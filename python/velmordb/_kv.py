"""Key-value access: keys and values are bytes (str is taken as UTF-8)."""

from __future__ import annotations

from typing import Iterable, Iterator, Mapping

import _velmordb

from ._codec import BytesLike, decode_bytes, encode_bytes, to_bytes
from ._records import Version, kv_version
from ._errors import DatabaseClosedError, translate
from ._logging import deliver as deliver_log
from ._session import Scope, closed_or, past_view_refusal

_kv_get_value = _velmordb.kv_get_value
_log_pending = _velmordb.log_pending
_NativeError = _velmordb.VelmorNativeError
_kv_scan_range = _velmordb.kv_scan_range


class KV:
    """The key-value store of a branch and space (`db.kv`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def put(self, key: BytesLike, value: BytesLike) -> int:
        """Stores `value` under `key`; returns the commit version."""
        data = self._scope.run("kv_put", key=encode_bytes(key), value=encode_bytes(value))
        return data["commit"]["version"]

    def get(self, key: BytesLike, *, as_of: int | None = None, as_of_time: int | None = None) -> bytes | None:
        """The value under `key`, or None when there is none."""
        # The value comes back as bytes, without an envelope to write and
        # read: Session.native's work, written out for the commonest read.
        scope = self._scope
        handle = scope.session._handle
        if handle is None:
            raise DatabaseClosedError()
        try:
            return _kv_get_value(handle, key if type(key) is bytes else to_bytes(key), scope.branch, scope.space,
                                 scope.as_of if as_of is None else as_of,
                                 scope.as_of_time if as_of_time is None else as_of_time)
        except _NativeError as error:
            raise translate(error) from None
        except RuntimeError as error:
            raise closed_or(error) from None
        finally:
            if _log_pending():
                deliver_log()

    def get_version(self, key: BytesLike, *, as_of: int | None = None,
                    as_of_time: int | None = None) -> Version | None:
        """The value under `key` with the commit version and timestamp that wrote it."""
        data = self._scope.run("kv_get", key=encode_bytes(key), as_of=as_of, as_of_time=as_of_time)
        if not data["found"]:
            return None
        found = data["value"]
        return Version(decode_bytes(found["value"]), found["version"], found["timestamp"])

    def delete(self, key: BytesLike) -> bool:
        """Removes `key`; True when a live value was removed."""
        return bool(self._scope.run("kv_delete", key=encode_bytes(key))["effect"]["applied"])

    def exists(self, key: BytesLike) -> bool:
        """True when a live value is stored under `key`."""
        return bool(self._scope.run("kv_exists", key=encode_bytes(key)))

    def __contains__(self, key: BytesLike) -> bool:
        return self.exists(key)

    def count(self, prefix: BytesLike | None = None, *, as_of: int | None = None,
              as_of_time: int | None = None) -> int:
        """The number of live keys (starting with `prefix`)."""
        return int(self._scope.run("kv_count", prefix=_opt(prefix), as_of=as_of, as_of_time=as_of_time))

    def keys(self, prefix: BytesLike | None = None, *, page_size: int | None = None,
             as_of: int | None = None, as_of_time: int | None = None) -> Iterator[bytes]:
        """The keys (with `prefix`) in key order, page after page."""
        for key in self._scope.items("kv_list", prefix=_opt(prefix), limit=page_size, as_of=as_of,
                                     as_of_time=as_of_time):
            yield decode_bytes(key) or b""

    def scan(self, prefix: BytesLike = b"", *, start: BytesLike | None = None,
             page_size: int | None = None) -> Iterator[tuple[bytes, bytes]]:
        """The `(key, value)` pairs whose key starts with `prefix` (every
        pair without one), from key `start` on when it is given, in key
        order, `page_size` pairs (default 4096) read at a time.

        `prefix` and `start` are named as in `db.json.scan` (which takes
        `start` first): `db.kv.scan(b"user:")` is
        `db.kv.scan(prefix=b"user:")`."""
        scope = self._scope
        if scope.in_past:
            raise past_view_refusal("kv_scan", scope)
        lower = to_bytes(prefix)
        upper = prefix_end(lower)
        if start is not None and to_bytes(start) > lower:
            lower = to_bytes(start)
        limit = DEFAULT_PAGE if page_size is None else page_size
        if limit <= 0:
            raise ValueError("page_size must be a positive number of pairs")
        session = scope.session
        first: bytes | None = lower or None
        while upper is None or first is None or first < upper:
            rows = session.native(_kv_scan_range, first, upper, limit, scope.branch, scope.space)
            yield from rows
            if len(rows) < limit:
                return
            first = rows[-1][0] + b"\0"  # the next key after the last one

    def history(self, key: BytesLike) -> list[Version]:
        """Every version of `key`, newest first; deletions have value None."""
        return [kv_version(entry) for entry in self._scope.run("kv_history", key=encode_bytes(key))["items"]]

    def sample(self, count: int | None = None, prefix: BytesLike | None = None) -> list[tuple[bytes, bytes]]:
        """`count` `(key, value)` pairs spread evenly over those (starting with
        `prefix`), the first always among them."""
        data = self._scope.run("kv_sample", prefix=_opt(prefix), count=count)
        return [(decode_bytes(i["key"]) or b"", decode_bytes(i.get("value")) or b"") for i in data["items"]]

    def put_many(self, entries: Mapping[BytesLike, BytesLike] | Iterable[tuple[BytesLike, BytesLike]]) -> int | None:
        """Stores many pairs in one commit, all or none; returns its version
        (None when nothing was applied). A failed item raises its error. One
        commit holds at most 4096 pairs: more raise InvalidArgumentError
        ("... mutation count exceeds configured limit (4096)"); load more in
        several batches or with `db.io.import_file`."""
        pairs = entries.items() if isinstance(entries, Mapping) else entries
        data = self._scope.run("kv_batch_put", entries=[
            {"key": encode_bytes(k), "value": encode_bytes(v)} for k, v in pairs])
        raise_first_item_error(data)
        return data["commit"]["version"] if data.get("commit") else None

    def get_many(self, keys: Iterable[BytesLike]) -> list[bytes | None]:
        """The values of `keys` in their order, None where there is none."""
        data = self._scope.run("kv_batch_get", keys=[encode_bytes(k) for k in keys])
        raise_first_item_error(data)
        return [decode_bytes(item["result"]["value"]) if item["result"]["found"] else None
                for item in data["items"]]

    def delete_many(self, keys: Iterable[BytesLike]) -> int:
        """Removes many keys in one commit (at most 4096 live ones); returns
        how many live values went."""
        data = self._scope.run("kv_batch_delete", keys=[encode_bytes(k) for k in keys])
        raise_first_item_error(data)
        return sum(1 for item in data["items"] if item.get("effect") and item["effect"]["applied"])


# Pairs read at a time by a scan that names no page size: a bounded reply
# each, and few enough calls that they cost nothing beside the rows.
DEFAULT_PAGE = 4096


def prefix_end(prefix: bytes) -> bytes | None:
    """The first key after every key that starts with `prefix`; None when
    there is none (no prefix, or only 0xff bytes)."""
    trimmed = prefix.rstrip(b"\xff")
    if not trimmed:
        return None
    return trimmed[:-1] + bytes([trimmed[-1] + 1])


def _opt(value: BytesLike | None) -> str | None:
    return None if value is None else encode_bytes(value)


def raise_first_item_error(data: Mapping[str, object]) -> None:
    """Raises the error of the first failed item of a batch answer."""
    from ._errors import error_from_status

    for item in data.get("items") or []:  # type: ignore[union-attr]
        error = item.get("error") if isinstance(item, dict) else None
        if error:
            raise error_from_status(error)
