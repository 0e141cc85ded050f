#!/usr/bin/python3
"""Writes the graph algorithm fixtures under oracle/: Zachary's karate club and 20 seeded
random graphs (200 nodes, directed and undirected, weighted), each with the answers of
networkx, checked against python-igraph where both compute the same thing.

    tests/pelmora/graph/make_oracle_fixtures.py          # rewrite the fixtures
    tests/pelmora/graph/make_oracle_fixtures.py --check  # fail when they differ

Debian's python3-networkx and python3-igraph (scripts/packages.txt). The files are
committed, so ctest reads them without Python; the graph tests fail when any is missing.

File lines, after the header:
    node <id>                         insertion order of the nodes
    edge <from> <to> <weight>         stored edges (an undirected graph lists both ways)
    component <id> ...                weakly connected components, ids ascending
    betweenness <id> <value>          normalised directed betweenness (unweighted)
    pagerank <damping> <tolerance>    then rank <id> <value>; the tolerance is on the
                                      summed change, as the engine reads it
    path <from> <to> <cost> <unique> <id> ...   Dijkstra along edge direction
    nopath <from> <to>
    depth <from> <d> <id> ...         breadth-first levels along edge direction
    louvain <modularity>              of networkx's louvain_communities (seed 7)
"""
import random
import sys
from itertools import islice
from pathlib import Path

import igraph as ig
import networkx as nx

OUT = Path(__file__).resolve().parent / "oracle"
DAMPING = 0.85
TOLERANCE = 1e-6  # summed absolute change between iterations


def dyadic_weight(rng):
    # Multiples of 1/1024 between 1 and 10: exact in 32-bit floats, and so are path sums,
    # so costs compare exactly and ties are real ties.
    return rng.randint(1024, 10240) / 1024


def random_graph(seed):
    rng = random.Random(seed)
    directed = seed % 2 == 0
    n = 200
    # Mean degrees from sparse (many components) to dense; some graphs get planted groups.
    mean_degree = [1.2, 2.0, 3.0, 5.0, 8.0][seed % 5]
    groups = 4 if seed % 3 == 0 else 1
    p_in = mean_degree / (n / groups) * (0.8 if groups > 1 else 1.0)
    p_out = mean_degree * 0.2 / n if groups > 1 else p_in
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_nodes_from(range(1, n + 1))
    for u in range(1, n + 1):
        for v in range(1, n + 1):
            if u == v or (not directed and v < u):
                continue
            same = (u - 1) * groups // n == (v - 1) * groups // n
            if rng.random() < (p_in if same else p_out):
                G.add_edge(u, v, weight=dyadic_weight(rng))
    return f"random_{seed:02d}", G, rng


def karate():
    K = nx.karate_club_graph()
    G = nx.Graph()
    G.add_nodes_from(v + 1 for v in K.nodes)
    for u, v, d in K.edges(data=True):
        G.add_edge(u + 1, v + 1, weight=float(d.get("weight", 1)))
    return "karate", G, random.Random(34)


def stored_edges(G):
    # An undirected edge is stored as two directed edges.
    out = []
    for u, v, d in sorted(G.edges(data=True)):
        out.append((u, v, d["weight"]))
        if not G.is_directed():
            out.append((v, u, d["weight"]))
    return out


def fmt(x):
    return repr(float(x))


def check_against_igraph(D, comps, betweenness, ranks, paths):
    """igraph computes the same things on the same directed graph; any gap is an oracle fault."""
    ids = sorted(D.nodes)
    index = {v: i for i, v in enumerate(ids)}
    edges = [(index[u], index[v]) for u, v in D.edges]
    g = ig.Graph(n=len(ids), edges=edges, directed=True)
    g.es["weight"] = [D[u][v]["weight"] for u, v in D.edges]
    ig_comps = sorted(sorted(ids[i] for i in c) for c in g.connected_components(mode="weak"))
    assert ig_comps == comps, "components differ between networkx and igraph"
    n = len(ids)
    scale = 1.0 / ((n - 1) * (n - 2)) if n > 2 else 0.0
    for v, b in zip(ids, g.betweenness(directed=True)):
        assert abs(b * scale - betweenness[v]) <= 1e-9 + 1e-9 * abs(b * scale), "betweenness differs"
    for v, r in zip(ids, g.pagerank(damping=DAMPING, directed=True)):
        assert abs(r - ranks[v]) <= 1e-6, "pagerank differs"
    for (s, t), (cost, _) in paths.items():
        d = g.distances(source=index[s], target=index[t], weights="weight", mode="out")[0][0]
        if cost is None:
            assert d == float("inf"), "reachability differs"
        else:
            assert abs(d - cost) <= 1e-9, "path cost differs"


def undirected_view(G):
    # What Louvain sees: every stored edge an undirected link of its weight, links between
    # the same two nodes added up.
    U = nx.Graph()
    U.add_nodes_from(G.nodes)
    for u, v, w in stored_edges(G):
        U.add_edge(u, v, weight=U[u][v]["weight"] + w if U.has_edge(u, v) else w)
    return U


def fixture(name, G, rng):
    D = G if G.is_directed() else G.to_directed()
    lines = [f"# {name}: written by make_oracle_fixtures.py (networkx {nx.__version__}, igraph {ig.__version__}); do not edit",
             f"graph {'directed' if G.is_directed() else 'undirected'}"]
    lines += [f"node {v}" for v in sorted(G.nodes)]
    lines += [f"edge {u} {v} {fmt(w)}" for u, v, w in stored_edges(G)]

    comps = sorted(sorted(c) for c in nx.weakly_connected_components(D))
    lines += ["component " + " ".join(map(str, c)) for c in comps]

    betweenness = nx.betweenness_centrality(D, normalized=True, weight=None)
    lines += [f"betweenness {v} {fmt(b)}" for v, b in sorted(betweenness.items())]

    n = D.number_of_nodes()
    ranks = nx.pagerank(D, alpha=DAMPING, tol=TOLERANCE / n, max_iter=10000, weight=None)
    lines.append(f"pagerank {fmt(DAMPING)} {fmt(TOLERANCE)}")
    lines += [f"rank {v} {fmt(r)}" for v, r in sorted(ranks.items())]

    nodes = sorted(D.nodes)
    paths = {}
    for _ in range(12):
        s, t = rng.choice(nodes), rng.choice(nodes)
        if s == t:
            continue
        try:
            path = nx.dijkstra_path(D, s, t, weight="weight")
            cost = nx.path_weight(D, path, weight="weight")
            unique = len(list(islice(nx.all_shortest_paths(D, s, t, weight="weight"), 2))) == 1
            paths[(s, t)] = (cost, path)
            lines.append(f"path {s} {t} {fmt(cost)} {int(unique)} " + " ".join(map(str, path)))
        except nx.NetworkXNoPath:
            paths[(s, t)] = (None, None)
            lines.append(f"nopath {s} {t}")

    for s in rng.sample(nodes, 3):
        levels = {}
        for v, d in nx.single_source_shortest_path_length(D, s).items():
            levels.setdefault(d, []).append(v)
        lines += [f"depth {s} {d} " + " ".join(map(str, sorted(vs))) for d, vs in sorted(levels.items())]

    check_against_igraph(D, comps, betweenness, ranks, paths)

    U = undirected_view(G)
    best = nx.community.louvain_communities(U, weight="weight", seed=7)
    lines.append(f"louvain {fmt(nx.community.modularity(U, best, weight='weight'))}")
    return "\n".join(lines) + "\n"


def main():
    check = "--check" in sys.argv
    graphs = [karate()] + [random_graph(seed) for seed in range(1, 21)]
    OUT.mkdir(exist_ok=True)
    stale = []
    for name, G, rng in graphs:
        text = fixture(name, G, rng)
        path = OUT / f"{name}.txt"
        if check:
            if not path.exists() or path.read_text() != text:
                stale.append(path.name)
        else:
            path.write_text(text)
    if stale:
        print("stale oracle fixtures: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
