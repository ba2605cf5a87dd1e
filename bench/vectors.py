"""Exact vector search and batch upserts on a cache database, beside numpy
brute force and faiss-cpu's exact flat indexes over the same data, measured
in the same run.

vector_query: queries per second over N x D float vectors (default
100,000 x 128), top 10, for the cosine (against faiss IndexFlatIP over
normalised vectors), euclidean (against IndexFlatL2) and dot_product (against
IndexFlatIP) metrics; numpy is a plain brute force of the same scores. Ours
is db.vectors.query with a numpy query vector, its matches back as Python
objects; the peers answer arrays of indices.

Batch upserts, rows per second (wall clock, and per CPU-second of the whole
process, which a busy machine does not inflate), from where a user stands:
a Python call in and its answer out as Python objects, each side timed from
the same numpy float32 matrix, in batches of 1,000, every conversion it needs
inside the timer:
  - upsert_many, numpy: db.vectors.upsert_many(name, zip(keys, rows)), the
    rows handed to the engine as the floats they hold;
  - upsert_many, Arrow: the same from a pyarrow FixedSizeListArray;
  - upsert_many, lists: the rows as lists of floats (.tolist() timed),
    handed over as Python floats;
  - execute, JSON: Handle.execute with the command's JSON text (json.dumps
    timed) and json.loads of its answer, as upsert_many ran before;
beside numpy copying the same rows into an array (the floor of any store) and
faiss IndexFlatL2.add; also the time of the last 10 batches over the first 10
of the numpy run (1.0: loading does not slow down as the collection grows).
Left out of every timer: creating the collections, the keys, the matrix and
the Arrow array. The collections loaded each way must hold the same vectors
and answer the same queries, and their top 10 must be numpy's (checked after
the timers).

Ratios are velmor / peer (above 1 is faster).
Usage: python bench/vectors.py [--n N] [--dim D] [--queries Q] [--upsert-only] [--profile]"""

import argparse
import json
import os
import time

# Every side runs on one thread, numpy's BLAS included.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np

import velmordb

try:
    import faiss
except ImportError:  # the figures for faiss are left out
    faiss = None
try:
    import pyarrow as pa
except ImportError:  # the Arrow figure is left out
    pa = None

K = 10
BATCH = 1000


def timed(fn, count):
    start = time.perf_counter()
    for i in range(count):
        fn(i)
    return count / (time.perf_counter() - start)


def keys_of(n):
    return ["k%07d" % i for i in range(n)]


def create(db, name, metric, dim):
    db.vectors.create_collection(name, dim, metric)


class Clock:
    """Wall and CPU seconds (the whole process's) of what runs inside."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


def load_numpy(db, name, data):
    """upsert_many from numpy rows; the clock of each batch."""
    keys = keys_of(len(data))
    clocks = []
    for s in range(0, len(data), BATCH):
        with Clock() as clock:
            db.vectors.upsert_many(name, zip(keys[s:s + BATCH], data[s:s + BATCH]))
        clocks.append(clock)
    return clocks


def load_arrow(db, name, array):
    keys = keys_of(len(array))
    with Clock() as clock:
        for s in range(0, len(array), BATCH):
            db.vectors.upsert_many(name, zip(keys[s:s + BATCH], array[s:s + BATCH]))
    return clock


def load_lists(db, name, data):
    keys = keys_of(len(data))
    with Clock() as clock:
        for s in range(0, len(data), BATCH):
            db.vectors.upsert_many(name, zip(keys[s:s + BATCH], data[s:s + BATCH].tolist()))
    return clock


def load_execute(handle, name, data):
    keys = keys_of(len(data))
    with Clock() as clock:
        for s in range(0, len(data), BATCH):
            entries = [{"key": k, "vector": row} for k, row in zip(keys[s:s + BATCH], data[s:s + BATCH].tolist())]
            envelope = json.loads(handle.execute(json.dumps({"type": "vector_batch_upsert", "collection": name,
                                                             "entries": entries})))
            assert envelope["data"]["status"] == "ok"
    return clock


def rates(n, wall, cpu):
    return f"{n / wall:12,.0f} rows/s ({n / cpu:9,.0f} per CPU-second)"


def check_same(db, names, data, queries):
    """Every collection holds the rows of `data` exactly and answers each
    query as the others do, its top K being numpy's."""
    keys = keys_of(len(data))
    sample = keys[:: max(1, len(keys) // 500)]
    first = [r.embedding for r in db.vectors.get_many(names[0], sample)]
    # Stored as float32: each answered float is the float32 of the row.
    expected = data[[int(k[1:]) for k in sample]]
    assert np.array_equal(np.array(first, dtype=np.float32), expected), "stored vectors differ from the numpy rows"
    for name in names[1:]:
        assert [r.embedding for r in db.vectors.get_many(name, sample)] == first, name + " stores other vectors"
    normed = data / np.linalg.norm(data, axis=1, keepdims=True)
    for q in queries[:10]:
        answers = [[(m.key, m.score) for m in db.vectors.query(name, q, k=K)] for name in names]
        assert all(a == answers[0] for a in answers), "collections answer a query differently"
        scores = normed @ (q / np.linalg.norm(q))
        top = np.argsort(-scores)[:K]
        assert [m[0] for m in answers[0]] == [keys[i] for i in top], "top %d differs from numpy's" % K
        assert np.allclose([m[1] for m in answers[0]], scores[top], atol=1e-5), "scores differ from numpy's"


def numpy_search(data, queries, metric):
    normed = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)

    def search(i):
        q = queries[i % len(queries)]
        if metric == "cosine":
            scores = normed @ (q / np.linalg.norm(q))
        elif metric == "dot_product":
            scores = data @ q
        else:
            scores = -np.linalg.norm(data - q, axis=1)
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top])]

    return search


def faiss_search(data, queries, metric):
    if metric == "cosine":
        index = faiss.IndexFlatIP(data.shape[1])
        base = data / np.linalg.norm(data, axis=1, keepdims=True)
        qs = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    elif metric == "dot_product":
        index = faiss.IndexFlatIP(data.shape[1])
        base, qs = data, queries
    else:
        index = faiss.IndexFlatL2(data.shape[1])
        base, qs = data, queries
    index.add(np.ascontiguousarray(base, dtype=np.float32))
    qs = np.ascontiguousarray(qs, dtype=np.float32)
    return lambda i: index.search(qs[i % len(qs):i % len(qs) + 1], K)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--upsert-only", action="store_true", help="measure vector_batch_upsert alone")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    if faiss is not None:
        faiss.omp_set_num_threads(1)

    rng = np.random.default_rng(1)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((64, args.dim)).astype(np.float32)
    database = velmordb.memory()
    db = database._session.handle()  # the raw handle, for the JSON text side

    print(f"{args.n} x {args.dim} float32 vectors, top {K}, one thread, batches of {BATCH}")
    create(database, "cos", "cosine", args.dim)
    clocks = load_numpy(database, "cos", data)
    wall, cpu = sum(c.wall for c in clocks), sum(c.cpu for c in clocks)
    upsert_rate = args.n / wall
    edge = min(10, len(clocks) // 2) or 1
    slowdown = sum(c.wall for c in clocks[-edge:]) / sum(c.wall for c in clocks[:edge])
    print(f"upsert_many numpy    velmor {rates(args.n, wall, cpu)}   last 10 / first 10 batches {slowdown:6.2f}x")
    loaded = ["cos"]
    if pa is not None:
        create(database, "cos_arrow", "cosine", args.dim)
        array = pa.FixedSizeListArray.from_arrays(pa.array(data.reshape(-1)), args.dim)
        clock = load_arrow(database, "cos_arrow", array)
        print(f"upsert_many Arrow    velmor {rates(args.n, clock.wall, clock.cpu)}")
        loaded.append("cos_arrow")
    create(database, "cos_lists", "cosine", args.dim)
    clock = load_lists(database, "cos_lists", data)
    print(f"upsert_many lists    velmor {rates(args.n, clock.wall, clock.cpu)}   numpy / lists "
          f"{upsert_rate * clock.wall / args.n:6.2f}x")
    create(database, "cos_json", "cosine", args.dim)
    clock = load_execute(db, "cos_json", data)
    print(f"execute JSON text    velmor {rates(args.n, clock.wall, clock.cpu)}   numpy / JSON  "
          f"{upsert_rate * clock.wall / args.n:6.2f}x")
    loaded += ["cos_lists", "cos_json"]
    check_same(database, loaded, data, queries)
    print(f"                     {', '.join(loaded)}: same vectors, same answers, top {K} as numpy's")
    if args.upsert_only:
        database.close()
        return
    for name, metric in (("l2", "euclidean"), ("dot", "dot_product")):
        create(database, name, metric, args.dim)
        load_numpy(database, name, data)
    copy_rate = timed(lambda i: np.array(data[(i * BATCH) % args.n:(i * BATCH) % args.n + BATCH], copy=True),
                      200) * BATCH
    print(f"                     numpy copy {copy_rate:12,.0f} rows/s   ratio {upsert_rate / copy_rate:8.4f}")
    if faiss is not None:
        index = faiss.IndexFlatL2(args.dim)
        start = time.perf_counter()
        for s in range(0, args.n, BATCH):
            index.add(data[s:s + BATCH])
        faiss_add = args.n / (time.perf_counter() - start)
        print(f"                     faiss add  {faiss_add:12,.0f} rows/s   ratio {upsert_rate / faiss_add:8.4f}")

    for name, metric in (("cos", "cosine"), ("l2", "euclidean"), ("dot", "dot_product")):
        # First query outside the timing: any cache is filled here.
        database.vectors.query(name, queries[0], k=K)
        ours = timed(lambda i: database.vectors.query(name, queries[i % len(queries)], k=K), args.queries)
        peer = timed(numpy_search(data, queries, metric), args.queries)
        print(f"vector_query {metric:9s} velmor {ours:10,.1f} q/s")
        print(f"                       numpy  {peer:10,.1f} q/s   ratio {ours / peer:8.4f}")
        if faiss is not None:
            flat = timed(faiss_search(data, queries, metric), args.queries * 4)
            kind = "IndexFlatL2" if metric == "euclidean" else "IndexFlatIP"
            print(f"                       faiss {kind} {flat:10,.1f} q/s   ratio {ours / flat:8.4f}")
        if args.profile:
            import cProfile
            import pstats
            profile = cProfile.Profile()
            profile.enable()
            for i in range(10):
                database.vectors.query(name, queries[i % len(queries)], k=K)
            profile.disable()
            pstats.Stats(profile).sort_stats("cumulative").print_stats(5)
    database.close()


if __name__ == "__main__":
    main()
