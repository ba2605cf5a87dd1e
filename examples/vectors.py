"""Vectors with velmordb: a collection, upserts with metadata, and
similarity queries with a metadata filter."""

import velmordb

with velmordb.memory() as db:
    db.vectors.create_collection("fruit", dimension=3, metric="cosine")
    db.vectors.upsert("fruit", "apple", [0.9, 0.1, 0.0], {"color": "red"})
    db.vectors.upsert("fruit", "cherry", [0.8, 0.2, 0.1], {"color": "red"})
    db.vectors.upsert_many("fruit", [("banana", [0.1, 0.9, 0.0], {"color": "yellow"}),
                                     ("lemon", [0.0, 0.8, 0.3], {"color": "yellow"})])

    for match in db.vectors.query("fruit", [1.0, 0.0, 0.0], k=3):
        print(f"{match.key:8} {match.score:.3f} {match.metadata}")
    print("yellow only:", [m.key for m in db.vectors.query("fruit", [1.0, 0.0, 0.0], filter={"color": "yellow"})])
    print("apple:", db.vectors.get("fruit", "apple"))
