#!/usr/bin/python3
"""hnswlib (Debian's python3-hnswlib, used as a black box) on Fashion-MNIST with the same
parameters as our index, then the side-by-side table with our figures from ours.tsv.

usage: hnswlib_fmnist.py <dataset dir> <work dir> [ef ...]
       hnswlib_fmnist.py --sql <dataset dir> <work dir> <vector_fmnist_sql> [rounds [rows [queries]]]

With --sql, rounds alternate between our SQL side (one vector_fmnist_sql run: prepared
INSERTs in one transaction, close, open, top-10 queries through Database::query, close) and
hnswlib with the settings of a table's index (cosine, M = 16, ef_construction = 64, ef = 32),
then the ranges over the rounds are printed.
"""
import gzip
import os
import struct
import sys
import time

import subprocess

import hnswlib
import numpy as np


def load_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    magic, rows, h, w = struct.unpack(">IIII", raw[:16])
    if magic != 0x803:
        sys.exit(f"{path}: not an IDX3 image file")
    return np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(rows, h * w).astype(np.float32)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    data, work = sys.argv[1], sys.argv[2]
    efs = [int(x) for x in sys.argv[3:]] or [10, 20, 40, 80, 120, 200]
    k = 10
    train = load_images(os.path.join(data, "train-images-idx3-ubyte.gz"))
    test = load_images(os.path.join(data, "t10k-images-idx3-ubyte.gz"))
    gt = np.fromfile(os.path.join(work, "fmnist_gt_k10.u32"), dtype=np.uint32).reshape(len(test), k)

    index = hnswlib.Index(space="l2", dim=train.shape[1])
    index.init_index(max_elements=len(train), ef_construction=200, M=16, random_seed=42)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.add_items(train, np.arange(len(train)), num_threads=1)
    build = time.perf_counter() - t0
    print(f"hnswlib build_seconds {build:.3f}", flush=True)

    theirs = {}
    for ef in efs:
        index.set_ef(ef)
        t0 = time.perf_counter()
        labels, _ = index.knn_query(test, k=k, num_threads=1)
        secs = time.perf_counter() - t0
        overlap = sum(len(set(labels[q].tolist()) & set(gt[q].tolist())) for q in range(len(test)))
        theirs[ef] = (overlap / (len(test) * k), len(test) / secs)
        print(f"hnswlib ef {ef:3d} recall@10 {theirs[ef][0]:.4f} qps {theirs[ef][1]:.0f}", flush=True)

    ours = {}
    our_build = None
    with open(os.path.join(work, "ours.tsv")) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "build":
                our_build = float(parts[1])
            else:
                ours[int(parts[0])] = (float(parts[1]), float(parts[2]))

    print()
    print("Fashion-MNIST, 60,000 x 784 f32, 10,000 queries, k = 10, M = 16, ef_construction = 200, one thread")
    print(f"build seconds: ours {our_build:.1f}, hnswlib {build:.1f}, ratio {our_build / build:.2f} (target <= 1.5)")
    print(f"{'ef':>5} | {'ours recall':>11} {'ours QPS':>9} | {'hnswlib recall':>14} {'hnswlib QPS':>11} | QPS ratio")
    for ef in efs:
        if ef not in ours:
            continue
        (orc, oq), (trc, tq) = ours[ef], theirs[ef]
        print(f"{ef:>5} | {orc:>11.4f} {oq:>9.0f} | {trc:>14.4f} {tq:>11.0f} | {oq / tq:.2f}")
    if 40 in ours:
        r, q = ours[40]
        print(f"targets at ef = 40: recall {r:.4f} (>= 0.99), QPS ratio {q / theirs[40][1]:.2f} (>= 0.8)")


def sql_rounds(argv):
    data, work, binary = argv[0], argv[1], argv[2]
    rounds = int(argv[3]) if len(argv) > 3 else 3
    rows = int(argv[4]) if len(argv) > 4 else 20000
    queries = int(argv[5]) if len(argv) > 5 else 1000
    k, ef = 10, 32
    train = load_images(os.path.join(data, "train-images-idx3-ubyte.gz"))[:rows]
    test = load_images(os.path.join(data, "t10k-images-idx3-ubyte.gz"))[:queries]
    ours, theirs = [], []
    for r in range(rounds):
        out = subprocess.run([binary, data, work, str(rows), str(queries)], check=True, capture_output=True,
                             text=True).stdout
        fig = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "sql":
                fig[parts[1]] = float(parts[2])
        ours.append(fig)
        # The ground truth our side computed and cached (exact cosine, ties by id).
        gt = np.fromfile(os.path.join(work, f"fmnist_cos_gt_{rows}_{queries}_k10.u32"),
                         dtype=np.uint32).reshape(queries, k)
        index = hnswlib.Index(space="cosine", dim=train.shape[1])
        index.init_index(max_elements=rows, ef_construction=64, M=16, random_seed=42 + r)
        index.set_num_threads(1)
        t0 = time.perf_counter()
        index.add_items(train, np.arange(rows), num_threads=1)
        build = time.perf_counter() - t0
        index.set_ef(ef)
        t0 = time.perf_counter()
        labels, _ = index.knn_query(test, k=k, num_threads=1)
        secs = time.perf_counter() - t0
        overlap = sum(len(set(labels[q].tolist()) & set(gt[q].tolist())) for q in range(queries))
        theirs.append({"build_seconds": build, "query_us": 1e6 * secs / queries,
                       "recall": overlap / (queries * k)})
        print(f"round {r + 1}: ours " + " ".join(f"{n} {v:g}" for n, v in fig.items()), flush=True)
        print(f"round {r + 1}: hnswlib build_seconds {build:.3f} query_us {theirs[-1]['query_us']:.1f} "
              f"recall {theirs[-1]['recall']:.4f}", flush=True)

    def span(values, fmt="{:.3f}"):
        lo, hi = min(values), max(values)
        return fmt.format(lo) if lo == hi else (fmt + " - " + fmt).format(lo, hi)

    print()
    print(f"Fashion-MNIST through SQL: {rows} x 784 rows, {queries} queries, k = {k}, cosine, M = 16, "
          f"ef_construction = 64, ef = {ef}, one thread, {rounds} interleaved rounds (ranges)")
    build_ratio = [o["build_seconds"] / t["build_seconds"] for o, t in zip(ours, theirs)]
    query_ratio = [o["query_us"] / t["query_us"] for o, t in zip(ours, theirs)]
    print(f"build seconds: ours (INSERTs + COMMIT) {span([o['build_seconds'] for o in ours])}, "
          f"hnswlib {span([t['build_seconds'] for t in theirs])}, ratio {span(build_ratio, '{:.2f}')} (target <= 2)")
    print(f"top-10 query us: ours {span([o['query_us'] for o in ours], '{:.1f}')}, "
          f"hnswlib {span([t['query_us'] for t in theirs], '{:.1f}')}, ratio {span(query_ratio, '{:.2f}')} "
          f"(target <= 1.5)")
    print(f"recall@10: ours {span([o['recall'] for o in ours], '{:.4f}')}, "
          f"hnswlib {span([t['recall'] for t in theirs], '{:.4f}')}")
    print(f"open seconds {span([o['open_seconds'] for o in ours])} (target <= 1), "
          f"close after the build {span([o['first_close_seconds'] for o in ours])}, "
          f"close after a read-only session {span([o['close_seconds'] for o in ours])}, "
          f"that close wrote: {'no' if all(o['close_wrote'] == 0 for o in ours) else 'YES'}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--sql":
        sql_rounds(sys.argv[2:])
    else:
        main()
