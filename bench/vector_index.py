"""HNSW index: our graph against hnswlib and faiss-cpu IndexHNSWFlat.

All three build over the same clustered data (Gaussian clusters: the shape of
real embeddings, where nearest neighbours mean something) with M 16 and
efConstruction 200 on one thread, and answer the same queries drawn around
the same centres; numpy gives the exact top 10. For each library the ef is
swept, and the report gives:

  - build rate (vectors/s): ours is build_hnsw_graph over rows already in
    memory, as the index cache builds a graph from a loaded file;
  - queries/s at the smallest swept ef reaching recall@10 0.95 and 0.99;
  - our figures as ratios to each peer (above 1.0: we are faster).

Ours runs in the C++ driver build/bench/vector_index_bench
(VELMOR_BUILD_BENCH=ON ./scripts/build.sh builds it), so no Python call
overhead is counted for it; the peers are timed around one batched call.

    python3 bench/vector_index.py            # 20,000 x 128 in 200 clusters, euclidean and cosine
    python3 bench/vector_index.py --rows 50000
    python3 bench/vector_index.py --smoke    # 4,000 x 64, a few seconds
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bench", "vector_index_bench")
M = 16
EF_CONSTRUCTION = 200
K = 10
EFS = [10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 64, 96, 128, 192, 256]
METRIC_CODES = {"cosine": 0, "euclidean": 1}


def clustered(rows, queries, dimension, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, (clusters, dimension)).astype(np.float32)
    picks = rng.integers(0, clusters, rows + queries)
    points = centres[picks] + rng.normal(0.0, 0.25, (rows + queries, dimension)).astype(np.float32)
    points = points.astype(np.float32)
    return points[:rows], points[rows:]


def ground_truth(data, queries, metric):
    if metric == "cosine":
        data = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
        queries = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
        scores = queries @ data.T
        return np.argsort(-scores, axis=1)[:, :K]
    distances = (queries * queries).sum(1)[:, None] - 2 * queries @ data.T + (data * data).sum(1)[None, :]
    return np.argsort(distances, axis=1)[:, :K]


def recall(ids, truth):
    hits = sum(len(set(map(int, row)) & set(map(int, best))) for row, best in zip(ids, truth))
    return hits / (len(truth) * K)


def ours(data, queries, metric, seed):
    with tempfile.NamedTemporaryFile("wb", suffix=".bin", delete=False) as f:
        f.write(struct.pack("<IIIB", len(data), len(queries), data.shape[1], METRIC_CODES[metric]))
        f.write(np.ascontiguousarray(data, dtype="<f4").tobytes())
        f.write(np.ascontiguousarray(queries, dtype="<f4").tobytes())
        path = f.name
    try:
        out = subprocess.run([DRIVER, path, str(M), str(EF_CONSTRUCTION), str(seed), str(K),
                              ",".join(map(str, EFS))], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(path)
    result = json.loads(out)
    sweep = [(s["ef"], len(queries) / s["seconds"], s["ids"]) for s in result["searches"]]
    return result["build_seconds"], sweep


def hnswlib_peer(data, queries, metric, seed):
    import hnswlib
    index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=seed)
    index.set_num_threads(1)
    started = time.perf_counter()
    index.add_items(data, num_threads=1)
    build = time.perf_counter() - started
    sweep = []
    for ef in EFS:
        index.set_ef(max(ef, K))
        started = time.perf_counter()
        ids, _ = index.knn_query(queries, k=K, num_threads=1)
        sweep.append((ef, len(queries) / (time.perf_counter() - started), ids))
    return build, sweep


def faiss_peer(data, queries, metric):
    import faiss
    faiss.omp_set_num_threads(1)
    if metric == "cosine":
        data = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
        queries = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
        index = faiss.IndexHNSWFlat(data.shape[1], M, faiss.METRIC_INNER_PRODUCT)
    else:
        index = faiss.IndexHNSWFlat(data.shape[1], M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    started = time.perf_counter()
    index.add(np.ascontiguousarray(data, dtype=np.float32))
    build = time.perf_counter() - started
    sweep = []
    for ef in EFS:
        index.hnsw.efSearch = max(ef, K)
        started = time.perf_counter()
        _, ids = index.search(np.ascontiguousarray(queries, dtype=np.float32), K)
        sweep.append((ef, len(queries) / (time.perf_counter() - started), ids))
    return build, sweep


def at_recall(sweep, truth, target):
    """(ef, queries/s, recall) of the smallest swept ef reaching the target, else None."""
    for ef, qps, ids in sweep:
        r = recall(ids, truth)
        if r >= target:
            return ef, qps, r
    return None


def describe(point):
    return "not reached" if point is None else "%9.0f q/s (ef %d, recall %.3f)" % (point[1], point[0], point[2])


def ratio(a, b):
    return "n/a" if a is None or b is None else "%.2fx" % (a[1] / b[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--dimension", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=200)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--metrics", default="euclidean,cosine")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.rows, args.dimension, args.clusters, args.queries = 4_000, 64, 40, 300
    if not os.path.exists(DRIVER):
        sys.exit("build the driver first: VELMOR_BUILD_BENCH=ON ./scripts/build.sh")
    seed = 7
    data, queries = clustered(args.rows, args.queries, args.dimension, args.clusters, seed)
    print("HNSW, %d x %d in %d clusters, %d queries, M %d, efConstruction %d, one thread"
          % (args.rows, args.dimension, args.clusters, args.queries, M, EF_CONSTRUCTION))
    for metric in args.metrics.split(","):
        truth = ground_truth(data, queries, metric)
        results = {"velmor": ours(data, queries, metric, seed), "hnswlib": hnswlib_peer(data, queries, metric, seed),
                   "faiss": faiss_peer(data, queries, metric)}
        print("\n[%s]" % metric)
        points = {}
        for name, (build, sweep) in results.items():
            points[name] = {target: at_recall(sweep, truth, target) for target in (0.95, 0.99)}
            print("  %-8s build %9.0f vectors/s | recall@10 0.95: %s | 0.99: %s"
                  % (name, args.rows / build, describe(points[name][0.95]), describe(points[name][0.99])))
            best = max(recall(ids, truth) for _, _, ids in sweep)
            at = {ef: recall(ids, truth) for ef, _, ids in sweep if ef in (10, 64)}
            print("  %-8s recall@10 at ef 10: %.4f, at ef 64: %.4f, best swept: %.4f"
                  % ("", at.get(10, float("nan")), at.get(64, float("nan")), best))
        ours_build = results["velmor"][0]
        for peer in ("hnswlib", "faiss"):
            print("  velmor / %-7s build rate %.2fx | q/s at 0.95 %s | at 0.99 %s"
                  % (peer, results[peer][0] / ours_build, ratio(points["velmor"][0.95], points[peer][0.95]),
                     ratio(points["velmor"][0.99], points[peer][0.99])))


if __name__ == "__main__":
    main()
