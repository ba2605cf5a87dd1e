"""Exact vector search and batch upserts through Handle.execute on a cache
database, beside numpy brute force and faiss-cpu's exact flat indexes over the
same data, measured in the same run.

vector_query: queries per second over N x D float vectors (default
10,000 x 128), top 10, for the cosine (against faiss IndexFlatIP over
normalised vectors), euclidean (against IndexFlatL2) and dot_product (against
IndexFlatIP) metrics; numpy is a plain brute force of the same scores.
vector_batch_upsert: rows per second in batches of 1,000, beside numpy copying
the same rows into an array (the floor of any store) and faiss IndexFlatL2.add,
and the time of the last 10 batches over the first 10 (1.0: loading does not
slow down as the collection grows).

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

import _velmordb

try:
    import faiss
except ImportError:  # the figures for faiss are left out
    faiss = None

K = 10
BATCH = 1000


def timed(fn, count):
    start = time.perf_counter()
    for i in range(count):
        fn(i)
    return count / (time.perf_counter() - start)


def load(db, name, metric, data):
    db.execute(json.dumps({"type": "vector_create_collection", "collection": name, "dimension": data.shape[1],
                           "metric": metric}))
    # The command texts are built first: the rate is that of execute() alone.
    texts = []
    for s in range(0, len(data), BATCH):
        entries = [{"key": "k%07d" % (s + i), "vector": row} for i, row in enumerate(data[s:s + BATCH].tolist())]
        texts.append(json.dumps({"type": "vector_batch_upsert", "collection": name, "entries": entries}))
    times = []
    for text in texts:
        start = time.perf_counter()
        db.execute(text)
        times.append(time.perf_counter() - start)
    edge = min(10, len(times) // 2) or 1
    return len(data) / sum(times), sum(times[-edge:]) / sum(times[:edge])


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
    parser.add_argument("--n", type=int, default=10_000)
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
    db = _velmordb.Handle.open_cache()

    print(f"{args.n} x {args.dim} float32 vectors, top {K}, one thread")
    upsert_rate, slowdown = load(db, "cos", "cosine", data)
    if args.upsert_only:
        print(f"vector_batch_upsert  velmor {upsert_rate:12,.0f} rows/s   last 10 / first 10 batches {slowdown:6.2f}x")
        db.close()
        return
    load(db, "l2", "euclidean", data)
    load(db, "dot", "dot_product", data)
    copy_rate = timed(lambda i: np.array(data[(i * BATCH) % args.n:(i * BATCH) % args.n + BATCH], copy=True),
                      200) * BATCH
    print(f"vector_batch_upsert  velmor {upsert_rate:12,.0f} rows/s   last 10 / first 10 batches {slowdown:6.2f}x")
    print(f"                     numpy copy {copy_rate:12,.0f} rows/s   ratio {upsert_rate / copy_rate:8.4f}")
    if faiss is not None:
        index = faiss.IndexFlatL2(args.dim)
        start = time.perf_counter()
        for s in range(0, args.n, BATCH):
            index.add(data[s:s + BATCH])
        faiss_add = args.n / (time.perf_counter() - start)
        print(f"                     faiss add  {faiss_add:12,.0f} rows/s   ratio {upsert_rate / faiss_add:8.4f}")

    for name, metric in (("cos", "cosine"), ("l2", "euclidean"), ("dot", "dot_product")):
        texts = [json.dumps({"type": "vector_query", "collection": name, "query": q.tolist(), "k": K})
                 for q in queries]
        # First query outside the timing: any cache is filled here.
        db.execute(texts[0])
        ours = timed(lambda i: db.execute(texts[i % len(texts)]), args.queries)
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
                db.execute(texts[i % len(texts)])
            profile.disable()
            pstats.Stats(profile).sort_stats("cumulative").print_stats(5)
    db.close()


if __name__ == "__main__":
    main()
