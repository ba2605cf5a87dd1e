"""Command round trips per second: Handle.execute('{"type":"ping"}') beside
sqlite3's conn.execute("select 1").fetchone(), measured in the same run."""

import sqlite3

import _velmordb

from timing import rate


def main():
    db = _velmordb.Handle.open_cache()
    ping = '{"type":"ping"}'
    ours = rate(lambda: db.execute(ping))
    db.close()

    conn = sqlite3.connect(":memory:")
    peer = rate(lambda: conn.execute("select 1").fetchone())
    conn.close()

    print(f"velmor ping           {ours:12,.0f} ops/s")
    print(f"sqlite3 select 1      {peer:12,.0f} ops/s")
    print(f"ratio velmor/sqlite3  {ours / peer:12.2f}")


if __name__ == "__main__":
    main()
