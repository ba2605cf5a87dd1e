"""The dataset hub: browsing datasets and cloning one into a new database."""

from __future__ import annotations

import json
import os
from typing import Any, Callable, Iterable

import _velmordb

from ._errors import translate
from ._session import Scope

Progress = Callable[[dict[str, Any]], Any]


class Hub:
    """Browsing the dataset hub (`db.hub`); `hub_url` overrides the configured hub."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def info(self, hub_url: str | None = None) -> Any:
        """What the hub says about itself (name, version, limits)."""
        return self._scope.run("hub_info", hub_url=hub_url)

    def datasets(self, *, hub_url: str | None = None, tasks: Iterable[str] | None = None,
                 tags: Iterable[str] | None = None, primitives: Iterable[str] | None = None, **filters: Any) -> Any:
        """Datasets matching the filters (license, size_min_bytes, size_max_bytes, sort, limit, offset)."""
        return self._scope.run("hub_list_datasets", hub_url=hub_url, tasks=_list(tasks), tags=_list(tags),
                               primitives=_list(primitives), **filters)

    def dataset(self, name: str, *, hub_url: str | None = None) -> Any:
        """One dataset's description: owner, size, branches, readme, ..."""
        return self._scope.run("hub_get_dataset", name=name, hub_url=hub_url)

    def refs(self, dataset: str, *, hub_url: str | None = None) -> Any:
        """The branches (refs) of a dataset and the default one."""
        return self._scope.run("hub_list_refs", dataset=dataset, hub_url=hub_url)

    def yanked(self, since: str | None = None, *, hub_url: str | None = None) -> Any:
        """The datasets withdrawn from the hub (since an instant, when given)."""
        return self._scope.run("hub_list_yanked", since=since, hub_url=hub_url)


def _list(values: Iterable[str] | None) -> list[str] | None:
    return None if values is None else list(values)


def _tqdm_progress() -> tuple[Progress | None, Callable[[], None]]:
    """A progress callable drawing a tqdm bar, when tqdm is installed."""
    try:
        from tqdm import tqdm  # type: ignore[import-not-found]
    except ImportError:
        return None, lambda: None
    bar = tqdm(unit="B", unit_scale=True, desc="clone")

    def show(event: dict[str, Any]) -> None:
        data = event.get("data") or {}
        if isinstance(data.get("total_bytes"), int):
            bar.total = data["total_bytes"]
        if data.get("stage") == "object_fetched" and isinstance(data.get("bytes"), int):
            bar.update(data["bytes"])
        if isinstance(data.get("stage"), str):
            bar.set_postfix_str(data["stage"])

    return show, bar.close


def clone(dataset: str, dest: str | os.PathLike[str], *, branch: str | None = None, hub_url: str | None = None,
          progress: Progress | bool | None = None) -> dict[str, Any]:
    """Clones a hub dataset into a new durable database at `dest`; returns
    the clone's result.

    `progress` is a callable given each progress event as a dict (its
    "type" and "data"), or True to draw a bar with tqdm when it is
    installed; None (the default) shows nothing."""
    close: Callable[[], None] = lambda: None
    relay: Progress | None
    if progress is True:
        relay, close = _tqdm_progress()
    elif callable(progress):
        relay = progress
    else:
        relay = None

    def deliver(text: str) -> None:
        if relay is not None:
            relay(json.loads(text))

    try:
        answer = _velmordb.hub_clone(dataset, os.fspath(dest), branch=branch, hub_url=hub_url,
                                     progress=deliver if relay is not None else None)
    except (_velmordb.VelmorNativeError, ValueError) as error:
        raise translate(error) from None
    finally:
        close()
    return json.loads(answer)["data"]
