"""JSON documents with velmordb: whole documents, paths inside them,
an index, and listing keys."""

import velmordb

with velmordb.memory() as db:
    db.json.set("book:1", {"title": "Dune", "year": 1965, "tags": ["sf"]})
    db.json.set("book:2", {"title": "Emma", "year": 1815})
    db.json.set("book:2", ["classic"], path="tags")  # set a path inside the document

    print("book:2 ->", db.json.get("book:2"))
    print("title of book:1 ->", db.json.get("book:1", "title"))
    db.json.create_index("by_year", "year", "numeric")
    print("indexes:", [(i["name"], i["field_path"], i["index_type"]) for i in db.json.indexes()])
    print("keys:", list(db.json.keys("book:")))
    db.json.delete("book:1")
    print("book:1 after delete ->", db.json.get("book:1"))
