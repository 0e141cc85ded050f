#!/usr/bin/python3
"""python-igraph's side of bench/graph/run: the same edge files, the same algorithms,
best of three each, in ms. Graph construction is not timed, as our store's is not."""
import array
import sys
import time

import igraph as ig


def read_edges(path):
    data = array.array("I")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    if sys.byteorder != "little":
        data.byteswap()
    n = data[0]
    pairs = data[1:]
    return ig.Graph(n=n, edges=list(zip(pairs[0::2], pairs[1::2])), directed=True)


def best_ms(f, runs=3):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def main():
    work = sys.argv[1]
    big = read_edges(f"{work}/big.edges")
    small = read_edges(f"{work}/small.edges")
    # igraph has two PageRank solvers; the faster one on this graph is the one compared.
    prpack = best_ms(lambda: big.pagerank(damping=0.85, directed=True, implementation="prpack"))
    arpack = best_ms(lambda: big.pagerank(damping=0.85, directed=True, implementation="arpack"))
    print(f"igraph pagerank_prpack_ms {prpack:.1f} pagerank_arpack_ms {arpack:.1f}")
    print(f"igraph pagerank_ms {min(prpack, arpack):.1f}")
    print(f"igraph wcc_ms {best_ms(lambda: big.connected_components(mode='weak')):.1f}")
    print(f"igraph betweenness_ms {best_ms(lambda: small.betweenness(directed=True)):.1f}")


if __name__ == "__main__":
    main()
