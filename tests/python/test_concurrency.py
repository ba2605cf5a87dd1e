"""Many threads on one handle: every write lands exactly once."""

import threading

from conftest import b64, envelope, run

THREADS = 8
ROUNDS = 24


def run_threads(work, count):
    """Runs work(0) .. work(count - 1) on threads of their own and waits for each (two minutes at most)."""
    threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive()


def test_threads_mixing_kv_writes_forks_and_space_creation(db):
    errors = []
    start = threading.Barrier(THREADS)

    def work(t):
        try:
            start.wait()
            for r in range(ROUNDS):
                run(db, {"type": "kv_put", "key": b64(f"t{t}-k{r}"), "value": b64(str(r))})
                if r % 3 == 0:
                    run(db, {"type": "branch_fork_current", "source": "default", "branch": f"t{t}-f{r}"})
                if r % 4 == 1:
                    run(db, {"type": "space_create", "space": f"t{t}-s{r}"})
                    run(db, {"type": "kv_put", "space": f"t{t}-s{r}", "key": b64("k"), "value": b64(str(t))})
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    run_threads(work, THREADS)
    assert errors == []

    forks = {f"t{t}-f{r}" for t in range(THREADS) for r in range(ROUNDS) if r % 3 == 0}
    spaces = {f"t{t}-s{r}" for t in range(THREADS) for r in range(ROUNDS) if r % 4 == 1}
    assert envelope(db, {"type": "kv_count"})["data"] == THREADS * ROUNDS
    branches = envelope(db, {"type": "branch_list"})["data"]["items"]
    assert sorted(b["name"] for b in branches) == sorted(forks | {"default"})
    listed = envelope(db, {"type": "space_list"})["data"]["items"]
    assert sorted(listed) == sorted(spaces | {"default"})
    for name in spaces:
        t = int(name[1:name.index("-")])
        assert envelope(db, {"type": "kv_get", "space": name, "key": b64("k")})["data"]["value"]["value"] == b64(str(t))

    # A fork holds the default branch as one instant: its own thread's keys up
    # to the fork, and of every thread a prefix of the keys it wrote in order.
    for name in forks:
        t, r = (int(part) for part in name[1:].split("-f"))
        keys = set(envelope(db, {"type": "kv_list", "branch": name, "limit": 1000})["data"]["items"])
        for other in range(THREADS):
            written = [b64(f"t{other}-k{i}") for i in range(ROUNDS)]
            held = [key in keys for key in written]
            count = sum(held)
            assert held == [True] * count + [False] * (ROUNDS - count)
            if other == t:
                assert count == r + 1
        assert keys <= {b64(f"t{o}-k{i}") for o in range(THREADS) for i in range(ROUNDS)}


def test_large_and_small_answers_from_threads_and_handles_stay_whole_and_their_own():
    # Each handle keeps the buffer its answers are written in between calls:
    # answers of several MiB and of a few bytes, from threads sharing one
    # handle and from two handles in turn, must each come back whole.
    import _velmordb

    handles = [_velmordb.Handle.open_cache() for _ in range(2)]
    try:
        expected = []
        for h, db in enumerate(handles):
            # Values of about a MiB each: a scan of four is past the size
            # the buffer used to let go of after every answer.
            value = b64(str(h) * 900_000)
            for k in range(4):
                run(db, {"type": "kv_put", "key": b64(f"k{k}"), "value": value})
            expected.append(value)
        errors = []
        start = threading.Barrier(4)

        def work(t):
            try:
                start.wait()
                db = handles[t % 2]
                for r in range(6):
                    if (t + r) % 2 == 0:
                        items = envelope(db, {"type": "kv_scan", "limit": 10})["data"]["items"]
                        assert [item["value"] for item in items] == [expected[t % 2]] * 4
                    else:
                        assert envelope(db, {"type": "kv_count"})["data"] == 4
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        run_threads(work, 4)
        assert errors == []
    finally:
        for db in handles:
            db.close()
    for db in handles:
        try:
            db.execute('{"type":"ping"}')
        except RuntimeError as e:
            assert str(e) == "database handle is closed"
        else:
            raise AssertionError("a closed handle answered")
