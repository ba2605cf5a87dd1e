"""Property graphs: nodes, typed and weighted edges, ontology and analytics."""

from __future__ import annotations

from typing import Any, Iterable, Iterator, Mapping

from ._records import Edge, Neighbor, Node
from ._session import Scope


class Graphs:
    """The graphs of a branch and space (`db.graphs`).

    Analytics take `budget={"max_nodes": .., "max_edges": ..}` and the
    time-travel keywords like every read."""

    def __init__(self, scope: Scope) -> None:
        self._scope = scope

    def create(self, name: str) -> dict[str, Any]:
        """Creates an empty graph; returns its description."""
        return self._scope.run("graph_create", graph=name)["info"]

    def delete(self, name: str, *, force: bool = False) -> Any:
        """Deletes a graph; `force` deletes one that still holds nodes."""
        return self._scope.run("graph_delete", graph=name, force=force)

    def list(self, *, page_size: int | None = None, as_of: int | None = None,
             as_of_time: int | None = None) -> Iterator[str]:
        """The graph names, page after page."""
        return self._scope.items("graph_list", limit=page_size, as_of=as_of, as_of_time=as_of_time)

    def __iter__(self) -> Iterator[str]:
        return self.list()

    def meta(self, graph: str, *, as_of: int | None = None, as_of_time: int | None = None) -> dict[str, Any]:
        """Node and edge counts and the versions that created and last changed the graph."""
        return self._scope.run("graph_get_meta", graph=graph, as_of=as_of, as_of_time=as_of_time)

    def add_node(self, graph: str, node_id: str, properties: Any = None, *, object_type: str | None = None,
                 binding: Mapping[str, Any] | None = None) -> int:
        """Adds or replaces a node; returns the commit version."""
        data = self._scope.run("graph_add_node", graph=graph, node_id=node_id, properties=properties,
                               object_type=object_type, binding=binding)
        return data["commit"]["version"]

    def get_node(self, graph: str, node_id: str, *, as_of: int | None = None,
                 as_of_time: int | None = None) -> Node | None:
        """The node `node_id` with its properties, or None when there is none."""
        data = self._scope.run("graph_get_node", graph=graph, node_id=node_id, as_of=as_of, as_of_time=as_of_time)
        return Node.from_record(data["value"]) if data["found"] else None

    def remove_node(self, graph: str, node_id: str) -> bool:
        """Removes a node and its edges; True when it existed."""
        return bool(self._scope.run("graph_remove_node", graph=graph, node_id=node_id)["effect"]["applied"])

    def nodes(self, graph: str, prefix: str | None = None, *, page_size: int | None = None,
              as_of: int | None = None, as_of_time: int | None = None) -> Iterator[Node]:
        """The graph's nodes (with ids starting with `prefix`) in id order, page after page."""
        for record in self._scope.items("graph_list_nodes", graph=graph, prefix=prefix, limit=page_size,
                                        as_of=as_of, as_of_time=as_of_time):
            yield Node.from_record(record)

    def nodes_by_type(self, graph: str, object_type: str, *, page_size: int | None = None) -> Iterator[Node]:
        """The nodes of object type `object_type`, page after page."""
        for record in self._scope.items("graph_nodes_by_type", graph=graph, object_type=object_type,
                                        limit=page_size):
            yield Node.from_record(record)

    def add_edge(self, graph: str, src: str, edge_type: str, dst: str, weight: float | None = None,
                 properties: Any = None) -> int:
        """Adds or replaces the edge `src -[edge_type]-> dst`; returns the commit version."""
        data = self._scope.run("graph_add_edge", graph=graph, src=src, edge_type=edge_type, dst=dst,
                               weight=weight, properties=properties)
        return data["commit"]["version"]

    def get_edge(self, graph: str, src: str, edge_type: str, dst: str, *, as_of: int | None = None,
                 as_of_time: int | None = None) -> Edge | None:
        """The edge `src -[edge_type]-> dst`, or None when there is none."""
        data = self._scope.run("graph_get_edge", graph=graph, src=src, edge_type=edge_type, dst=dst,
                               as_of=as_of, as_of_time=as_of_time)
        return Edge.from_record(data["value"]) if data["found"] else None

    def remove_edge(self, graph: str, src: str, edge_type: str, dst: str) -> bool:
        """Removes the edge `src -[edge_type]-> dst`; True when it existed."""
        data = self._scope.run("graph_remove_edge", graph=graph, src=src, edge_type=edge_type, dst=dst)
        return bool(data["effect"]["applied"])

    def neighbors(self, graph: str, node_id: str, direction: str = "outgoing", *, edge_type: str | None = None,
                  page_size: int | None = None, as_of: int | None = None,
                  as_of_time: int | None = None) -> Iterator[Neighbor]:
        """The nodes linked to `node_id` ("outgoing", "incoming" or "both"), page after page."""
        for record in self._scope.items("graph_neighbors", graph=graph, node_id=node_id, direction=direction,
                                        edge_type=edge_type, limit=page_size, as_of=as_of, as_of_time=as_of_time):
            yield Neighbor.from_record(record)

    def batch(self, graph: str, operations: Iterable[Mapping[str, Any]]) -> Any:
        """Runs node and edge operations in one commit (the command's own operation objects)."""
        return self._scope.run("graph_batch_write", graph=graph, operations=list(operations))

    def bulk_insert(self, graph: str, nodes: Iterable[Mapping[str, Any]] = (),
                    edges: Iterable[Mapping[str, Any]] = (), *, chunk_size: int | None = None) -> Any:
        """Loads nodes, then edges, in commits of `chunk_size` items. Each node
        and edge is a mapping of the command's fields or the list of their
        values in order: (node_id, properties, binding, object_type) and
        (src, edge_type, dst, weight, properties), trailing ones optional."""
        command = self._scope.command("graph_bulk_insert", {"graph": graph, "nodes": list(nodes),
                                                            "edges": list(edges), "chunk_size": chunk_size})
        return self._scope.session.execute_bulk(command)["data"]

    # Ontology.

    def define_object_type(self, graph: str, name: str, properties: Mapping[str, Any] | None = None) -> Any:
        """Defines (or redefines) an object type of the graph's ontology, with its
        property definitions."""
        return self._scope.run("graph_define_object_type", graph=graph, name=name, properties=properties)

    def define_link_type(self, graph: str, name: str, source: str, target: str, *,
                         cardinality: str | None = None, properties: Mapping[str, Any] | None = None) -> Any:
        """Defines a link type from object type `source` to `target`, with an
        optional cardinality and property definitions."""
        return self._scope.run("graph_define_link_type", graph=graph, name=name, source=source, target=target,
                               cardinality=cardinality, properties=properties)

    def delete_object_type(self, graph: str, name: str) -> Any:
        """Deletes an object type from the ontology."""
        return self._scope.run("graph_delete_object_type", graph=graph, name=name)

    def delete_link_type(self, graph: str, name: str) -> Any:
        """Deletes a link type from the ontology."""
        return self._scope.run("graph_delete_link_type", graph=graph, name=name)

    def freeze_ontology(self, graph: str) -> Any:
        """Freezes the ontology: later writes are checked against its types."""
        return self._scope.run("graph_freeze_ontology", graph=graph)

    def ontology(self, graph: str) -> Any:
        """The graph's ontology: its object and link types and whether it is frozen."""
        return self._scope.run("graph_get_ontology", graph=graph)

    def ontology_summary(self, graph: str) -> Any:
        """A short account of the ontology: counts of types and of nodes per type."""
        return self._scope.run("graph_ontology_summary", graph=graph)

    # Analytics: each returns a dict keyed by node id.

    def pagerank(self, graph: str, *, damping: float | None = None, max_iterations: int | None = None,
                 tolerance: float | None = None, personalization: Mapping[str, float] | None = None,
                 **options: Any) -> dict[str, float]:
        """Each node's PageRank."""
        return self._scope.run("graph_pagerank", graph=graph, damping=damping, max_iterations=max_iterations,
                               tolerance=tolerance, personalization=personalization, **options)["ranks"]

    def wcc(self, graph: str, **options: Any) -> dict[str, str]:
        """Weakly connected components: each node's component id."""
        return self._scope.run("graph_wcc", graph=graph, **options)["components"]

    def lcc(self, graph: str, **options: Any) -> dict[str, float]:
        """Each node's local clustering coefficient."""
        return self._scope.run("graph_lcc", graph=graph, **options)["coefficients"]

    def cdlp(self, graph: str, *, max_iterations: int | None = None, direction: str | None = None,
             **options: Any) -> dict[str, str]:
        """Community detection by label propagation: each node's label."""
        return self._scope.run("graph_cdlp", graph=graph, max_iterations=max_iterations, direction=direction,
                               **options)["labels"]

    def sssp(self, graph: str, source: str, *, direction: str | None = None,
             edge_types: Iterable[str] | None = None, **options: Any) -> dict[str, float]:
        """Shortest weighted distance from `source` to each reachable node."""
        return self._scope.run("graph_sssp", graph=graph, source=source, direction=direction,
                               edge_types=None if edge_types is None else list(edge_types), **options)["distances"]

    def bfs(self, graph: str, start: str, *, max_depth: int | None = None, max_nodes: int | None = None,
            direction: str | None = None, edge_types: Iterable[str] | None = None,
            **options: Any) -> dict[str, int]:
        """Breadth-first depth of each node reached from `start`."""
        return self._scope.run("graph_bfs", graph=graph, start=start, max_depth=max_depth, max_nodes=max_nodes,
                               direction=direction, edge_types=None if edge_types is None else list(edge_types),
                               **options)["depths"]
