"""Branches (isolated lines of history) and spaces (namespaces inside a branch)."""

from __future__ import annotations

from typing import Any, Iterator

from ._session import Scope


class Branches:
    """The branches of the database (`db.branches`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create(self, name: str) -> dict[str, Any]:
        """Creates an empty branch; returns its description."""
        return self._scope.run("branch_create", branch=name)

    def list(self) -> list[str]:
        """The names of the live branches."""
        return [b["name"] for b in self._scope.items("branch_list")]

    def __iter__(self) -> Iterator[str]:
        return iter(self.list())

    def __contains__(self, name: str) -> bool:
        return name in self.list()

    def get(self, name: str) -> dict[str, Any]:
        """The branch's description (id, generation, status, parent)."""
        return self._scope.run("branch_get", branch=name)

    def fork(self, source: str, name: str, *, version: int | None = None,
             timestamp: int | None = None) -> dict[str, Any]:
        """A new branch `name` holding `source` as it is now, or as it was at a
        commit `version` or a commit `timestamp`."""
        if version is not None and timestamp is not None:
            raise ValueError("fork at a version or at a timestamp, not both")
        if version is not None:
            return self._scope.run("branch_fork_at_version", source=source, branch=name, version=version)
        if timestamp is not None:
            return self._scope.run("branch_fork_at_timestamp", source=source, branch=name, timestamp=timestamp)
        return self._scope.run("branch_fork_current", source=source, branch=name)

    def merge(self, source: str, target: str, strategy: str = "strict") -> dict[str, Any]:
        """Merges `source` into `target` ("strict" refuses conflicts,
        "source_wins" resolves them for the source); returns the merge report."""
        return self._scope.run("branch_merge", source=source, target=target, strategy=strategy)

    def preview(self, source: str, target: str, strategy: str = "strict") -> dict[str, Any]:
        """What `merge` would do, without doing it."""
        return self._scope.run("branch_preview", source=source, target=target, strategy=strategy)

    def diff(self, branch_a: str, branch_b: str, *, at_timestamp: int | None = None) -> dict[str, Any]:
        return self._scope.run("branch_diff", branch_a=branch_a, branch_b=branch_b, at_timestamp=at_timestamp)

    def delete(self, name: str) -> bool:
        """Deletes the branch; True when it was deleted."""
        return bool(self._scope.run("branch_delete", branch=name)["deleted"])


class Spaces:
    """The spaces of a branch (`db.spaces`)."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create(self, name: str) -> bool:
        """Creates a space; True when it was new."""
        return bool(self._scope.run("space_create", space=name)["effect"]["applied"])

    def list(self) -> list[str]:
        return list(self._scope.items("space_list"))

    def __iter__(self) -> Iterator[str]:
        return iter(self.list())

    def exists(self, name: str) -> bool:
        return bool(self._scope.run("space_exists", space=name))

    __contains__ = exists

    def delete(self, name: str, *, force: bool = False) -> Any:
        """Deletes a space; `force` deletes one that still holds data."""
        return self._scope.run("space_delete", space=name, force=force)
