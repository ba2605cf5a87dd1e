#!/usr/bin/env python3
"""Checks the include structure of src/ and prints each offending include.

Two rules:
  1. Layers. Each layer of src/ includes only itself and the layers below it
     that it builds on (the libraries it links in CMakeLists.txt):

         core <- storage <- engine <- hub <- executor <- python
         core <- inference <- executor

     An include of a higher layer, or a skip past the layer in between (hub
     reaching storage, python reaching the engine), fails.
  2. Folders. Inside a layer with a FOLDER_ORDER, each folder one level below
     the layer includes only the folders before it in that order; an include
     of a later folder, or a folder missing from the order, fails. Inside the
     other layers named in ACYCLIC_FOLDERS (or with --folders), the folders
     must include each other without a cycle, and every include that lies on
     a cycle is printed.

Exit status 0 when both hold, 1 otherwise. Only quoted includes are read;
system headers (<...>) are not the project's.

  scripts/check_layers.py                     the check the test command runs
  scripts/check_layers.py --folders storage   also the folders of another layer
"""

from __future__ import annotations

import argparse
import re
import sys
from collections import defaultdict
from pathlib import Path

# What each layer may include besides itself.
ALLOWED: dict[str, set[str]] = {
    "core": set(),
    "storage": {"core"},
    "inference": {"core"},
    "engine": {"core", "storage"},
    "hub": {"core", "engine"},
    "executor": {"core", "engine", "hub", "inference"},
    "python": {"core", "executor"},
}

# The order of a layer's folders, lowest first (docs/ARCHITECTURE.md, Layout).
FOLDER_ORDER: dict[str, list[str]] = {
    "storage": ["ids", "base", "names", "errors", "keys", "format", "backend", "lifecycle", "table", "read", "branch",
                "manifest", "commit", "sync", "wal", "flush", "compaction", "maintenance", "cache", "durable",
                "checkpoint", "reclaim", "runtime", "api"],
    "engine": ["error", "validation", "persistence", "codec", "control", "space", "data", "database", "branch",
               "artifact"],
}

# Layers without an order whose folders must still form no include cycle.
ACYCLIC_FOLDERS: list[str] = []

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_includes(src: Path):
    """Yields (file, line number, included path relative to src)."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".def", ".inc"} or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                # A bare name is a file beside the includer.
                target = str(path.parent.relative_to(src) / target)
            yield path, number, target


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; returns the components with more than one node."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    found: list[set[str]] = []
    counter = 0

    def visit(node: str) -> None:
        nonlocal counter
        index[node] = low[node] = counter
        counter += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = set()
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.add(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(component)

    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--folders", action="append", default=[], metavar="LAYER",
                        help="also check the folders of this layer for cycles")
    options = parser.parse_args()
    acyclic = ACYCLIC_FOLDERS + [layer for layer in options.folders if layer not in ACYCLIC_FOLDERS]
    root = Path(__file__).resolve().parent.parent
    src = root / "src"
    failures = 0

    # folder graph per layer: (layer) -> {(from, to): [sites]}
    folder_edges: dict[str, dict[tuple[str, str], list[str]]] = defaultdict(lambda: defaultdict(list))

    for path, number, target in read_includes(src):
        relative = path.relative_to(src)
        site = f"src/{relative}:{number}"
        layer = relative.parts[0]
        target_parts = Path(target).parts
        target_layer = target_parts[0]
        if layer not in ALLOWED or target_layer not in ALLOWED:
            continue
        if target_layer != layer and target_layer not in ALLOWED[layer]:
            print(f"{site}: layer {layer} includes {target} ({target_layer} is not below {layer})")
            failures += 1
            continue
        if target_layer == layer and layer in FOLDER_ORDER and len(relative.parts) > 2 and len(target_parts) > 2:
            order = FOLDER_ORDER[layer]
            source_folder, target_folder = relative.parts[1], target_parts[1]
            if source_folder == target_folder:
                continue
            for folder in (source_folder, target_folder):
                if folder not in order:
                    print(f"{site}: src/{layer}/{folder}/ has no place in the folder order of {layer} "
                          "(scripts/check_layers.py, FOLDER_ORDER)")
                    failures += 1
                    break
            else:
                if order.index(target_folder) > order.index(source_folder):
                    print(f"{site}: {layer}/{source_folder} includes {target} "
                          f"({target_folder} comes after {source_folder} in the folder order of {layer})")
                    failures += 1
            continue
        if target_layer == layer and layer in acyclic and len(relative.parts) > 2 and len(target_parts) > 2:
            source_folder, target_folder = relative.parts[1], target_parts[1]
            if source_folder != target_folder:
                folder_edges[layer][(source_folder, target_folder)].append(f"{site}: includes {target}")

    for layer in acyclic:
        edges: dict[str, set[str]] = defaultdict(set)
        for (a, b) in folder_edges[layer]:
            edges[a].add(b)
        nodes = set(edges) | {b for targets in edges.values() for b in targets}
        for component in strongly_connected(nodes, edges):
            print(f"include cycle among src/{layer}/ folders: {', '.join(sorted(component))}")
            for (a, b), sites in sorted(folder_edges[layer].items()):
                if a in component and b in component:
                    for line in sites:
                        print(f"  {a} -> {b}  {line}")
                        failures += 1

    if failures:
        print(f"check_layers: {failures} offending include(s)", file=sys.stderr)
        return 1
    print("check_layers: layers and folder order clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
