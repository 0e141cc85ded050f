// The hybrid search: validation, the key-index filter, the BM25 channel, fusion and the
// final score (in the order of operations the stored rankings depend on, in f32).
#include "pelmora/memory/memory_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_lookups.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr size_t kMaxQueryBytes = 65'536;
constexpr float kMaxWeight = 1'000'000.0f;
constexpr float kLn2 = 0.6931472f;

DbError constraint(const char* text) { return DbError::constraint(text); }

// An empty vector passes, so callers test for emptiness themselves.
bool finite_components(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Runs before the search touches any state. Later arithmetic relies on these bounds: finite
// inputs, a positive channel weight and an RRF constant of at least 1.
DbResult<void> validate(const MemorySearchRequest& r, const MemoryLimits& limits) {
    const bool has_embedding = r.query_embedding.has_value();
    if (r.query_text) {
        // Blank text is accepted beside an embedding, but the byte limit below applies to it
        // either way.
        if (platform::trim_white_space(*r.query_text).empty() && !has_embedding)
            return std::unexpected(constraint("Supply query text or an embedding"));
        if (r.query_text->size() > kMaxQueryBytes) return std::unexpected(constraint("Memory query exceeds 65536 bytes"));
    } else if (!has_embedding) {
        return std::unexpected(constraint("Supply query text or an embedding"));
    }
    // A limit of 0 is valid, while a candidate limit of 0 is not.
    if (r.limit > r.candidate_limit || r.candidate_limit == 0 || r.candidate_limit > limits.max_candidates)
        return std::unexpected(constraint("Require limit <= candidate_limit <= configured max_candidates"));
    if (has_embedding) {
        const auto& q = *r.query_embedding;
        if (q.empty() || q.size() > limits.max_dimensions || !finite_components(q))
            return std::unexpected(constraint("Invalid query embedding"));
    }
    const float weights[] = {r.vector_weight, r.text_weight, r.recency_weight, r.importance_weight};
    const bool weights_ok = std::all_of(std::begin(weights), std::end(weights), [](float w) {
        return std::isfinite(w) && w >= 0.0f && w <= kMaxWeight;
    });
    const float sum = ((r.vector_weight + r.text_weight) + r.recency_weight) + r.importance_weight;
    // Counts only the channels the request supplies: a text-only request with text weight 0 is
    // refused however large its vector weight. The negated comparisons below also refuse NaN.
    const float channel = (r.query_text ? r.text_weight : 0.0f) + (has_embedding ? r.vector_weight : 0.0f);
    if (!weights_ok || !(sum > 0.0f) || !(channel > 0.0f))
        return std::unexpected(constraint(
            "Memory ranking requires finite nonnegative weights and a positive query-channel weight"));
    if (!std::isfinite(r.rrf_constant) || r.rrf_constant < 1.0f || r.rrf_constant > 1'000'000.0f ||
        !std::isfinite(r.min_score) || r.min_score < 0.0f || r.min_score > 1.0f)
        return std::unexpected(invalid_rrf_error());
    return {};
}

// The entries the request's namespace, session and tags allow, from the key index; null
// when the request names none of them.
class Filter {
public:
    // Collects one id set per condition and intersects them. The result may point into the key
    // index, which must therefore stay unchanged while the filter is in use.
    Filter(const MemoryIndex& ix, const MemorySearchRequest& r) {
        std::vector<const MemoryIdSet*> parts;
        auto find = [&](KeyKind kind, std::string text) -> const MemoryIdSet* {
            auto it = ix.key_index.find(MemoryKey{kind, std::move(text)});
            // An unknown key gives the empty set, not null: null means no restriction, whereas an
            // unknown tag must admit nothing.
            return it == ix.key_index.end() ? &empty_ : &it->second;
        };
        if (r.namespace_name) parts.push_back(find(KeyKind::Namespace, platform::to_lower(*r.namespace_name)));
        if (r.session_id) parts.push_back(find(KeyKind::Session, *r.session_id));
        // A single tag borrows the index's set without copying; several tags are alternatives, so
        // their sets are merged first.
        if (r.tags.size() == 1) {
            parts.push_back(find(KeyKind::Tag, platform::to_lower(r.tags.front())));
        } else if (!r.tags.empty()) {
            for (const auto& t : r.tags) {
                const MemoryIdSet* s = find(KeyKind::Tag, platform::to_lower(t));
                tagged_.insert(s->begin(), s->end());
            }
            parts.push_back(&tagged_);
        }
        if (parts.empty()) return;
        if (parts.size() == 1) {
            set_ = parts.front();
            return;
        }
        // Walking the smallest set bounds the work: sets of 10 and 50,000 ids need only 10
        // look-ups.
        std::sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
        for (uint64_t id : *parts.front()) {
            if (std::all_of(parts.begin() + 1, parts.end(), [&](auto* s) { return s->contains(id); }))
                intersection_.insert(id);
        }
        set_ = &intersection_;
    }
    // The chosen set may be one of this object's own members, so a copied pointer would still
    // refer to the source object.
    Filter(const Filter&) = delete;

    [[nodiscard]] const MemoryIdSet* set() const { return set_; }
    [[nodiscard]] bool admits(uint64_t id) const { return set_ == nullptr || set_->contains(id); }

private:
    const MemoryIdSet* set_ = nullptr;
    MemoryIdSet empty_, tagged_, intersection_;
};

// Per-document BM25 sums of one query: open addressing over entry ids (never 0), so the
// hot loop allocates nothing. Each slot also keeps the document's length term, computed
// once per document rather than once per posting. One table per thread is reused: only
// the slots a query took are cleared after it.
class ScoreTable {
public:
    // The caller passes an upper bound on the distinct ids to come. Capacity is a power of two at
    // least twice that, so 100 documents need 256 slots, and a free slot always remains to end a
    // probe. The table must have been cleared, since growing it discards the keys while the list
    // of used slots stays.
    void prepare(size_t documents) {
        size_t cap = 16;
        while (cap < 2 * documents) cap <<= 1;
        if (cap > keys_.size()) {
            keys_.assign(cap, 0);
            sums_.assign(cap, 0.0f);
            norms_.assign(cap, 0.0f);
        }
        // Taken from the real size, which may exceed this query's need after an earlier, larger
        // one.
        mask_ = keys_.size() - 1;
    }
    // The slot of `id`; `fresh` tells whether it was just taken.
    size_t slot(uint64_t id, bool& fresh) {
        // The low bits of a product depend only on the low bits of the id, so higher ones are
        // shifted down before masking.
        size_t h = static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
        while (keys_[h] != 0 && keys_[h] != id) h = (h + 1) & mask_;
        fresh = keys_[h] == 0;
        if (fresh) {
            keys_[h] = id;
            used_.push_back(h);
        }
        return h;
    }
    float& sum(size_t s) { return sums_[s]; }
    float& norm(size_t s) { return norms_[s]; }
    template <typename F>
    void each(F&& f) const {
        for (size_t s : used_) f(keys_[s], sums_[s]);
    }
    // Length terms are left stale, because the caller writes the term of a fresh slot before
    // reading it.
    void clear() {
        for (size_t s : used_) {
            keys_[s] = 0;
            sums_[s] = 0.0f;
        }
        used_.clear();
    }

private:
    size_t mask_ = 0;
    std::vector<uint64_t> keys_;
    std::vector<float> sums_, norms_;
    std::vector<size_t> used_;
};

thread_local ScoreTable t_scores;

// Adds up BM25 one posting list at a time, then filters and returns at most candidate_limit live
// documents, best first.
std::vector<std::pair<uint64_t, float>> lexical_channel(const MemoryIndex& ix, const std::string& text,
                                                        const Filter& filter, uint64_t candidate_limit,
                                                        uint64_t now) {
    std::vector<std::pair<uint64_t, float>> out;
    const std::vector<std::string> tokens = bm25_tokenize(text);
    const Bm25Index& bm = ix.text_index;
    const size_t n_docs = bm.document_count();
    if (tokens.empty() || n_docs == 0) return out;
    const float n = static_cast<float>(n_docs);
    // The floor of 1 avoids dividing by zero when every document has length 0.
    const float avgdl = std::max(static_cast<float>(bm.total_length()) / n, 1.0f);
    const float k1 = bm.k1, b = bm.b;
    // Each distinct token once, in query order: a document's sum adds its terms in that order.
    std::vector<const Bm25Index::PostingList*> lists;
    std::unordered_set<std::string> seen;
    size_t postings = 0;
    for (const std::string& token : tokens) {
        // A repeated word counts once: "cat cat dog" scores as "cat dog".
        if (!seen.insert(token).second) continue;
        const auto* list = bm.postings(token);
        if (list == nullptr || list->empty()) continue;
        lists.push_back(list);
        postings += list->size();
    }
    if (lists.empty()) return out;
    ScoreTable& table = t_scores;
    // Neither bound is exceeded by the distinct documents met: three lists of 1,000 postings over
    // 2,000 documents need room for 2,000.
    table.prepare(std::min(postings, n_docs));
    for (const auto* list : lists) {
        const float df = static_cast<float>(list->size());
        // Rare terms weigh more: with 1,000 documents, a term in 10 of them gets about 4.56. One
        // found in all 1,000 would get about 0.0005 and is raised to 0.1, so a match still counts.
        const float idf = std::max(std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f), 0.1f);
        for (const auto& p : *list) {
            bool fresh = false;
            const size_t s = table.slot(p.doc, fresh);
            if (fresh) {
                const float dl = static_cast<float>(p.length);
                // At average length this is exactly k1. Longer documents get a larger term, which
                // lowers their score.
                table.norm(s) = ((dl / avgdl) * b + (1.0f - b)) * k1;
            }
            const float tf = static_cast<float>(p.tf);
            // Repeats bring diminishing gains: at average length a single occurrence adds exactly
            // the idf, and no count adds more than (k1 + 1) times it. The floor guards the
            // division.
            table.sum(s) += tf * (k1 + 1.0f) * idf / std::max(table.norm(s) + tf, 0.0001f);
        }
    }
    // The filter, then expiry: what they drop never counts towards the candidate limit.
    table.each([&](uint64_t id, float sum) {
        // Filtering comes after summing, and document frequencies cover the whole index, so a
        // filter never changes a document's score.
        if (filter.admits(id)) out.emplace_back(id, sum);
    });
    // The table outlives this call, so leftover sums would leak into the thread's next query.
    table.clear();
    // Ties go to the lower id, which makes the order total and the result repeatable despite the
    // unstable sorts.
    auto better = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
    auto live = [&](uint64_t id) {
        auto e = ix.entries.find(id);
        return e != ix.entries.end() && !memory_entry_expired(e->second, now);
    };
    // Best first: each round sorts the best of what is left, just as many as are still
    // wanted, and keeps the live ones; later rounds only hold worse candidates.
    std::vector<std::pair<uint64_t, float>> kept;
    // With a candidate limit of 10 and 3 expired among the first ten, the next round takes just
    // the following 3.
    for (size_t begin = 0; kept.size() < candidate_limit && begin < out.size();) {
        const size_t end = std::min<size_t>(out.size(), begin + (candidate_limit - kept.size()));
        const auto first = out.begin() + static_cast<ptrdiff_t>(begin), last = out.begin() + static_cast<ptrdiff_t>(end);
        // Moves the best of the remainder in front of `last`, so only that stretch needs sorting.
        if (last != out.end()) std::nth_element(first, last, out.end(), better);
        std::sort(first, last, better);
        for (auto it = first; it != last; ++it)
            if (live(it->first)) kept.push_back(*it);
        begin = end;
    }
    return kept;
}

// Requires equal lengths, since the length of q indexes both; the wrapper below checks this.
float cosine_similarity(std::span<const float> q, std::span<const float> v) {
    double dot = 0, nq = 0, nv = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        dot += double(q[i]) * double(v[i]);
        nq += double(q[i]) * double(q[i]);
        nv += double(v[i]) * double(v[i]);
    }
    const double denom = std::sqrt(nq) * std::sqrt(nv);
    // The negated test also catches a NaN norm. Opposed vectors, with a negative cosine, end up at
    // 0 like unrelated ones.
    if (!(denom > 1e-8)) return 0.0f;
    return std::max(static_cast<float>(std::clamp(dot / denom, -1.0, 1.0)), 0.0f);
}

}  // namespace

float memory_cosine_similarity(std::span<const float> query, std::span<const float> vector) {
    if (query.empty() || query.size() != vector.size()) return 0.0f;
    return cosine_similarity(query, vector);
}

// Reciprocal rank fusion: only positions count, not the channels' scores. With k = 60 and weights
// of 1, an id first in one list and third in the other gets 1/61 + 1/63, about 0.0323.
std::vector<std::pair<uint64_t, float>> rrf_fuse(std::span<const RankedList> lists, float k, uint64_t limit) {
    std::unordered_map<uint64_t, float> scores;
    // First-seen order decides ties through the stable sort; the hash map's own order would be
    // arbitrary.
    std::vector<uint64_t> order;
    for (const RankedList& list : lists) {
        float position = 0.0f;
        for (uint64_t id : list.ids) {
            position += 1.0f;
            auto [it, fresh] = scores.try_emplace(id, 0.0f);
            if (fresh) order.push_back(id);
            it->second += list.weight / (position + k);
        }
    }
    std::vector<std::pair<uint64_t, float>> out;
    out.reserve(order.size());
    for (uint64_t id : order) out.emplace_back(id, scores[id]);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Validates, runs the channels the request supplies, fuses their ranks, then rescores each fused
// entry with recency and importance. Every error return precedes the access updates, so a failed
// search stamps no entry.
DbResult<MemorySearchResult> MemoryIndex::search(const MemorySearchRequest& r, uint64_t now) {
    if (auto v = validate(r, limits); !v) return std::unexpected(v.error());
    if (auto refreshed = refresh_spaces(); !refreshed) return std::unexpected(refreshed.error());
    const Filter filter(*this, r);

    std::vector<std::pair<uint64_t, float>> lexical;
    if (r.query_text) lexical = lexical_channel(*this, *r.query_text, filter, r.candidate_limit, now);
    VectorCandidates vectors;
    if (r.query_embedding) {
        auto v = vector_channel(r, filter.set(), now);
        if (!v) return std::unexpected(v.error());
        vectors = std::move(*v);
    }

    std::vector<uint64_t> lexical_ids, vector_ids;
    // Fusion discards the raw BM25 sums, but the linear formula and the returned hits still need
    // them.
    std::unordered_map<uint64_t, float> lexical_score;
    for (const auto& [id, s] : lexical) {
        lexical_ids.push_back(id);
        lexical_score.emplace(id, s);
    }
    for (const auto& [id, s] : vectors.hits) vector_ids.push_back(id);
    const RankedList lists[] = {{lexical_ids, r.text_weight}, {vector_ids, r.vector_weight}};
    // Leaves room for two lists of candidate_limit ids with nothing in common; doubling saturates
    // instead of overflowing.
    const uint64_t fuse_limit = r.candidate_limit > std::numeric_limits<uint64_t>::max() / 2
                                    ? std::numeric_limits<uint64_t>::max()
                                    : 2 * r.candidate_limit;
    const auto fused = rrf_fuse(lists, r.rrf_constant, fuse_limit);

    const float channel = std::max((r.query_text ? r.text_weight : 0.0f) + (r.query_embedding ? r.vector_weight : 0.0f),
                                   0x1p-23f);
    const float total = ((r.vector_weight + r.text_weight) + r.recency_weight) + r.importance_weight;
    struct Ranked {
        uint64_t id;
        float score, similarity, lexical, recency;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(fused.size());
    for (const auto& [id, fused_score] : fused) {
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        const MemoryEntry& e = it->second;
        const auto lex = lexical_score.find(id);
        const float lexical_part = lex == lexical_score.end() ? 0.0f : lex->second;
        float similarity = 0.0f;
        // Vectors from different embedding models are not comparable, so a mismatch leaves
        // similarity at 0.
        if (r.query_embedding && e.vector && same_text(e.embedding_model, r.embedding_model))
            similarity = memory_cosine_similarity(*r.query_embedding, *e.vector);
        float recency = 1.0f;
        if (r.recency_half_life_secs != 0) {
            // An update renews recency here, whereas recall measures age from the timestamp alone.
            const uint64_t at = std::max(e.timestamp, e.updated_at);
            const float age = static_cast<float>(now > at ? now - at : 0);
            recency = std::exp(age * -kLn2 / static_cast<float>(r.recency_half_life_secs));
        }
        // Both forms bring a channel to a common scale. Linear fusion maps a BM25 sum of 3 to
        // 0.75; rank fusion multiplies by k + 1, so an id first in every supplied list scores the
        // sum of their weights.
        const float base = r.linear_fusion
                               ? r.text_weight * lexical_part / (lexical_part + 1.0f) + r.vector_weight * similarity
                               : fused_score * (r.rrf_constant + 1.0f);
        // Dividing by the supplied channels' weight hands a missing channel's share to the other.
        // With weights 0.4 vector, 0.4 text, 0.2 recency and 0 importance, a text-only first rank
        // with recency 0.5 gives (0.4 / 0.4) * 0.8 + 0.1 = 0.9.
        const float final_score =
            ((((base / channel) * (r.vector_weight + r.text_weight)) + r.recency_weight * recency) +
             e.importance * r.importance_weight) /
            total;
        // Tested before clamping. A NaN score fails too, which the sort below needs for a
        // consistent order.
        if (!(final_score >= r.min_score)) continue;
        ranked.push_back({id, std::clamp(final_score, 0.0f, 1.0f), similarity, lexical_part, recency});
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const Ranked& a, const Ranked& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
    if (ranked.size() > r.limit) ranked.resize(r.limit);

    MemorySearchResult out;
    out.hits.reserve(ranked.size());
    for (const Ranked& rec : ranked) {
        // Each id was found in the entries above and none has been erased since, so at() cannot
        // throw.
        MemoryEntry& e = entries.at(rec.id);
        e.last_accessed = now;
        if (e.access_count != std::numeric_limits<uint32_t>::max()) ++e.access_count;
        out.hits.push_back({e.clone(), rec.score, rec.similarity, rec.lexical, rec.recency, false});
    }
    // Counts a memory once even if the vector hits repeat its id.
    MemoryIdSet distinct(vector_ids.begin(), vector_ids.end());
    // All stored entries, including expired ones and those outside the filter.
    out.total_memories = entries.size();
    out.candidate_limit = r.candidate_limit;
    out.lexical_candidates = lexical.size();
    out.vector_candidates = distinct.size();
    out.fused_candidates = fused.size();
    out.vector_spaces_searched = vectors.space_searched ? 1 : 0;
    out.exact_vector_scan = r.exact_vector_scan;
    out.linear_fusion = r.linear_fusion;
    return out;
}

}  // namespace pelmora
