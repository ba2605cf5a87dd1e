"""A graph export reads most edge rows from their key and weight alone (a
value in the exact form the edge writer gives one without properties); every
exported edge still says what a point read of that edge says, whatever its
weight, names or properties."""

import json
import math

import pyarrow.parquet
import pytest

from conftest import envelope

# (src, edge type, dst, weight, properties)
EDGES = [
    ("a", "knows", "b", 1.0, None),
    ("a", "knows", "c", 0.1, None),
    ("b", "knows", "a", -2.5, None),
    ("b", "likes", "c", 1e-300, None),
    ("c", "likes", "a", 1.7976931348623157e308, None),
    ("c", "knows", "b", -0.0, None),
    ("a", "big", "a", 2.0 ** 53 + 2, None),
    ("a", "knows", 'quo"te', 3.0, None),
    ("back\\slash", "knows", "a", 4.0, None),
    ("é", "knows", "a", 5.5, None),
    ("a", "has", "é", 6.0, {"since": 2020}),
    ("b", "has", "a", 7.0, {}),
]


def graph_with_edges(db):
    envelope(db, {"type": "graph_create", "graph": "g"})
    nodes = sorted({e[0] for e in EDGES} | {e[2] for e in EDGES})
    envelope(db, {"type": "graph_batch_write", "graph": "g",
                  "operations": [{"type": "upsert_node", "node_id": n, "data": {}} for n in nodes]})
    for src, edge_type, dst, weight, properties in EDGES:
        envelope(db, {"type": "graph_add_edge", "graph": "g", "src": src, "edge_type": edge_type, "dst": dst,
                      "weight": weight, **({"properties": properties} if properties is not None else {})})


def exported_edges(db, tmp_path, fmt):
    envelope(db, {"type": "arrow_export", "primitive": "graph", "graph": "g", "format": fmt,
                  "path": str(tmp_path / f"g.{fmt}")})
    path = tmp_path / f"g_edges.{fmt}"
    if fmt == "parquet":
        return pyarrow.parquet.read_table(path).to_pylist()
    return [json.loads(line) for line in path.read_text().splitlines()]


def properties_of(row):
    """Parquet holds the properties as JSON text; JSON Lines as the object itself, or not at all."""
    properties = row.get("properties")
    return json.loads(properties) if isinstance(properties, str) else properties


@pytest.mark.parametrize("fmt", ["parquet", "jsonl"])
def test_every_exported_edge_says_what_its_point_read_says(db, tmp_path, fmt):
    graph_with_edges(db)
    rows = exported_edges(db, tmp_path, fmt)
    assert len(rows) == len(EDGES)
    for row in rows:
        edge = envelope(db, {"type": "graph_get_edge", "graph": "g", "src": row["src"], "edge_type": row["edge_type"],
                             "dst": row["dst"]})["data"]["value"]
        properties = properties_of(row)
        assert (row["graph"], row["weight"], properties, row["version"], row["timestamp"]) == (
            edge["graph"], edge["weight"], edge.get("properties"), edge["version"], edge["timestamp"]), row
        assert math.copysign(1, row["weight"]) == math.copysign(1, edge["weight"]), row
    expected = {(s, t, d): (w, p) for s, t, d, w, p in EDGES}
    assert {(r["src"], r["edge_type"], r["dst"]): (r["weight"], properties_of(r)) for r in rows} == expected
