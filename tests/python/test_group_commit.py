"""Four threads writing through one "always" handle, killed with SIGKILL in mid-flight: every put a thread saw
acknowledged is there after the reopen, with its value, and every thread's puts form a prefix of its sequence
(a later put of a thread is never there without an earlier one). The threads share the log's syncs; this checks
that sharing never answers a put before its bytes are written and synced."""

import base64
import json
import os
import signal
import subprocess
import sys
import time

from conftest import open_durable

THREADS = 4

WRITER = r"""
import base64, json, sys, threading
import _velmordb
path, threads = sys.argv[1], int(sys.argv[2])
db = _velmordb.Handle.open_durable(path, durability="always")
out = sys.stdout
lock = threading.Lock()

def writer(t):
    i = 0
    while True:
        key = base64.b64encode(b"t%d-%06d" % (t, i)).decode()
        value = base64.b64encode(b"value %d %d" % (t, i)).decode()
        reply = json.loads(db.execute(json.dumps({"type": "kv_put", "key": key, "value": value})))
        assert reply["data"]["commit"]["durability"] == "always", reply
        with lock:
            out.write("%d %d\n" % (t, i))
            out.flush()
        i += 1

for t in range(threads):
    threading.Thread(target=writer, args=(t,), daemon=True).start()
threading.Event().wait()
"""


def test_acknowledged_puts_of_concurrent_threads_survive_a_kill(tmp_path):
    path = tmp_path / "db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(THREADS)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    acknowledged = {t: -1 for t in range(THREADS)}
    seen = 0
    deadline = time.monotonic() + 60
    try:
        while seen < 400 and time.monotonic() < deadline:
            line = child.stdout.readline()
            if not line:
                break
            t, i = map(int, line.split())
            assert i == acknowledged[t] + 1
            acknowledged[t] = i
            seen += 1
    finally:
        child.send_signal(signal.SIGKILL)
        _, errors = child.communicate(timeout=30)
    assert seen >= 400, errors
    # Lines written before the kill that the reading above did not reach still count.
    assert min(acknowledged.values()) >= 0, "every thread committed"

    db = open_durable(path)
    try:
        for t in range(THREADS):
            present = []
            i = 0
            while True:
                key = base64.b64encode(b"t%d-%06d" % (t, i)).decode()
                got = json.loads(db.execute(json.dumps({"type": "kv_get", "key": key})))["data"]
                if not got["found"]:
                    break
                assert base64.b64decode(got["value"]["value"]) == b"value %d %d" % (t, i)
                present.append(i)
                i += 1
            assert len(present) >= acknowledged[t] + 1, f"thread {t}: acknowledged through {acknowledged[t]}"
            # Nothing of the thread beyond the first gap.
            for j in range(i + 1, i + 5):
                key = base64.b64encode(b"t%d-%06d" % (t, j)).decode()
                got = json.loads(db.execute(json.dumps({"type": "kv_get", "key": key})))["data"]
                assert not got["found"], f"thread {t}: put {j} after a gap"
    finally:
        db.close()
