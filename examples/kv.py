"""Key-value data with velmordb: put, get, scan a prefix page after page,
batch writes and a key's history."""

import velmordb

with velmordb.memory() as db:
    db.kv.put(b"user:1", b"Ada")
    db.kv.put("user:2", "Grace")  # str keys and values are stored as UTF-8
    db.kv.put_many({f"temp:{i:02}": str(20 + i) for i in range(30)})

    print("user:1 ->", db.kv.get("user:1"))
    print("missing ->", db.kv.get("user:9"))
    print("users:", [(k.decode(), v.decode()) for k, v in db.kv.scan(b"user:")])
    print("temp keys:", db.kv.count("temp:"), "first three:", list(db.kv.keys("temp:"))[:3])

    db.kv.put("user:1", "Ada Lovelace")
    db.kv.delete("user:2")
    for version in db.kv.history("user:1"):
        print("user:1 at version", version.version, "->", version.value)
