"""Clone download throughput: the clone's download phase (from the
"manifest_fetched" progress event to "importing") against Python's urllib
fetching the same objects from the same local hub, in the same run.

The local hub serves a bundle of 64 kv objects (default 256 MiB in total) from
memory on 127.0.0.1. The clone's whole time is reported too, with where it
went: resolution and manifest, downloads (hashing is part of the import), and
the import into a new durable database.

Usage: PYTHONPATH=build:tests/python python bench/hub_clone.py [total_MiB]"""

import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))

import _velmordb  # noqa: E402
from hub_server import BundleBuilder, LocalHub  # noqa: E402

OBJECTS = 64
VALUE_BYTES = 64 << 10
T0 = 1_700_000_000_000_000


def build_bundle(hub, total):
    """64 objects of kv records (64 KiB values, one source timestamp per object)."""
    b = BundleBuilder(hub)
    per_object = max(1, total // OBJECTS // VALUE_BYTES)
    hashes = []
    for i in range(OBJECTS):
        records = [BundleBuilder.kv_record(b"k%04d-%06d" % (i, j), os.urandom(VALUE_BYTES), T0 + i)
                   for j in range(per_object)]
        hashes.append(b.chunk(BundleBuilder.kv_frames(records)))
    b.control_document(b.default_control(hashes, record_count=OBJECTS * per_object))
    b.publish()
    return b


def time_clone(hub, dest):
    marks = {}

    def progress(text):
        stage = json.loads(text)["data"]["stage"]
        marks.setdefault(stage, time.perf_counter())

    start = time.perf_counter()
    outcome = "done"
    try:
        _velmordb.hub_clone("weather", dest, branch="main", hub_url=hub.url, progress=progress)
    except _velmordb.VelmorNativeError as e:
        outcome = json.loads(e.args[0])["code"]
    end = time.perf_counter()
    return start, marks, end, outcome


def time_urllib(hub, hashes):
    start = time.perf_counter()
    n = 0
    for h in hashes:
        with urllib.request.urlopen(hub.url + "/v1/objects/" + h) as reply:
            n += len(reply.read())
    return n, time.perf_counter() - start


def main():
    total = (int(sys.argv[1]) if len(sys.argv) > 1 else 256) << 20
    hub = LocalHub()
    try:
        b = build_bundle(hub, total)
        hashes = [o["hash"] for o in b.manifest()["objects"]]
        nbytes = b.manifest()["total_size_bytes"]
        with tempfile.TemporaryDirectory() as tmp:
            start, marks, end, outcome = time_clone(hub, os.path.join(tmp, "db"))
        got, peer_seconds = time_urllib(hub, hashes)
        assert got == nbytes
        download = marks["importing"] - marks["manifest_fetched"]
        mib = nbytes / (1 << 20)
        ours = mib / download
        peer = mib / peer_seconds
        print("bundle: %d objects, %.1f MiB" % (len(hashes), mib))
        print("download phase: velmor %.1f MiB/s, urllib %.1f MiB/s, ratio %.2f" % (ours, peer, ours / peer))
        print("whole clone (%s): %.1f MiB/s over %.2f s; urllib ratio %.2f" % (
            outcome, mib / (end - start), end - start, (mib / (end - start)) / peer))
        print("time: resolve+manifest %.3f s, downloads %.3f s, import %.3f s" % (
            marks["manifest_fetched"] - start, download, end - marks["importing"]))
    finally:
        hub.close()


if __name__ == "__main__":
    main()
