"""A graph with velmordb: nodes with properties, weighted edges,
neighbours, and analytics (PageRank, shortest paths, components)."""

import velmordb

with velmordb.memory() as db:
    g = db.graphs
    g.create("roads")
    for city in ["Oslo", "Bergen", "Trondheim", "Tromso"]:
        g.add_node("roads", city, {"country": "NO"})
    g.add_edge("roads", "Oslo", "road", "Bergen", weight=463)
    g.add_edge("roads", "Oslo", "road", "Trondheim", weight=495)
    g.add_edge("roads", "Trondheim", "road", "Bergen", weight=637)

    print("from Oslo:", sorted(n.node_id for n in g.neighbors("roads", "Oslo")))
    print("distances from Oslo:", g.sssp("roads", "Oslo"))
    print("pagerank:", {node: round(rank, 3) for node, rank in g.pagerank("roads").items()})
    print("components:", g.wcc("roads"))
