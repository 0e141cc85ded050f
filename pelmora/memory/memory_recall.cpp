// The simple recall: every entry scored by one weighted sum of cosine similarity, BM25
// normalised to the best document, recency and importance; no index, no fusion.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "pelmora/catalog/catalog.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_lookups.h"
#include "pelmora/memory/memory_search.h"
#include "platform/aligned_memory.h"

namespace pelmora {

namespace {

// An associated entry inherits this share of its parent's score: a parent at 0.80 gives 0.68.
constexpr float kChildFactor = 0.85f;

// An option that is given rules out entries lacking that field. Sessions compare byte for byte,
// unlike namespaces.
bool owner_passes(const MemoryEntry& e, const RecallOptions& o) {
    if (o.namespace_name && (!e.namespace_name || !ascii_name_eq(*e.namespace_name, *o.namespace_name))) return false;
    return !o.session_id || (e.session_id && std::string_view(*e.session_id) == *o.session_id);
}

}  // namespace

struct RecallBuffers::Lists {
    struct Ranked {
        uint64_t id;
        float score, similarity, lexical, recency;
        bool via_association;
    };
    // In large blocks (huge pages where the kernel grants them), so even the first call
    // faults in a few pages rather than hundreds.
    std::vector<Ranked, platform::LargeBlockAllocator<Ranked>> ranked;
};

RecallBuffers::RecallBuffers() = default;
// The lists are scratch that recall clears before use, so a copy starts without any and allocates
// its own on first need. Copy assignment likewise keeps the target's lists.
RecallBuffers::RecallBuffers(const RecallBuffers&) {}
RecallBuffers& RecallBuffers::operator=(const RecallBuffers&) { return *this; }
RecallBuffers::RecallBuffers(RecallBuffers&&) noexcept = default;
RecallBuffers& RecallBuffers::operator=(RecallBuffers&&) noexcept = default;
RecallBuffers::~RecallBuffers() = default;

RecallBuffers::Lists& RecallBuffers::lists() {
    if (!lists_) lists_ = std::make_unique<Lists>();
    return *lists_;
}

namespace {

using Ranked = RecallBuffers::Lists::Ranked;

// Stable, so ties keep their insertion order: an association appended after the scored entries
// sorts behind one of equal score.
template <typename Ranks>
void order_best_first(Ranks& v) {
    std::stable_sort(v.begin(), v.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
}

}  // namespace

// Scores every entry that passes the owner, tag and expiry tests, sorts, optionally adds
// associations of the best ones, then cuts to the limit. It is not const because returned entries
// get their access fields updated.
std::vector<MemoryHit> MemoryIndex::recall(const std::optional<std::string>& query_text,
                                           const std::optional<std::vector<float>>& query_embedding, uint64_t limit,
                                           const RecallOptions& o, uint64_t now) {
    std::vector<MemoryHit> out;
    if (limit == 0 || entries.empty()) return out;
    std::unordered_map<uint64_t, float> lexical;
    if (query_text) {
        auto hits = text_index.search(*query_text, entries.size());
        // Taking the front as the maximum relies on the text search returning its best hit first.
        // With a best of 8, a hit of 2 becomes 0.25.
        const float best = hits.empty() ? 0.0f : hits.front().second;
        for (const auto& [id, s] : hits) lexical.emplace(id, best > 0.0f ? s / best : s);
    }
    // This is -ln 2 over the half-life, so an age of one half-life gives exp(-0.693), about 0.5. A
    // half-life of zero gives recency 1 at every age.
    const float f = o.recency_half_life_secs != 0 ? -0.6931472f / static_cast<float>(o.recency_half_life_secs) : -0.0f;

    // Sized once and kept: grown by doubling, or taken afresh, a store of 100,000 entries
    // maps and faults in megabytes on every call.
    auto& ranked = recall_buffers.lists().ranked;
    ranked.clear();
    ranked.reserve(entries.size());
    for (const auto& [id, e] : entries) {
        if (memory_entry_expired(e, now) || !owner_passes(e, o)) continue;
        if (!o.tags.empty() && std::none_of(e.tags.begin(), e.tags.end(), [&](const MemoryText& t) {
                return std::any_of(o.tags.begin(), o.tags.end(), [&](const std::string& w) { return ascii_name_eq(t, w); });
            }))
            continue;
        const float similarity =
            query_embedding && e.vector ? memory_cosine_similarity(*query_embedding, *e.vector) : 0.0f;
        const auto lex = lexical.find(id);
        const float lexical_part = lex == lexical.end() ? 0.0f : lex->second;
        // A timestamp ahead of now counts as age 0; the unsigned subtraction would otherwise wrap
        // to a huge age.
        const float age = static_cast<float>(now > e.timestamp ? now - e.timestamp : 0);
        const float recency = std::min(std::exp(age * f), 1.0f);
        const float score = ((o.vector_weight * similarity + o.text_weight * lexical_part) + o.recency_weight * recency) +
                            e.importance * o.importance_weight;
        // Recency and importance alone never admit an entry when there is a query: text or vector
        // must match. Without either query, every entry that passed the tests is eligible.
        const bool eligible = query_text ? (lexical_part > 0.0f || (query_embedding && similarity > 0.0f))
                                         : (!query_embedding || similarity > 0.0f);
        if (eligible && score >= o.min_score) ranked.push_back({id, score, similarity, lexical_part, recency, false});
    }
    order_best_first(ranked);

    if (o.expand_associations != 0 && !ranked.empty()) {
        // Holds every scored id, even those beyond the limit, so an association cannot lift an
        // entry that already has its own score. It also stops a child shared by two parents from
        // being added twice; the better parent comes first and sets the score.
        MemoryIdSet seen;
        for (const Ranked& r : ranked) seen.insert(r.id);
        std::vector<Ranked> children;
        const size_t parents = std::min<uint64_t>(limit, ranked.size());
        for (size_t i = 0; i < parents; ++i) {
            auto parent = entries.find(ranked[i].id);
            if (parent == entries.end()) continue;
            const float child_score = ranked[i].score * kChildFactor;
            for (uint64_t a : parent->second.associations) {
                if (seen.contains(a)) continue;
                auto child = entries.find(a);
                if (child == entries.end() || memory_entry_expired(child->second, now) || !owner_passes(child->second, o))
                    continue;
                seen.insert(a);
                children.push_back({a, child_score, 0.0f, 0.0f, 0.0f, true});
            }
        }
        ranked.insert(ranked.end(), children.begin(), children.end());
        // Children compete with direct hits: at limit 2, scores 1.0 and 0.5 plus a child at 0.85
        // leave 1.0 and 0.85.
        order_best_first(ranked);
    }
    if (ranked.size() > limit) ranked.resize(limit);

    out.reserve(ranked.size());
    for (const Ranked& r : ranked) {
        auto it = entries.find(r.id);
        if (it == entries.end()) continue;
        MemoryEntry& e = it->second;
        // Only entries that made the cut are stamped, and before cloning, so the hit shows the new
        // values. The counter stops at its maximum rather than wrapping to zero.
        e.last_accessed = now;
        if (e.access_count != std::numeric_limits<uint32_t>::max()) ++e.access_count;
        out.push_back({e.clone(), r.score, r.similarity, r.lexical, r.recency, r.via_association});
    }
    return out;
}

}  // namespace pelmora
