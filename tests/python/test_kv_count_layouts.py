"""kv_count against a full listing in every layout a durable database's rows can take: only the memory table,
tables that stand apart, overlapping level-0 tables of overwrites, deletions over older tables, reads back in
time, and a fork reading its parent's tables under its own writes. A count that takes a table's facts where it
should have merged (or merges a key twice) disagrees with the listing; each case checks it at the head, under
prefixes and as of every step, before and after a reopen."""

import pytest

from conftest import b64, data, failure_status, listed_count, open_durable, stored_objects, wait_until

OBJECT_SUFFIX = ".object@"
BUDGET = 4 << 20
# Big enough that one pass over the keys outgrows the budget and becomes tables.
VALUE = 4000
KEYS = [f"k{i:04d}" for i in range(1200)]


def tables(path):
    return len(stored_objects(path, "tables", OBJECT_SUFFIX))


class Writer:
    """Writes through the handle and keeps per branch the live keys after every step (a step's last commit
    timestamp with the live set then)."""

    def __init__(self, db):
        self.db = db
        self.live = {"default": set()}
        self.steps = {"default": []}

    def put(self, keys, branch="default", fill=b"v"):
        stamp = None
        for k in keys:
            answer = data(self.db, {"type": "kv_put", "branch": branch, "key": b64(k), "value": b64(fill * VALUE)})
            stamp = answer["commit"]["timestamp"]
            self.live[branch].add(k)
        self.steps[branch].append((stamp, set(self.live[branch])))

    def delete(self, keys, branch="default"):
        stamp = None
        for k in keys:
            answer = data(self.db, {"type": "kv_delete", "branch": branch, "key": b64(k)})
            if "commit" in answer:
                stamp = answer["commit"]["timestamp"]
            self.live[branch].discard(k)
        if stamp is not None:
            self.steps[branch].append((stamp, set(self.live[branch])))

    def fork(self, source, branch):
        data(self.db, {"type": "branch_fork_current", "source": source, "branch": branch})
        self.live[branch] = set(self.live[source])
        self.steps[branch] = []

    def check(self, db=None):
        db = db or self.db
        for branch, live in self.live.items():
            for prefix in ("", "k0", "k05", "k1", "zz"):
                expected = sum(1 for k in live if k.startswith(prefix))
                command = {"type": "kv_count", "branch": branch}
                if prefix:
                    command["prefix"] = b64(prefix)
                counted = data(db, command)
                assert counted == expected == listed_count(db, branch, prefix), (branch, prefix)
            for stamp, then in self.steps[branch]:
                counted = data(db, {"type": "kv_count", "branch": branch, "as_of": stamp})
                assert counted == len(then) == listed_count(db, branch, as_of=stamp), (branch, stamp)


def memory_only(w):
    w.put(KEYS[:50])
    w.put(KEYS[:10], fill=b"w")
    w.delete(KEYS[5:15])


def separate_tables(w):
    # Each range written whole, with a few of its keys deleted in the same pass: tables whose keys no other
    # source shares, their facts counting the deletions.
    for lo in range(0, len(KEYS), 400):
        part = KEYS[lo:lo + 400]
        w.put(part)
        w.delete(part[::7])


def overlapping_overwrites(w):
    w.put(KEYS)
    w.put(KEYS[::2], fill=b"w")
    w.put(KEYS[100:700], fill=b"x")


def deletions_over_older_tables(w):
    w.put(KEYS)
    w.delete(KEYS[::3])
    # Enough new rows elsewhere that the deletions leave memory for tables of their own.
    w.put([f"z{i:04d}" for i in range(1100)])
    w.delete(KEYS[1::5])
    w.put(KEYS[::9], fill=b"r")


def fork_with_own_writes(w):
    w.put(KEYS)
    w.delete(KEYS[:200])
    w.fork("default", "child")
    # The child overwrites, deletes, revives and adds; the parent goes on apart.
    w.put(KEYS[300:900], branch="child", fill=b"c")
    w.delete(KEYS[500:600], branch="child")
    w.put(KEYS[:50] + [f"k2{i:03d}" for i in range(300)], branch="child", fill=b"n")
    w.delete(KEYS[1000:1100])
    w.put(KEYS[150:250], fill=b"p")


def load_under_scattered_edits(w):
    # Tables of one live row a key with a few deletions and overwrites over them, here and in a fork: the count
    # takes the blocks between the edits from the tables' indexes and must still agree with the listing.
    w.put(KEYS)
    w.delete(KEYS[5::97])
    w.put(KEYS[40::151], fill=b"w")
    w.fork("default", "child")
    w.delete(KEYS[300::173], branch="child")
    w.put(KEYS[610:640], branch="child", fill=b"c")
    w.delete(KEYS[7::301])


LAYOUTS = {
    "memory table only": (memory_only, False),
    "tables standing apart": (separate_tables, True),
    "overlapping overwrites": (overlapping_overwrites, True),
    "deletions over older tables": (deletions_over_older_tables, True),
    "fork over parent tables": (fork_with_own_writes, True),
    "a load under scattered edits": (load_under_scattered_edits, True),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_kv_count_is_the_listing_in_every_layout(tmp_path, layout):
    write, makes_tables = LAYOUTS[layout]
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    w = Writer(db)
    write(w)
    if makes_tables:
        # The rows past the budget reach their tables through a background flush that may still be running.
        wait_until(lambda: tables(path) > 1, describe=lambda: tables(path))
    else:
        assert tables(path) <= 1, tables(path)
    w.check()
    db.close()
    db = open_durable(path, memory_budget=BUDGET)
    w.check(db)
    db.close()


def test_a_damaged_table_block_fails_the_count_as_it_fails_a_listing(tmp_path):
    """A count reads table files through a mapping, block by block: a byte changed inside a data block must
    still fail it with the code a listing of the same rows reports, and leave the other tables' answers alone."""
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=BUDGET)
    w = Writer(db)
    overlapping_overwrites(w)
    db.close()
    # Data blocks fill the front of a table after its 64-byte header: a third of the way in lies inside one,
    # in every table (a table the count takes from its facts is not read).
    for table in (path / "tables").rglob("*" + OBJECT_SUFFIX):
        if table.name == "manifest" + OBJECT_SUFFIX or table.stat().st_size < 64 << 10:
            continue
        raw = bytearray(table.read_bytes())
        raw[len(raw) // 3] ^= 0x20
        table.write_bytes(bytes(raw))
    db = open_durable(path, memory_budget=BUDGET)
    listed = failure_status(db, {"type": "kv_list", "limit": len(KEYS)})
    counted = failure_status(db, {"type": "kv_count"})
    assert counted["code"].startswith(("corruption.", "data_loss.")), counted
    assert counted["code"] == listed["code"], (counted, listed)
    db.close()
