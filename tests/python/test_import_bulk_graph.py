"""A graph import into an in-memory database hands its chunks to storage
together, one commit per chunk still: the graph it leaves reads as the one the
same import leaves in a durable database, whose chunks commit one by one (the
same nodes, edges, neighbours, counts, commit versions and timestamps, reads as
of every commit, and analytics answers, both from the snapshot that followed
the import and from one loaded afresh), and a file that fails midway leaves
the same behind in both."""

import json

import pyarrow
import pyarrow.parquet
import pytest

import _velmordb
from conftest import envelope, failure, native_status, open_durable

CHUNK = 512  # nodes or edges per commit of an import


def binding(key):
    return json.dumps({"target": {"primitive": "kv", "space": "default", "key": key}})


def graph_files(tmp_path, nodes, edges, name="g"):
    """nodes: (node_id, properties text, binding text); edges: (src, type, dst, weight, properties text)."""
    columns = list(zip(*nodes)) if nodes else [[], [], []]
    pyarrow.parquet.write_table(pyarrow.table({
        "node_id": pyarrow.array(columns[0], pyarrow.string()),
        "properties": pyarrow.array(columns[1], pyarrow.string()),
        "binding": pyarrow.array(columns[2], pyarrow.string()),
    }), tmp_path / f"{name}_nodes.parquet", row_group_size=700)
    columns = list(zip(*edges)) if edges else [[], [], [], [], []]
    pyarrow.parquet.write_table(pyarrow.table({
        "src": pyarrow.array(columns[0], pyarrow.string()),
        "edge_type": pyarrow.array(columns[1], pyarrow.string()),
        "dst": pyarrow.array(columns[2], pyarrow.string()),
        "weight": pyarrow.array(columns[3], pyarrow.float64()),
        "properties": pyarrow.array(columns[4], pyarrow.string()),
    }), tmp_path / f"{name}_edges.parquet", row_group_size=700)
    return tmp_path / f"{name}.parquet"


def node_rows(count, prefix="n", bound_every=0, key="k"):
    return [(f"{prefix}{i:05d}", '{"i":%d,"s":"node %d"}' % (i, i) if i % 7 else None,
             binding(f"{key}{i}") if bound_every and i % bound_every == 0 else None) for i in range(count)]


def ring_edges(count, prefix="n", step=1, edge_type="next"):
    return [(f"{prefix}{i:05d}", edge_type, f"{prefix}{(i + step) % count:05d}", 1.0 + i % 5,
             '{"w":%d}' % i if i % 11 == 0 else None) for i in range(count)]


def listed(db, command):
    """Every item of a paged listing."""
    items, cursor = [], None
    while True:
        page = envelope(db, {**command, **({"cursor": cursor} if cursor else {})})["data"]
        items += page["items"]
        if not page.get("has_more"):
            return items
        cursor = page["cursor"]


def reads(db, space, at=None):
    """What the graph reads answer at the head, or as of the timestamp `at`."""
    scope = {"graph": "g", "space": space, **({"as_of": at} if at is not None else {})}
    out = {"meta": envelope(db, {"type": "graph_get_meta", **scope})["data"],
           "nodes": listed(db, {"type": "graph_list_nodes", **scope})}
    sample = [n["node_id"] for n in out["nodes"][::97]] + [n["node_id"] for n in out["nodes"][-3:]]
    for node_id in sample:
        out[("neighbors", node_id)] = listed(db, {"type": "graph_neighbors", "node_id": node_id,
                                                  "direction": "both", **scope})
    if at is None:
        for node_id in sample:
            out[("bound", node_id)] = envelope(db, {"type": "graph_get_node", "node_id": node_id, **scope})["data"]
    return out


def analytics(db, space):
    scope = {"graph": "g", "space": space}
    return {kind: envelope(db, {"type": kind, **scope})["data"] for kind in ("graph_pagerank", "graph_wcc")}


def history(db, space, import_commits):
    """The reads as of every commit from the graph's creation to the head. Each
    of the import's commits counts the nodes it leaves listed, and all but its
    last leave the import pending."""
    head = envelope(db, {"type": "graph_get_meta", "graph": "g", "space": space})["data"]
    out = {at: reads(db, space, at) for at in range(head["created_timestamp"], head["updated_timestamp"] + 1)}
    first_import = head["updated_timestamp"] - import_commits + 1
    for at in range(first_import, head["updated_timestamp"] + 1):
        assert out[at]["meta"]["node_count"] == len(out[at]["nodes"]), at
        assert out[at]["meta"]["import_pending"] == (at != head["updated_timestamp"]), at
    return out


def stored_first(db, space):
    """A graph that already holds nodes (some bound) and edges, some of which the import writes again."""
    envelope(db, {"type": "graph_bulk_insert", "graph": "g", "space": space,
                  "nodes": [{"node_id": n, "properties": {"old": True},
                             **({"binding": json.loads(b)} if b else {})}
                            for n, _, b in node_rows(900, bound_every=4, key="old")],
                  "edges": [{"src": s, "edge_type": t, "dst": d, "weight": 9.0} for s, t, d, _, _ in ring_edges(900)]})


# Property cells as a file may hold them: spacing, escapes, numbers past
# 64 bits, nesting, keys out of order and repeated.
ODD_TEXTS = [' { "b" : 1 ,\t"a" : [ 1 , 2 ] } ', '{"s":"caf\\u00e9 \\ud83d\\ude00 \\"q\\" \\\\ \\n"}',
             '{"big":18446744073709551616,"neg":-9223372036854775809,"f":1.50e+300,"z":-0.0,"i":-7}',
             '{"a":{"b":{"c":[{"d":[[]]},{}]}}}', '{"z":1,"a":2,"a":3}', '{}', None]


def odd_nodes(count):
    return [(f"n{i:05d}", ODD_TEXTS[i % len(ODD_TEXTS)], None) for i in range(count)]


def odd_edges(count):
    return [(s, t, d, w, ODD_TEXTS[i % len(ODD_TEXTS)]) for i, (s, t, d, w, _) in enumerate(ring_edges(count))]


CASES = {
    # Nodes and edges over several chunks each, the last one short.
    "a fresh graph": (node_rows(3 * CHUNK + 100, bound_every=5), ring_edges(3 * CHUNK + 100), None),
    # Nodes alone: analytics kept beside the graph see every chunk's nodes.
    "nodes alone": (node_rows(3 * CHUNK + 100), [], None),
    # Stored nodes written again with other bindings (their old binding rows
    # go, so those chunks delete rows), stored edges written again, and new
    # ones beside them.
    "over a stored graph": (node_rows(2 * CHUNK + 40, bound_every=3),
                            ring_edges(2 * CHUNK + 40) + ring_edges(2 * CHUNK + 40, step=7),
                            stored_first),
    # An id and an edge repeated in later chunks and within one: the last
    # occurrence is what stands.
    # Unbound nodes written again by later chunks and within one: the counts
    # see each node created once.
    "unbound nodes written again": (node_rows(2 * CHUNK) + [("n00003", '{"again":1}', None)] + node_rows(CHUNK + 30),
                                    ring_edges(2 * CHUNK), None),
    "property texts": (odd_nodes(2 * CHUNK + 10), odd_edges(2 * CHUNK + 10), None),
    "repeated ids and edges": (node_rows(2 * CHUNK, bound_every=2) + node_rows(CHUNK, bound_every=3, key="again"),
                               ring_edges(2 * CHUNK) + ring_edges(2 * CHUNK)[:CHUNK // 2], None),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("space", ["default", "fresh-space"])
def test_a_graph_import_reads_as_the_one_committed_chunk_by_chunk(tmp_path, case, space):
    nodes, edges, prepare = CASES[case]
    path = graph_files(tmp_path, nodes, edges)
    imported, durable = _velmordb.Handle.open_cache(), open_durable(tmp_path / "db")
    try:
        results = []
        for db in (imported, durable):
            envelope(db, {"type": "graph_create", "graph": "g", "space": space})
            if prepare:
                prepare(db, space)
            results.append(envelope(db, {"type": "arrow_import", "target": "graph", "graph": "g", "space": space,
                                         "file_path": str(path)})["data"])
        assert results[0] == results[1]
        assert results[0]["rows_imported"] == len(nodes) + len(edges)
        chunks = -(-len(nodes) // CHUNK) + -(-len(edges) // CHUNK)
        assert history(imported, space, chunks) == history(durable, space, chunks)
        assert reads(imported, space) == reads(durable, space)
        # Analytics from the snapshots that followed the commits, and from one
        # loaded from the rows once the durable database is opened again.
        followed = analytics(imported, space)
        assert followed == analytics(durable, space)
        durable.close()
        durable = open_durable(tmp_path / "db")
        assert analytics(durable, space) == followed
    finally:
        imported.close()
        durable.close()


def bad_edge_midway(edges):
    edges = list(edges)
    edges[CHUNK + 40] = ("n00001", "next", "nowhere", 1.0, None)
    return edges


def bad_properties_midway(nodes):
    nodes = list(nodes)
    nodes[2 * CHUNK + 3] = (nodes[2 * CHUNK + 3][0], '{"i":', None)
    return nodes


FAILURES = {
    "an edge to a node that is nowhere": (node_rows(3 * CHUNK), bad_edge_midway(ring_edges(3 * CHUNK))),
    "properties that are not JSON": (bad_properties_midway(node_rows(3 * CHUNK)), ring_edges(3 * CHUNK)),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_a_file_that_fails_midway_leaves_what_the_chunk_by_chunk_import_leaves(tmp_path, case):
    nodes, edges = FAILURES[case]
    path = graph_files(tmp_path, nodes, edges)
    imported, durable = _velmordb.Handle.open_cache(), open_durable(tmp_path / "db")
    try:
        errors = []
        for db in (imported, durable):
            envelope(db, {"type": "graph_create", "graph": "g"})
            stored_first(db, "default")
            errors.append(failure(db, {"type": "arrow_import", "target": "graph", "graph": "g",
                                       "file_path": str(path)}))
        assert errors[0] == errors[1]
        assert reads(imported, "default") == reads(durable, "default")
        assert reads(imported, "default")["meta"]["node_count"] == 900
    finally:
        imported.close()
        durable.close()


def bulk_insert_text(nodes, edges, graph="g"):
    """graph_bulk_insert of the same rows, the property and binding cells spliced in as they stand."""
    def member(name, text):
        return f',"{name}":{text}' if text is not None else ""
    node_items = ",".join('{"node_id":%s%s%s}' % (json.dumps(n), member("properties", p), member("binding", b))
                          for n, p, b in nodes)
    edge_items = ",".join('{"src":%s,"edge_type":%s,"dst":%s,"weight":%s%s}'
                          % (json.dumps(s), json.dumps(t), json.dumps(d), json.dumps(w), member("properties", p))
                          for s, t, d, w, p in edges)
    return '{"type":"graph_bulk_insert","graph":%s,"nodes":[%s],"edges":[%s]}' % (json.dumps(graph), node_items,
                                                                                  edge_items)


def test_an_import_stores_what_graph_bulk_insert_of_its_rows_stores(tmp_path):
    """Property cells already in stored form are kept as their text, the others read and written again: either
    way every node, edge and count reads as graph_bulk_insert of the same rows leaves them."""
    stored_form = ['{"a":[1,2.5,-3],"b":{"c":null,"d":true},"s":"caf\u00e9"}', '{"n":18446744073709551615}', '{}']
    # (Integers past 64 bits do not pass a command's reader.)
    texts = stored_form + [text for text in ODD_TEXTS if text is None or "big" not in text]
    nodes = [(f"n{i:05d}", texts[i % len(texts)], binding(f"k{i}") if i % 9 == 0 else None)
             for i in range(2 * CHUNK + 30)]
    edges = [(s, t, d, w, texts[i % len(texts)]) for i, (s, t, d, w, _) in enumerate(ring_edges(2 * CHUNK + 30))]
    path = graph_files(tmp_path, nodes, edges)
    imported, inserted = _velmordb.Handle.open_cache(), _velmordb.Handle.open_cache()
    try:
        for db in (imported, inserted):
            envelope(db, {"type": "graph_create", "graph": "g"})
        envelope(imported, {"type": "arrow_import", "target": "graph", "graph": "g", "file_path": str(path)})
        json.loads(inserted.execute(bulk_insert_text(nodes, edges)))
        assert reads(imported, "default") == reads(inserted, "default")
        every = {"type": "graph_list_nodes", "graph": "g"}
        assert listed(imported, every) == listed(inserted, every)
    finally:
        imported.close()
        inserted.close()


def with_row(rows, at, row):
    rows = list(rows)
    rows[at] = row
    return rows


NODES, EDGES = node_rows(CHUNK + 20), ring_edges(CHUNK + 20)
BAD_SPACE = json.dumps({"target": {"primitive": "kv", "space": "_sys", "key": "k"}})
# Rows that read from the file but that graph_bulk_insert refuses: the import
# refuses the first of them with the same error, the graph name first. (A
# weight that is not finite has no JSON form: its error is given.)
REFUSED = {
    "a blank node id": (with_row(NODES, 450, ("   ", None, None)), EDGES, "g"),
    "a node id with a control character": (with_row(NODES, 3, ("n\u0085x", None, None)), EDGES, "g"),
    "properties that are not an object": (with_row(NODES, 10, ("n00010", "[1,2]", None)), EDGES, "g"),
    "a binding to a bad space": (with_row(NODES, 20, ("n00020", None, BAD_SPACE)), EDGES, "g"),
    "a reserved edge type": (NODES, with_row(EDGES, 300, ("n00001", "_next", "n00002", 1.0, None)), "g"),
    "a blank edge endpoint": (NODES, with_row(EDGES, 5, ("n00001", "next", " \t", 1.0, None)), "g"),
    "a non-finite weight": (NODES, with_row(EDGES, 7, ("n00001", "next", "n00002", float("nan"), None)), "g",
                            ("invalid_argument.engine.graph_edge_weight", "graph edge weight must be finite")),
    "a node refused before an edge": (with_row(NODES, 500, ("", None, None)),
                                      with_row(EDGES, 0, ("n00001", "_next", "n00002", 1.0, None)), "g"),
    "a bad graph name before a bad node": (with_row(NODES, 0, ("", None, None)), EDGES, " "),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_an_import_refuses_what_graph_bulk_insert_refuses_and_writes_nothing(tmp_path, db, case):
    nodes, edges, graph, *given = REFUSED[case]
    path = graph_files(tmp_path, nodes, edges)
    envelope(db, {"type": "graph_create", "graph": "g"})
    if given:
        expected = given[0]
    else:
        with pytest.raises(_velmordb.VelmorNativeError) as excinfo:
            db.execute(bulk_insert_text(nodes, edges, graph))
        expected = (native_status(excinfo)["code"], native_status(excinfo)["message"])
    got = failure(db, {"type": "arrow_import", "target": "graph", "graph": graph, "file_path": str(path)})
    assert got == expected
    assert envelope(db, {"type": "graph_get_meta", "graph": "g"})["data"]["node_count"] == 0


def test_a_cell_that_does_not_read_outranks_a_refused_row_before_it(tmp_path, db):
    """Every cell of both files is read before any row is checked: a bad node early and an edge cell that does
    not read late give the cell's error."""
    nodes = with_row(NODES, 2, ("   ", None, None))
    edges = with_row(EDGES, CHUNK, ("n00001", "next", "n00002", 1.0, '{"w":'))
    path = graph_files(tmp_path, nodes, edges)
    envelope(db, {"type": "graph_create", "graph": "g"})
    code, message = failure(db, {"type": "arrow_import", "target": "graph", "graph": "g", "file_path": str(path)})
    assert code == "invalid_argument.executor.arrow_graph"
    assert message.startswith("graph import properties cell is not valid JSON: ")
