#!/usr/bin/python3
"""hnswlib (Debian's python3-hnswlib, used as a black box) on Fashion-MNIST with the same
parameters as our index, then the side-by-side table with our figures from ours.tsv.

usage: hnswlib_fmnist.py <dataset dir> <work dir> [ef ...]
"""
import gzip
import os
import struct
import sys
import time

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


if __name__ == "__main__":
    main()
