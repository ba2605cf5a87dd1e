"""An event log with velmordb: append, read back by type, and verify the
hash chain that links every event to the one before."""

import velmordb

with velmordb.memory() as db:
    first = db.events.append("signup", {"user": "ada"})
    db.events.append_many([("login", {"user": "ada"}), ("signup", {"user": "grace"})])
    print("first sequence:", first, "/ count:", db.events.count())
    print("types:", sorted(db.events.types()))
    for event in db.events.list("signup"):
        print(event.sequence, event.event_type, event.payload, event.hash[:12])
    print("chain:", db.events.verify_chain())
