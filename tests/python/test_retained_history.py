"""A retained history window: a database opened with one keeps the last N commit versions of each branch readable
and lets compaction drop older versions. Reads and forks below the floor are refused with history_unavailable, before
and after a reopen; nothing at or above it is lost. Windows of zero or below are refused at open. (A database opened
without a window keeps every version: tests/python/test_compaction.py reads whole histories back after compaction.)"""

import base64
import random

import pytest

import velmordb
from conftest import wait_until

BUDGET = 4 << 20
# A small host makes the in-memory database's derived budget small too, so
# its tables rotate, flush and compact within a short run.
SMALL_HOST = str(96 << 20)
WINDOW = 1000


def open_db(kind, path, window=WINDOW):
    if kind == "durable":
        return velmordb.open(path, memory_budget=BUDGET, retained_history_window=window)
    return velmordb.memory(retained_history_window=window)


def write_rounds(db, rng, keys, rounds, log, ends):
    """Overwrites (and now and then deletes) every key once a round; `log` gets each key's (version, value), oldest
    first, and `ends` the last version of each round with the live map then."""
    live = dict(ends[-1][1]) if ends else {}
    for _ in range(rounds):
        for key in keys:
            if rng.random() < 0.1 and key in live:
                deleted = db.execute({"type": "kv_delete", "key": base64.b64encode(key.encode()).decode()})
                version = deleted["data"]["commit"]["version"]
                live.pop(key)
                log[key].append((version, None))
            else:
                value = bytes([rng.randrange(256)]) * rng.randrange(2000, 4000)
                version = db.kv.put(key, value)
                live[key] = value
                log[key].append((version, value))
        ends.append((version, dict(live)))


def below_floor_refused(db, version):
    try:
        db.as_of(version).kv.get("k0000")
    except velmordb.HistoryUnavailableError:
        return True
    return False


def check_history(db, keys, log, bound):
    """Every version at or above `bound` (at most the floor) is there as written, and so is each key's newest
    version below it; nothing is invented. True when some key lost an older version."""
    pruned = False
    for key in keys:
        got = [(v.version, v.value) for v in db.kv.history(key)]
        written = list(reversed(log[key]))
        assert set(got) <= set(written), key
        assert [e for e in got if e[0] >= bound] == [e for e in written if e[0] >= bound], key
        below = [e for e in written if e[0] < bound]
        if below:
            assert below[0] in got, key
        pruned = pruned or len(got) < len(written)
    return pruned


def check_reads(db, rng, keys, ends, bound):
    for version, snapshot in ends:
        if version < bound:
            continue
        view = db.as_of(version)
        for key in rng.sample(keys, 20):
            assert view.kv.get(key) == snapshot.get(key), (key, version)


@pytest.mark.parametrize("kind", ["cache", "durable"])
def test_versions_below_the_floor_go_and_are_refused(tmp_path, monkeypatch, kind):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    path = tmp_path / "db"
    rng = random.Random(34)
    keys = [f"k{i:04d}" for i in range(300)]
    log = {k: [] for k in keys}
    ends = []
    db = open_db(kind, path)
    write_rounds(db, rng, keys, 20, log, ends)
    first = min(v for entries in log.values() for v, _ in entries)
    latest = ends[-1][0]
    bound = latest - WINDOW
    # Compactions run as the tables pile up, some on background workers.
    wait_until(lambda: below_floor_refused(db, first), describe=lambda: "reads below the floor still answered")
    with pytest.raises(velmordb.HistoryUnavailableError) as refused:
        db.as_of(first).kv.get(keys[0])
    assert refused.value.status["code"].startswith("history_unavailable.")
    with pytest.raises(velmordb.HistoryUnavailableError):
        db.branches.fork("default", "too-old", version=first)
    assert check_history(db, keys, log, bound), "compaction dropped no version"
    check_reads(db, random.Random(1), keys, ends, bound)
    if kind == "cache":
        db.close()
        return
    db.close()

    # The floor came back with the tables it was pruned for, with the window
    # given again or not; writes after the reopen go on pruning.
    for window in (None, WINDOW):
        db = velmordb.open(path, memory_budget=BUDGET, retained_history_window=window)
        assert below_floor_refused(db, first)
        check_history(db, keys, log, bound)
        check_reads(db, random.Random(2), keys, ends, bound)
        db.close()
    db = open_db(kind, path)
    write_rounds(db, rng, keys, 5, log, ends)
    check_history(db, keys, log, ends[-1][0] - WINDOW)
    check_reads(db, random.Random(3), keys, ends, ends[-1][0] - WINDOW)
    db.close()


@pytest.mark.parametrize("kind", ["cache", "durable"])
@pytest.mark.parametrize("window", [0, -1, -(2 ** 70)])
def test_a_window_must_be_positive(tmp_path, kind, window):
    with pytest.raises(velmordb.InvalidArgumentError) as refused:
        open_db(kind, tmp_path / "db", window)
    details = {d["key"]: d["value"] for d in refused.value.status["details"]}
    assert details == {"field": "retained_history_window", "reason": "retained history window must be greater than zero"}
    if kind == "durable":
        # Refused before anything is created.
        assert not (tmp_path / "db").exists()


def test_a_window_must_be_an_integer(tmp_path):
    with pytest.raises(TypeError, match="retained_history_window"):
        velmordb.memory(retained_history_window="1000")
    with pytest.raises(TypeError, match="retained_history_window"):
        velmordb.open(tmp_path / "db", retained_history_window=1.5)



def values_outside(db, keys, bound):
    """The values older than `bound` that the database still holds, over all keys (deletions below it are
    kept, whatever the window)."""
    return sum(sum(1 for v in db.kv.history(key) if v.version < bound and v.value is not None) for key in keys)


@pytest.mark.parametrize("rounds", [4, 24])
def test_maintenance_settles_at_one_value_per_key_outside_the_window(tmp_path, monkeypatch, rounds):
    # Every key overwritten round after round: each flush lays a level-0
    # table over the older versions of every key. Four rounds leave a few
    # level-0 tables and no level over its target, which no level backlog
    # would ever merge; the window's floor must reach them all the same,
    # while the database is open.
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", SMALL_HOST)
    path = tmp_path / "db"
    rng = random.Random(81)
    keys = [f"k{i:04d}" for i in range(300)]
    log = {k: [] for k in keys}
    ends = []
    window = 100
    db = open_db("durable", path, window)
    write_rounds(db, rng, keys, rounds, log, ends)
    db.close()
    bound = ends[-1][0] - window
    written = sum(1 for entries in log.values() for v, value in entries if v < bound and value is not None)
    assert written > (rounds - 1) * len(keys) * 0.8

    # Reopened, the tables the close flushed are worked off too: what is
    # left below the bound is about each key's newest value there (what a
    # read at the floor sees). A level holding versions below the floor is
    # merged down once its rows reach a quarter of the deepest level's (each
    # key's value at the floor and those inside the window), so less than
    # that quarter may stay above it, however the flushes fell.
    db = open_db("durable", path, window)
    most = 2 * len(keys)  # the quarter per level, over each level a step can leave, and the flush at close
    settled = wait_until(lambda: values_outside(db, keys, bound) <= most,
                         describe=lambda: f"{values_outside(db, keys, bound)} values below the bound for {len(keys)} keys")
    assert settled
    check_history(db, keys, log, bound)
    check_reads(db, random.Random(4), keys, ends, bound)
    histories = {key: [(v.version, v.value) for v in db.kv.history(key)] for key in keys}
    db.close()

    # Reopened once more, nothing at or above the bound is lost and nothing
    # is invented; maintenance may still drop values below the bound it had
    # not reached before the close (each key keeps its newest one there).
    db = open_db("durable", path, window)
    for key in keys:
        assert {(v.version, v.value) for v in db.kv.history(key)} <= set(histories[key]), key
    check_history(db, keys, log, bound)
    check_reads(db, random.Random(5), keys, ends, bound)
    db.close()
