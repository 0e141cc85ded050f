// Sections: construction and level draw; distances; greedy descent and the layer beam
// search; neighbour selection; insert; search. Removal, rebuild and snapshots are in
// hnsw_store.cpp.
#include "pelmora/vector/hnsw_index.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "pelmora/vector/distance.h"
#include "pelmora/vector/distance_kernels.h"

namespace pelmora {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kZeroSeed = 0xDEADBEEFCAFEBABEull;

// Maps a float to an integer whose order is the IEEE 754 total order, so heaps and sorts
// keep a strict weak order whatever the distance.
inline int32_t total_key(float f) {
    const int32_t i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

uint64_t clock_seed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const uint64_t seed = ns < 0 ? kGolden : static_cast<uint64_t>(ns);
    return seed == 0 ? kZeroSeed : seed;
}

uint64_t effective_degree(uint64_t given) { return given < 3 ? 2 : given; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Per-thread visited marks, reused across calls: a slot is visited when its tag equals
// the current generation. Searches under a shared lock each use their own thread's marks.
struct VisitMarks {
    std::vector<uint32_t> tag;
    uint32_t gen = 0;
    void begin(size_t n) {
        if (tag.size() < n) tag.resize(n, 0);
        if (++gen == 0) {
            std::fill(tag.begin(), tag.end(), 0);
            gen = 1;
        }
    }
    bool test_and_set(uint32_t s) {
        if (tag[s] == gen) return true;
        tag[s] = gen;
        return false;
    }
};
thread_local VisitMarks t_marks;

bool all_finite(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Tagged like VisitMarks, but kept for a whole insert: every layer's search adds to it.
struct HnswIndex::Measured {
    std::vector<uint32_t> tag;
    std::vector<float> dist;
    uint32_t gen = 0;
    void begin(size_t n) {
        if (tag.size() < n) {
            tag.resize(n, 0);
            dist.resize(n);
        }
        if (++gen == 0) {
            std::fill(tag.begin(), tag.end(), 0);
            gen = 1;
        }
    }
    void note(uint32_t s, float d) {
        tag[s] = gen;
        dist[s] = d;
    }
    [[nodiscard]] const float* find(uint32_t s) const { return s < tag.size() && tag[s] == gen ? &dist[s] : nullptr; }
};

HnswIndex::HnswIndex(uint64_t dimension, DistanceMetric metric) {
    *this = with_config(dimension, metric, HnswConfig{}, clock_seed());
}

HnswIndex HnswIndex::with_config(uint64_t dimension, DistanceMetric metric, HnswConfig config, uint64_t seed) {
    HnswIndex ix;
    ix.config_ = config;
    ix.dimension_ = dimension;
    ix.metric_ = metric;
    ix.m_ = effective_degree(config.m);
    ix.m0_ = effective_degree(config.m0);
    ix.ef_construction_ = std::max(config.ef_construction, ix.m_);
    ix.ef_search_ = std::max<uint64_t>(config.ef_search, 1);
    ix.level_factor_ = 1.0 / std::log(static_cast<double>(ix.m_));
    ix.rng_state_ = seed == 0 ? kZeroSeed : seed;
    return ix;
}

// SplitMix64 step, then an exponential level with the cap.
uint64_t HnswIndex::draw_level() {
    rng_state_ += kGolden;
    uint64_t z = rng_state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    double u = static_cast<double>(z) * 0x1p-64;
    u = std::clamp(u, 1e-7, 0.9999999);
    const double level = std::floor(-std::log(u) * level_factor_);
    if (!(level > 0)) return 0;
    if (level >= static_cast<double>(kHnswLevelCap)) return kHnswLevelCap;
    return static_cast<uint64_t>(level);
}

std::optional<uint32_t> HnswIndex::slot_of(uint64_t id) const {
    auto it = slot_by_id_.find(id);
    if (it == slot_by_id_.end()) return std::nullopt;
    return it->second;
}

HnswIndex::NormedVector HnswIndex::normed(std::span<const float> v) { return {v, squared_norm(v)}; }

float HnswIndex::query_distance(std::span<const float> query, uint32_t slot, DistanceMetric metric) const {
    if (quantized_count_ != 0) {
        const auto& q = quantized_[slot];
        if (q) return vector_distance(query, *q, metric);
    }
    return vector_distance(query, vec(slot), metric);
}

float HnswIndex::query_distance(const NormedVector& query, uint32_t slot, DistanceMetric metric) const {
    if (metric != DistanceMetric::Cosine || quantized_count_ != 0 || query.v.size() != dimension_ || dimension_ == 0)
        return query_distance(query.v, slot, metric);
    const float dot = active_distance_kernels().lanes16_dot(query.v.data(), vec(slot).data(), dimension_);
    return cosine_distance_from_sums(dot, query.sq_norm, sq_norms_[slot]);
}

void HnswIndex::query_distances(const NormedVector& query, std::span<const uint32_t> slots, DistanceMetric metric,
                                float* out) const {
    size_t i = 0;
    if (metric == DistanceMetric::Cosine && quantized_count_ == 0 && query.v.size() == dimension_ && dimension_ != 0) {
        const DistanceKernels& k = active_distance_kernels();
        // Four sums take about the time of one (each waits on its own adds), so a short last
        // group repeats its last vector rather than summing alone.
        auto group_at = [&](size_t at, const float* rows[4]) {
            const size_t group = std::min<size_t>(4, slots.size() - at);
            for (size_t j = 0; j < 4; ++j) rows[j] = vec(slots[at + std::min(j, group - 1)]).data();
            return group;
        };
        for (; i < slots.size(); i += 4) {
            const float *b[4], *ahead[4];
            const size_t group = group_at(i, b);
            // The last group has no next one: it names itself.
            group_at(i + 4 < slots.size() ? i + 4 : i, ahead);
            float dots[4];
            k.lanes16_dot_x4(query.v.data(), b, dimension_, dots, ahead);
            for (size_t j = 0; j < group; ++j)
                out[i + j] = cosine_distance_from_sums(dots[j], query.sq_norm, sq_norms_[slots[i + j]]);
        }
    }
    for (; i < slots.size(); ++i) out[i] = query_distance(query, slots[i], metric);
}

// Between two full vectors: always the plain rules, under the index's metric.
float HnswIndex::pair_distance(const NormedVector& a, const NormedVector& b) const {
    if (metric_ != DistanceMetric::Cosine || a.v.size() != b.v.size() || a.v.empty())
        return vector_distance(a.v, b.v, metric_);
    const float dot = active_distance_kernels().lanes16_dot(a.v.data(), b.v.data(), a.v.size());
    return cosine_distance_from_sums(dot, a.sq_norm, b.sq_norm);
}

uint32_t HnswIndex::greedy_descent(std::span<const float> query, uint32_t start, uint64_t from_layer,
                                   uint64_t to_layer, DistanceMetric metric) const {
    return greedy_descent(normed(query), start, from_layer, to_layer, metric);
}

// First-improvement descent on layers from_layer down to to_layer + 1. Distances come four
// at a time; those past the first improvement are simply not looked at.
uint32_t HnswIndex::greedy_descent(const NormedVector& query, uint32_t start, uint64_t from_layer,
                                   uint64_t to_layer, DistanceMetric metric) const {
    uint32_t c = start;
    float dc = query_distance(query, c, metric);
    for (uint64_t layer = from_layer; layer > to_layer; --layer) {
        for (;;) {
            if (layer > top_layer_[c]) break;
            bool moved = false;
            const std::vector<uint32_t>& list = links_[c][layer];
            for (size_t i = 0; i < list.size() && !moved; i += 4) {
                const size_t group = std::min<size_t>(4, list.size() - i);
                float d[4];
                query_distances(query, std::span(list).subspan(i, group), metric, d);
                for (size_t j = 0; j < group; ++j) {
                    if (total_key(d[j]) < total_key(dc)) {
                        c = list[i + j];
                        dc = d[j];
                        moved = true;
                        break;
                    }
                }
            }
            if (!moved) break;
        }
    }
    return c;
}

void HnswIndex::search_layer_slots(const NormedVector& query, std::span<const uint32_t> entries, uint64_t ef,
                                   uint64_t layer, DistanceMetric metric, std::vector<Cand>& out,
                                   Measured* measured) const {
    auto nearer_last = [](const Cand& a, const Cand& b) { return a.key > b.key; };  // min-heap
    auto farther_last = [](const Cand& a, const Cand& b) { return a.key < b.key; };  // max-heap
    // Scratch reused across calls, one set per thread (searches under a shared lock run side
    // by side); the call does not re-enter itself.
    thread_local std::vector<Cand> candidates;
    thread_local std::vector<uint32_t> fresh;
    thread_local std::vector<float> fresh_dist;
    candidates.clear();
    std::vector<Cand>& results = out;
    results.clear();
    VisitMarks& marks = t_marks;
    marks.begin(ids_.size());
    fresh_dist.resize(entries.size());
    query_distances(query, entries, metric, fresh_dist.data());
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t e = entries[i];
        marks.test_and_set(e);
        const float d = fresh_dist[i];
        if (measured) measured->note(e, d);
        const Cand c{total_key(d), e, d};
        candidates.push_back(c);
        std::push_heap(candidates.begin(), candidates.end(), nearer_last);
        results.push_back(c);
        std::push_heap(results.begin(), results.end(), farther_last);
    }
    const int32_t far_key = total_key(kFarDistance);
    while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), nearer_last);
        const Cand c = candidates.back();
        candidates.pop_back();
        // The bound is taken once per popped candidate and not refreshed below.
        const int32_t bound = results.empty() ? far_key : results.front().key;
        if (c.key > bound && results.size() >= ef) break;
        if (layer > top_layer_[c.slot]) continue;
        // The likely next candidate's list, while this one's neighbours are measured.
        if (!candidates.empty() && layer <= top_layer_[candidates.front().slot])
            __builtin_prefetch(links_[candidates.front().slot][layer].data());
        const auto& list = links_[c.slot][layer];
        // The unvisited neighbours (marked in list order, as one at a time would), then
        // their distances in one batch, then the heaps in list order again.
        fresh.clear();
        for (uint32_t n : list) {
            if (marks.test_and_set(n)) continue;
            __builtin_prefetch(vectors_.data() + static_cast<size_t>(n) * dimension_);
            fresh.push_back(n);
        }
        fresh_dist.resize(fresh.size());
        query_distances(query, fresh, metric, fresh_dist.data());
        for (size_t f = 0; f < fresh.size(); ++f) {
            const uint32_t n = fresh[f];
            const float d = fresh_dist[f];
            if (measured) measured->note(n, d);
            const int32_t key = total_key(d);
            if (key < bound || results.size() < ef) {
                // Its lists are read when it is popped.
                __builtin_prefetch(&links_[n]);
                const Cand nc{key, n, d};
                candidates.push_back(nc);
                std::push_heap(candidates.begin(), candidates.end(), nearer_last);
                results.push_back(nc);
                std::push_heap(results.begin(), results.end(), farther_last);
                if (results.size() > ef) {
                    std::pop_heap(results.begin(), results.end(), farther_last);
                    results.pop_back();
                }
            }
        }
    }
    std::stable_sort(results.begin(), results.end(), [](const Cand& a, const Cand& b) { return a.key < b.key; });
}

std::optional<uint64_t> HnswIndex::descend(std::span<const float> query, DistanceMetric metric) const {
    const std::optional<uint32_t> entry = entry_point_ ? slot_of(*entry_point_) : std::nullopt;
    if (!entry) return std::nullopt;
    return ids_[greedy_descent(query, *entry, max_level_, 0, metric)];
}

std::vector<HnswIndex::Hit> HnswIndex::search_layer(std::span<const float> query, std::span<const uint64_t> entries,
                                                    uint64_t ef, uint64_t layer, DistanceMetric metric) const {
    std::vector<Hit> hits;
    std::vector<uint32_t> slots;
    HnswIdSet seen;
    for (uint64_t id : entries) {
        if (!seen.insert(id).second) continue;
        if (auto s = slot_of(id)) slots.push_back(*s);
    }
    std::vector<Cand> out;
    search_layer_slots(normed(query), slots, ef, layer, metric, out);
    hits.reserve(out.size());
    for (const Cand& c : out) hits.emplace_back(ids_[c.slot], c.dist);
    return hits;
}

template <typename VectorOf>
void HnswIndex::select_slots(std::span<const Cand> candidates, uint64_t limit, VectorOf&& vector_of,
                             std::vector<Cand>& out, std::vector<uint32_t>* covers) const {
    out.clear();
    if (candidates.size() <= limit) {
        out.assign(candidates.begin(), candidates.end());
        if (covers) covers->assign(out.size(), kUnwalked);
        return;
    }
    select_walk(candidates, limit, vector_of, out, covers);
}

template <typename VectorOf>
void HnswIndex::select_walk(std::span<const Cand> candidates, uint64_t limit, VectorOf&& vector_of,
                            std::vector<Cand>& out, std::vector<uint32_t>* covers) const {
    out.clear();
    thread_local std::vector<NormedVector> chosen;
    thread_local std::vector<Cand> discarded;
    thread_local std::vector<uint32_t> discarded_by;
    chosen.clear();
    discarded.clear();
    discarded_by.clear();
    const DistanceKernels& k = active_distance_kernels();
    const bool batch = metric_ == DistanceMetric::Cosine && dimension_ != 0;
    for (const Cand& c : candidates) {
        if (out.size() >= limit) break;
        const NormedVector v = vector_of(c.slot);
        size_t by = chosen.size();  // the first chosen entry found closer to c, if any
        size_t j = 0;
        if (batch && v.v.size() == dimension_) {
            // Four cosine distances at a time (a short last group repeats its last vector);
            // those past the first closer one are not looked at.
            for (; by == chosen.size() && j < chosen.size(); j += 4) {
                const size_t group = std::min<size_t>(4, chosen.size() - j);
                // A caller's pending vector may have another length: the plain walk below takes it.
                if (std::any_of(chosen.begin() + static_cast<std::ptrdiff_t>(j),
                                chosen.begin() + static_cast<std::ptrdiff_t>(j + group),
                                [&](const NormedVector& x) { return x.v.size() != dimension_; }))
                    break;
                const float* b[4];
                for (size_t t = 0; t < 4; ++t) b[t] = chosen[j + std::min(t, group - 1)].v.data();
                float dots[4];
                k.lanes16_dot_x4(v.v.data(), b, dimension_, dots, b);
                for (size_t t = 0; t < group; ++t) {
                    if (c.dist > cosine_distance_from_sums(dots[t], v.sq_norm, chosen[j + t].sq_norm)) {
                        by = j + t;
                        break;
                    }
                }
            }
        }
        for (; by == chosen.size() && j < chosen.size(); ++j) {
            const NormedVector& sv = chosen[j];
            const bool closer = metric_ == DistanceMetric::Euclidean ? euclidean_distance_below(v.v, sv.v, c.dist)
                                                                     : c.dist > pair_distance(v, sv);
            if (closer) by = j;
        }
        if (by == chosen.size()) {
            out.push_back(c);
            chosen.push_back(v);
        } else {
            discarded.push_back(c);
            discarded_by.push_back(out[by].slot);
        }
    }
    if (covers) covers->assign(out.size(), kKept);
    for (size_t i = 0; i < discarded.size() && out.size() < limit; ++i) {
        out.push_back(discarded[i]);
        if (covers) covers->push_back(discarded_by[i]);
    }
}

std::vector<uint64_t> HnswIndex::select_neighbors(std::span<const Hit> candidates, uint64_t limit,
                                                  std::optional<Pending> pending) const {
    std::vector<uint64_t> ids;
    if (candidates.size() <= limit) {
        for (const auto& [id, d] : candidates) ids.push_back(id);
        return ids;
    }
    // Usable candidates get a slot number; the pending node gets one past the store.
    const uint32_t pending_slot = static_cast<uint32_t>(ids_.size());
    std::vector<Cand> usable;
    for (const auto& [id, d] : candidates) {
        if (pending && id == pending->id) usable.push_back({total_key(d), pending_slot, d});
        else if (auto s = slot_of(id)) usable.push_back({total_key(d), *s, d});
    }
    std::vector<Cand> slots;
    const NormedVector pending_vector = pending ? normed(pending->vector) : NormedVector{};
    select_walk(usable, limit, [&](uint32_t s) { return s == pending_slot ? pending_vector : normed(s); }, slots);
    for (const Cand& c : slots) ids.push_back(c.slot == pending_slot ? pending->id : ids_[c.slot]);
    return ids;
}

uint32_t HnswIndex::cover_among(const Cand& c, std::span<const uint32_t> others, uint32_t added,
                                const Measured* measured) const {
    // Which covering entry is named does not matter, only whether there is one: the
    // distances already measured from `added` are looked at first.
    thread_local std::vector<uint32_t> unknown;
    unknown.clear();
    for (uint32_t o : others) {
        // The search from `added` measured these pairs with the very sums pair_distance adds.
        const float* d = !measured        ? nullptr
                         : c.slot == added ? measured->find(o)
                         : o == added      ? measured->find(c.slot)
                                           : nullptr;
        if (!d) unknown.push_back(o);
        else if (c.dist > *d) return o;
    }
    if (metric_ == DistanceMetric::Cosine && quantized_count_ == 0) {
        // Between stored nodes with no SQ8 forms a query distance is the pair distance.
        thread_local std::vector<float> dist;
        dist.resize(unknown.size());
        for (size_t i = 0; i < unknown.size(); i += 4) {
            const size_t group = std::min<size_t>(4, unknown.size() - i);
            query_distances(normed(c.slot), std::span(unknown).subspan(i, group), metric_, dist.data() + i);
            for (size_t j = i; j < i + group; ++j)
                if (c.dist > dist[j]) return unknown[j];
        }
        return kKept;
    }
    for (uint32_t o : unknown) {
        const bool nearer = metric_ == DistanceMetric::Euclidean ? euclidean_distance_below(vec(c.slot), vec(o), c.dist)
                                                                 : c.dist > pair_distance(normed(c.slot), normed(o));
        if (nearer) return o;
    }
    return kKept;
}

// s's list on `layer` with `added` appended, pruned back to `limit` by the heuristic.
// `added_dist` is the distance between the two when the caller knows it as pair_distance
// gives it (NaN otherwise). Each list keeps its entries' distances to s once it has been
// pruned: a vector never changes, so a later prune only measures what it does not know.
void HnswIndex::prune_into(uint32_t s, uint64_t layer, uint32_t added, float added_dist, uint64_t limit,
                           const Measured* measured) {
    std::vector<uint32_t>& list = links_[s][layer];
    std::vector<LinkFact>& known = link_facts_[s][layer];
    const bool knew = known.size() == list.size() && !std::isnan(added_dist);
    // A full list that a walk left can be walked again from what that walk found.
    const bool walked = knew && list.size() == limit &&
                        std::none_of(known.begin(), known.end(), [](const LinkFact& f) { return f.cover == kUnwalked; });
    list.push_back(added);
    if (knew) known.push_back({added_dist, kUnwalked});
    else known.clear();
    if (list.size() <= limit) return;
    if (walked) {
        rewalk(s, layer, added, limit, measured);
        return;
    }
    thread_local std::vector<Cand> pairs;
    thread_local std::vector<float> dist;
    pairs.clear();
    if (knew) {
        dist.resize(known.size());
        for (size_t i = 0; i < known.size(); ++i) dist[i] = known[i].dist;
    } else {
        dist.resize(list.size());
        // Between stored nodes the plain rules apply, so the SQ8 forms are not read here.
        if (metric_ == DistanceMetric::Cosine && quantized_count_ == 0) {
            query_distances(normed(s), list, metric_, dist.data());
        } else {
            for (size_t i = 0; i < list.size(); ++i) dist[i] = pair_distance(normed(s), normed(list[i]));
        }
    }
    for (size_t i = 0; i < list.size(); ++i) pairs.push_back({total_key(dist[i]), list[i], dist[i]});
    std::sort(pairs.begin(), pairs.end(), [&](const Cand& a, const Cand& b) {
        if (a.key != b.key) return a.key < b.key;
        return ids_[a.slot] < ids_[b.slot];
    });
    thread_local std::vector<Cand> kept;
    thread_local std::vector<uint32_t> covers;
    select_slots(pairs, limit, [&](uint32_t x) { return normed(x); }, kept, &covers);
    list.clear();
    known.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
        list.push_back(kept[i].slot);
        known.push_back({kept[i].dist, covers[i]});
    }
}

// The walk over s's list again, now that `added` joined it, from what the last walk over
// the list found. Whether an entry is kept depends only on the entries kept before it, so:
// an entry kept then is compared only with entries newly kept before it; an entry set aside
// then stays aside while the entry that covered it is kept; the rest are compared with
// every kept entry, as the whole walk does. Entries set aside never decide anything, so the
// ones the last walk dropped change nothing. The last walk may have taken equal distances
// in another order (a search's order): of two entries at one distance from s, one covers
// the other exactly when the other covers it, so what it found still holds. Keeps and sets
// aside exactly what the whole walk over the sorted pairs would.
void HnswIndex::rewalk(uint32_t s, uint64_t layer, uint32_t added, uint64_t limit, const Measured* measured) {
    std::vector<uint32_t>& list = links_[s][layer];
    std::vector<LinkFact>& known = link_facts_[s][layer];
    struct Step {
        Cand c;
        uint32_t cover;
    };
    auto walk_order = [&](const Step& a, const Step& b) {
        if (a.c.key != b.c.key) return a.c.key < b.c.key;
        return ids_[a.c.slot] < ids_[b.c.slot];
    };
    thread_local std::vector<Step> given;
    thread_local std::vector<Step> steps;
    given.clear();
    for (size_t i = 0; i < list.size(); ++i)
        given.push_back({{total_key(known[i].dist), list[i], known[i].dist}, known[i].cover});
    // The list holds the kept entries in walk order, then those set aside in walk order, then
    // `added`: two runs to merge and one entry to place. Anything else is sorted whole.
    const auto last = given.end() - 1;
    const auto aside_from = std::find_if(given.begin(), last, [](const Step& x) { return x.cover != kKept; });
    steps.resize(given.size());
    if (std::none_of(aside_from, last, [](const Step& x) { return x.cover == kKept; }) &&
        std::is_sorted(given.begin(), aside_from, walk_order) && std::is_sorted(aside_from, last, walk_order)) {
        const auto merged_end = std::merge(given.begin(), aside_from, aside_from, last, steps.begin(), walk_order);
        const auto at = std::upper_bound(steps.begin(), merged_end, *last, walk_order);
        std::move_backward(at, merged_end, merged_end + 1);
        *at = *last;
    } else {
        std::copy(given.begin(), given.end(), steps.begin());
        std::sort(steps.begin(), steps.end(), walk_order);
    }
    thread_local std::vector<Cand> kept;
    thread_local std::vector<uint32_t> kept_slots;
    thread_local std::vector<uint32_t> newly;  // kept entries the last walk did not keep
    thread_local std::vector<Cand> aside;
    thread_local std::vector<uint32_t> aside_by;
    kept.clear();
    kept_slots.clear();
    newly.clear();
    aside.clear();
    aside_by.clear();
    for (const Step& st : steps) {
        if (kept.size() >= limit) break;
        uint32_t by = kKept;
        const bool was_kept = st.cover == kKept;
        if (was_kept) {
            by = cover_among(st.c, newly, added, measured);
        } else if (st.cover != kUnwalked &&
                   std::find(kept_slots.begin(), kept_slots.end(), st.cover) != kept_slots.end()) {
            by = st.cover;
        } else {
            by = cover_among(st.c, kept_slots, added, measured);
        }
        if (by == kKept) {
            kept.push_back(st.c);
            kept_slots.push_back(st.c.slot);
            if (!was_kept) newly.push_back(st.c.slot);
        } else {
            aside.push_back(st.c);
            aside_by.push_back(by);
        }
    }
    list.clear();
    known.clear();
    for (const Cand& c : kept) {
        list.push_back(c.slot);
        known.push_back({c.dist, kKept});
    }
    for (size_t i = 0; i < aside.size() && list.size() < limit; ++i) {
        list.push_back(aside[i].slot);
        known.push_back({aside[i].dist, aside_by[i]});
    }
}

uint32_t HnswIndex::append_node(uint64_t id, std::span<const float> vector, uint64_t top_layer) {
    const auto slot = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    vectors_.insert(vectors_.end(), vector.begin(), vector.end());
    sq_norms_.push_back(squared_norm(vector));
    quantized_.push_back(config_.quantize_sq8 ? std::optional(sq8_quantize(vector)) : std::nullopt);
    quantized_count_ += config_.quantize_sq8 ? 1 : 0;
    top_layer_.push_back(top_layer);
    links_.emplace_back(top_layer + 1);
    link_facts_.emplace_back(top_layer + 1);
    slot_by_id_[id] = slot;
    return slot;
}

DbResult<void> HnswIndex::insert(uint64_t id, std::span<const float> vector) {
    if (vector.size() != dimension_) return std::unexpected(DbError::vector_dimension_mismatch(dimension_, vector.size()));
    if (!all_finite(vector)) return std::unexpected(DbError::constraint("Vector components must be finite"));
    if (ids_.size() >= UINT32_MAX) return std::unexpected(DbError::constraint("Vector index is full"));
    if (contains(id)) hnsw_remove_node(*this, id);
    const uint64_t level = draw_level();
    const std::optional<uint32_t> entry = entry_point_ ? slot_of(*entry_point_) : std::nullopt;
    // The new node is stored first but stays unreachable until a neighbour links it on the
    // layer being wired, and each layer's search walks only that layer's lists.
    const uint32_t slot = append_node(id, vector, level);
    const NormedVector v = normed(slot);
    if (entry) {
        const uint64_t top = max_level_;
        uint32_t cur = *entry;
        if (level < top) cur = greedy_descent(v, cur, top, level, metric_);
        // Scratch reused across inserts (the exclusive lock keeps them to one at a time).
        thread_local std::vector<uint32_t> entries;
        thread_local std::vector<Cand> w;
        thread_local std::vector<Cand> chosen;
        thread_local std::vector<uint32_t> covers;
        thread_local Measured measured;
        entries.assign(1, cur);
        // The search's distances are pair distances unless some node is measured on its SQ8
        // form.
        const bool pair_exact = quantized_count_ == 0;
        Measured* noted = pair_exact && metric_ == DistanceMetric::Cosine ? &measured : nullptr;
        if (noted) noted->begin(ids_.size());
        for (uint64_t layer = std::min(level, top) + 1; layer-- > 0;) {
            search_layer_slots(v, entries, ef_construction_, layer, metric_, w, noted);
            const uint64_t limit = layer == 0 ? m0_ : m_;
            select_slots(w, limit, [&](uint32_t x) { return normed(x); }, chosen, &covers);
            // Room for the one id a later prune appends before it cuts back to the limit, so a
            // list is allocated once.
            links_[slot][layer].clear();
            link_facts_[slot][layer].clear();
            links_[slot][layer].reserve(limit + 1);
            if (pair_exact) link_facts_[slot][layer].reserve(limit + 1);
            for (size_t i = 0; i < chosen.size(); ++i) {
                links_[slot][layer].push_back(chosen[i].slot);
                if (pair_exact) link_facts_[slot][layer].push_back({chosen[i].dist, covers[i]});
            }
            for (const Cand& c : chosen) {
                if (layer <= top_layer_[c.slot])
                    prune_into(c.slot, layer, slot, pair_exact ? c.dist : std::nanf(""), limit, noted);
            }
            entries.clear();
            for (const Cand& c : w) entries.push_back(c.slot);
        }
        if (level > top) {
            entry_point_ = id;
            max_level_ = level;
        }
    } else {
        entry_point_ = id;
        max_level_ = level;
    }
    return {};
}

void HnswIndex::exact_scan(std::span<const float> query, uint64_t k, DistanceMetric metric, const HnswIdSet* only,
                           std::vector<Hit>& out) const {
    std::vector<Cand> all;
    auto consider = [&](uint64_t id, uint32_t s) {
        if (tombstones_.contains(id)) return;
        const float d = query_distance(query, s, metric);
        all.push_back({total_key(d), s, d});
    };
    if (only) {
        for (uint64_t id : *only) {
            if (auto s = slot_of(id)) consider(id, *s);
        }
    } else {
        for (uint32_t s = 0; s < ids_.size(); ++s) consider(ids_[s], s);
    }
    std::sort(all.begin(), all.end(), [&](const Cand& a, const Cand& b) {
        if (a.key != b.key) return a.key < b.key;
        return ids_[a.slot] < ids_[b.slot];
    });
    if (all.size() > k) all.resize(k);
    for (const Cand& c : all) out.emplace_back(ids_[c.slot], c.dist);
}

DbResult<std::vector<HnswIndex::Hit>> HnswIndex::search(std::span<const float> query, uint64_t k,
                                                        DistanceMetric metric, const HnswIdSet* allowed) const {
    if (query.size() != dimension_) return std::unexpected(DbError::vector_dimension_mismatch(dimension_, query.size()));
    if (!all_finite(query)) return std::unexpected(DbError::constraint("Query vector components must be finite"));
    std::vector<Hit> out;
    if (k == 0 || ids_.empty()) return out;
    if (allowed && std::max(ef_search_, k) >= allowed->size()) {
        exact_scan(query, k, metric, allowed, out);
        return out;
    }
    const std::optional<uint32_t> entry = entry_point_ ? slot_of(*entry_point_) : std::nullopt;
    if (!entry) {
        // Only a damaged restore could get here; the exact scan is always correct.
        exact_scan(query, k, metric, allowed, out);
        return out;
    }
    const NormedVector q = normed(query);
    const uint32_t start = greedy_descent(q, *entry, max_level_, 0, metric);
    uint64_t ef = std::max(ef_search_, k);
    if (allowed) ef = saturating_mul(ef, 4);
    const uint64_t n = ids_.size();
    const uint64_t live = n > tombstones_.size() ? n - tombstones_.size() : 0;
    const uint64_t wanted = std::min(live, k);
    uint64_t width = std::min(n, ef);
    const uint32_t entries[1] = {start};
    std::vector<Cand> w;
    for (;;) {
        search_layer_slots(q, entries, width, 0, metric, w);
        // Equal distances put the smaller id first, also where k cuts through them.
        std::sort(w.begin(), w.end(), [&](const Cand& a, const Cand& b) {
            return a.key != b.key ? a.key < b.key : ids_[a.slot] < ids_[b.slot];
        });
        out.clear();
        for (const Cand& c : w) {
            if (out.size() >= k) break;
            const uint64_t id = ids_[c.slot];
            if (!tombstones_.empty() && tombstones_.contains(id)) continue;
            if (allowed && !allowed->contains(id)) continue;
            out.emplace_back(id, c.dist);
        }
        if (width >= n || out.size() >= wanted) return out;
        width = std::min(n, saturating_mul(width, 2));
    }
}

}  // namespace pelmora
