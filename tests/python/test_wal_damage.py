"""A write-ahead log damaged after its commits were synced: cut inside its
records, cut in a segment a later one follows, or with a zeroed sector among
its records. Each acknowledged commit is either read back after the open, or
the open refuses with a corruption error that is never worth a retry and
names the segment. Only the last write, one no sync covered, may be cut.

The writer and each open run in child processes: a writer ended without its
close leaves the files a crash would."""

import base64
import json
import os
import subprocess
import sys

import pytest

OBJECT_SUFFIX = ".object@"

# With `pause_at`, the writer pauses there until the log shows that the commits before it were synced: past the
# sync interval "standard" syncs them, and the first write after a sync carries a sync mark (its length field
# 0xFFFFFFFF and that field's CRC) saying so. On a loaded machine the sync may come later than the interval.
WRITER = r"""
import base64, json, os, pathlib, sys, time, zlib
import _velmordb
path, count, ending, durability, pad = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
pause_at = int(sys.argv[6])
MARK = b"\xff" * 4 + zlib.crc32(b"\xff" * 4).to_bytes(4, "little")
def marked():
    return any(MARK in p.read_bytes() for p in pathlib.Path(path, "wal").glob("*.object@"))
db = _velmordb.Handle.open_durable(path, durability=durability)
synced = pause_at < 0
for i in range(count):
    if not synced and i >= pause_at:
        time.sleep(1.5 if i == pause_at else 0.5)
    db.execute(json.dumps({"type": "kv_put", "key": base64.b64encode(b"k%06d" % i).decode(),
                           "value": base64.b64encode(b"v%d" % i + b"." * pad).decode()}))
    if not synced and i >= pause_at:
        synced = marked()
if ending == "kill":
    os._exit(0)  # no close, no destructor: what a crash leaves
# "drop": the interpreter ends without a close
"""

READER = r"""
import json, sys
import _velmordb
try:
    db = _velmordb.Handle.open_durable(sys.argv[1])
    count = json.loads(db.execute('{"type":"kv_count"}'))["data"]
    db.close()
    print(json.dumps({"count": count}))
except _velmordb.VelmorNativeError as e:
    print(json.dumps({"error": json.loads(e.args[0])}))
"""


def child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write(path, count, ending="drop", durability="always", pad=64, pause_at=-1):
    child(WRITER, path, count, ending, durability, pad, pause_at)


def reopen(path):
    return json.loads(child(READER, path).splitlines()[-1])


def segments(path):
    return sorted((path / "wal").glob("*" + OBJECT_SUFFIX))


def active_segment(path):
    """The segment holding the records (the writer may have made the next one already)."""
    return max(segments(path), key=records_end)


def envelopes(data):
    """The offsets of a segment's envelopes (sync marks stepped over), and where its written bytes end (reserved
    zeros after it). The end is walked to, not found by stripping the zeros: a record may end in zero bytes of its
    own (about one in 256 has a CRC that ends so), and a cut of that byte takes part of an acknowledged commit."""
    at, starts = 36, []
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 4], "little")
        if length == 0:
            break
        if length == 0xFFFFFFFF:
            at += 20
            continue
        starts.append(at)
        at += 8 + length
    return starts, min(at, len(data))


def records_end(segment):
    return envelopes(segment.read_bytes())[1]


def assert_refused_naming(outcome, segment):
    error = outcome.get("error")
    assert error is not None, outcome
    assert error["code"].startswith(("corruption.", "data_loss.")), error
    assert error["retry_policy"] == "never" and error["retryable"] is False, error
    name = "wal/" + segment.name.removesuffix(OBJECT_SUFFIX)
    details = {d["key"]: d["value"] for d in error["details"]}
    assert details.get("object") == name, error
    assert "offset" in details and "check" in details, error


PUTS = 2000


@pytest.mark.parametrize("ending", ["drop", "kill"])
def test_a_segment_cut_inside_synced_records_is_refused(tmp_path, ending):
    """Every put was synced before it returned: a cut that reaches the records
    takes acknowledged commits and must not open as less data; a cut that takes
    only reserved zeros loses nothing and opens whole."""
    pristine = tmp_path / "pristine"
    write(pristine, PUTS, ending)
    wrong = []
    for cut in (1, 20, 57, 300, 5000, 50000):
        path = tmp_path / f"cut{cut}"
        subprocess.run(["cp", "-a", str(pristine), str(path)], check=True)
        largest = max(segments(path), key=lambda s: s.stat().st_size)
        size = largest.stat().st_size
        reaches_records = size - cut < records_end(largest)
        with open(largest, "r+b") as f:
            f.truncate(size - cut)
        outcome = reopen(path)
        if reaches_records:
            try:
                assert_refused_naming(outcome, largest)
            except AssertionError as failure:
                wrong.append((cut, str(failure)[:400]))
        elif outcome.get("count") != PUTS:
            wrong.append((cut, outcome))
    assert not wrong, wrong
    assert reopen(pristine) == {"count": PUTS}


def test_a_cut_segment_followed_by_a_later_one_is_refused(tmp_path):
    """A segment with a successor was finished before the successor got a
    record that was synced: a few bytes missing from its end are damage."""
    path = tmp_path / "db"
    write(path, 80, "drop", pad=1 << 20)  # past one 64 MiB segment
    listed = segments(path)
    assert len(listed) >= 2, listed
    sealed = listed[-2]
    data = sealed.read_bytes()
    sealed.write_bytes(data[:-5])
    assert_refused_naming(reopen(path), sealed)


@pytest.mark.parametrize("durability", ["always", "standard"])
def test_a_zeroed_sector_among_synced_records_is_refused(tmp_path, durability):
    """A hole followed by records of later synced writes is damage to
    acknowledged commits, not the torn last write of a power loss."""
    path = tmp_path / "db"
    # "standard" syncs on its timer: the pause lets it sync the first half,
    # and the second half's first write carries the mark that says so.
    write(path, 400, "kill", durability, pause_at=200)
    active = active_segment(path)
    end = records_end(active)
    sector = (end // 4) // 4096 * 4096 or 4096
    assert sector + 4096 < end // 2, (sector, end)
    with open(active, "r+b") as f:
        f.seek(sector)
        f.write(b"\0" * 4096)
    assert_refused_naming(reopen(path), active)


def test_a_torn_last_write_still_opens(tmp_path):
    """The last envelope stored only in part (its length in place, its
    length's CRC and record still the reservation's zeros: a store a crash
    stopped) is cut at the open; every earlier commit stays."""
    path = tmp_path / "db"
    write(path, 50, "kill")
    active = active_segment(path)
    data = bytearray(active.read_bytes())
    assert len(data) % 4096 == 0 and records_end(active) < len(data)
    last = envelopes(data)[0][-1]
    end = records_end(active)
    data[last + 4:end] = b"\0" * (end - last - 4)
    active.write_bytes(bytes(data))
    assert reopen(path) == {"count": 49}


def test_a_sparse_oversized_segment_is_refused_at_once(tmp_path):
    path = tmp_path / "db"
    write(path, 10, "drop")
    active = active_segment(path)
    with open(active, "r+b") as f:
        f.truncate(10 << 30)  # sparse: no disk used
    import time
    started = time.monotonic()
    outcome = reopen(path)
    assert time.monotonic() - started < 10
    assert_refused_naming(outcome, active)


def test_a_segment_missing_between_two_others_is_refused(tmp_path):
    """Truncation only removes the oldest segments: an id missing between two
    listed ones is commits lost. The open refuses and names the missing
    segment, and the directory stays as it was; put back, every put reads."""
    path = tmp_path / "db"
    puts = 140
    write(path, puts, "kill", pad=1 << 20)  # past two 64 MiB segments
    listed = segments(path)
    assert len(listed) >= 3, listed
    middle = listed[1]
    held = middle.read_bytes()
    middle.unlink()
    error = reopen(path).get("error")
    assert error is not None and error["code"].startswith("corruption."), error
    assert error["retry_policy"] == "never", error
    details = {d["key"]: d["value"] for d in error["details"]}
    assert details.get("object") == "wal/" + middle.name.removesuffix(OBJECT_SUFFIX), error
    assert "missing" in details.get("check", ""), error
    assert segments(path) == [s for s in listed if s != middle]
    middle.write_bytes(held)
    assert reopen(path) == {"count": puts}
