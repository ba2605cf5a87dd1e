"""graph_bulk_insert handed over as the command object (`execute_graph_bulk_insert`)
answers exactly as its JSON text through `execute`, and hands back what it does not
take; velmordb's `graphs.bulk_insert` uses it."""

import enum
import json

import pytest

import _velmordb
import velmordb
from conftest import outcome


class Str(str):
    def __str__(self):
        return "other"


class Float(float):
    def __repr__(self):
        return "9.0"


class Weight(enum.IntEnum):
    HEAVY = 3


def fresh():
    handle = _velmordb.Handle.open_cache()
    handle.execute('{"type":"graph_create","graph":"g"}')
    handle.execute('{"type":"graph_add_node","graph":"g","node_id":"x"}')
    return handle


def stored(handle):
    """Every node and edge of the graph as stored."""
    nodes = json.loads(handle.execute('{"type":"graph_list_nodes","graph":"g","limit":1000}'))["data"]["items"]
    edges = []
    for node in nodes:
        command = {"type": "graph_neighbors", "graph": "g", "node_id": node["node_id"], "direction": "outgoing",
                   "limit": 1000}
        edges += json.loads(handle.execute(json.dumps(command)))["data"]["items"]
    return nodes, edges


def counts(handle):
    meta = json.loads(handle.execute('{"type":"graph_get_meta","graph":"g"}'))["data"]
    return meta["node_count"], meta["edge_count"]


def bulk(**fields):
    return {"type": "graph_bulk_insert", "graph": "g", **fields}


# Commands the object road takes: each must answer and store what its text does.
TAKEN = [
    bulk(nodes=[{"node_id": "a"}, {"object_type": "T", "node_id": "b"}, ("c",), ["d", None, None, "U"]],
         edges=[{"src": "a", "edge_type": "t", "dst": "b"}, {"src": "b", "edge_type": "t", "dst": "x", "weight": 2},
                ("c", "t", "d"), ["x", "t", "a", -0.0, None], ("a", "t", "b", 1e300)],
         chunk_size=2),
    bulk(branch="main", space="default", nodes=[{"node_id": "caf\u00e9 \"q\" \\"}, ("\U0001f600",)],
         edges=[("caf\u00e9 \"q\" \\", "t", "\U0001f600", 7, None)]),
    bulk(nodes=[("a",), ("a", None, None, "T"), ("a",)], edges=[("a", "t", "a"), ("a", "t", "a", 3)], chunk_size=1),
    # Subclasses are written by json.dumps as the value they hold.
    bulk(nodes=[(Str("s"),)], edges=[(Str("s"), Str("t"), "x", Float(0.25)), ("x", "t", "s", Weight.HEAVY)]),
    bulk(nodes=[], edges=[], chunk_size=0),
    # Records whose keys are other objects than the first record's (built at
    # run time), in other orders.
    bulk(nodes=[{"node_id": "a"}, {"".join(["node", "_id"]): "b", "".join(["object", "_type"]): "T"}],
         edges=[{"src": "a", "edge_type": "t", "dst": "b"},
                {"".join(["ds", "t"]): "a", "".join(["weigh", "t"]): 4, "".join(["sr", "c"]): "b",
                 "".join(["edge", "_type"]): "t"}]),
    bulk(),
    bulk(edges=[("x", "t", "missing")]),                  # endpoint error from the engine
    bulk(edges=[("x", "", "x")]),                         # edge type refused by the handler
    bulk(nodes=[("ok",), ("bad\nid",)]),                  # node id refused by the handler
    bulk(nodes=[{"node_id": "a"}], branch="nope"),        # missing branch
    {"type": "graph_bulk_insert", "graph": "nope", "nodes": [("a",)]},
]

# Commands it hands back: values JSON writes in another shape, or that the
# reader refuses, or records with properties or bindings.
HANDED_BACK = [
    bulk(edges=[("x", "t", "x", True)]),
    bulk(edges=[("x", "t", "x", float("nan"))]),
    bulk(edges=[("x", "t", "x", 2 ** 70)]),
    bulk(edges=[{"src": "x", "edge_type": "t", "dst": "x", "color": "red"}]),
    bulk(edges=[{"src": "x", "edge_type": "t", "dst": "x"}, {"src": "x", "edge_type": "t", "dst": "x", "dsts": "x"}]),
    bulk(edges=[("x", "t")]),
    bulk(edges=[("x", "t", "x", 1, None, None)]),
    bulk(edges=[("x", "t", "x", 1, {"since": 2020})]),
    bulk(nodes=[{"node_id": "p", "properties": {"k": [1, "two"]}}]),
    bulk(nodes=[{"node_id": "p", "binding": {"target": {"primitive": "kv", "key": "k"}}}]),
    bulk(nodes=["bare"]),
    bulk(nodes=None),
    bulk(nodes=[("\ud800",)]),
    bulk(chunk_size=-1),
    bulk(chunk_size=True),
    bulk(other=1),
    {"type": "graph_bulk_insert", "nodes": [("a",)]},
    {"type": "kv_get", "key": "YQ=="},
    "not a dict",
]


@pytest.mark.parametrize("command", TAKEN)
def test_object_road_answers_and_stores_as_the_text(command):
    by_text, by_object = fresh(), fresh()
    expected = outcome(lambda: by_text.execute(json.dumps(command)))
    answered = outcome(lambda: _velmordb.execute_graph_bulk_insert(by_object, command))
    assert answered == expected
    assert stored(by_object) == stored(by_text)
    assert counts(by_object) == counts(by_text)


@pytest.mark.parametrize("command", HANDED_BACK)
def test_object_road_hands_back_what_it_does_not_take_untouched(command):
    handle = fresh()
    before = stored(handle)
    assert _velmordb.execute_graph_bulk_insert(handle, command) is None
    assert stored(handle) == before


def test_object_road_checks_its_handle():
    with pytest.raises(TypeError):
        _velmordb.execute_graph_bulk_insert(object(), bulk())
    handle = fresh()
    handle.close()
    with pytest.raises(RuntimeError, match="database handle is closed"):
        _velmordb.execute_graph_bulk_insert(handle, bulk(nodes=[("a",)]))
    assert "execute_graph_bulk_insert" not in _velmordb.__all__


def test_velmordb_bulk_insert_takes_records_in_either_form():
    db = velmordb.memory()
    db.graphs.create("g")
    out = db.graphs.bulk_insert("g", nodes=[{"node_id": "a"}, ("b",), ("c", {"k": 1})],
                                edges=iter([("a", "t", "b", 0.5), {"src": "b", "edge_type": "t", "dst": "c"}]),
                                chunk_size=2)
    assert (out["nodes_inserted"], out["edges_inserted"], out["commits"]) == (3, 2, 3)
    assert db.graphs.get_node("g", "c").properties == {"k": 1}
    assert db.graphs.get_edge("g", "a", "t", "b").weight == 0.5
    with pytest.raises(velmordb.VelmorError) as caught:
        db.graphs.bulk_insert("g", edges=[("a", "t", "nowhere")])
    assert caught.value.code == "invalid_argument.engine.graph_edge_endpoint"
    with pytest.raises(velmordb.VelmorError):
        db.graphs.bulk_insert("g", edges=[("a", "t", "b", True)])  # refused by the reader, via the text
    with pytest.raises(velmordb.AccessDeniedError, match="view of the past"):
        db.as_of(1).graphs.bulk_insert("g", nodes=[("z",)])
    assert db.graphs.meta("g")["node_count"] == 3
    db.close()
