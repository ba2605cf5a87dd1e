"""Branches and time travel with velmordb: fork, change a branch in
isolation, merge it back, and read the data as it was at an earlier commit."""

import tempfile

import velmordb

with tempfile.TemporaryDirectory() as tmp, velmordb.open(f"{tmp}/db") as db:
    before = db.kv.put("price", "10")
    db.branches.fork("default", "sale")
    sale = db.branch("sale")  # the same accessors, scoped to the branch
    sale.kv.put("price", "8")
    print("default:", db.kv.get("price"), "/ sale:", sale.kv.get("price"))

    db.branches.merge("sale", "default", strategy="source_wins")
    print("after merge:", db.kv.get("price"))
    print("as of version", before, "->", db.as_of(before).kv.get("price"))
    print("branches:", db.branches.list())
    try:
        db.branch("missing").kv.get("price")
    except velmordb.NotFoundError as error:
        print("error:", error.code, "-", error.message)
