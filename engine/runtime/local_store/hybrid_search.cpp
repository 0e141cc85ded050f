// Sections: character classes and lower-casing (with an ASCII fast path and a small cache
// for the rest), the term walker, the trigram walker, scoring, ranking with the first-chunk
// rule. The walkers never build the whole term list or trigram set of a candidate: only the
// query's terms and trigrams are looked up, which gives the same counts.
#include "engine/runtime/local_store/hybrid_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

// ---- characters ----------------------------------------------------------------------

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Upper-case letters lie 32 below their lower-case forms: 'Q' is 81 and becomes 'q', 113.
char ascii_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Full lower-case mapping of one non-ASCII character, cached per thread.
const std::u32string& lower_of(char32_t cp) {
    // One cache per thread needs no lock. The returned reference lasts only until a later call
    // clears the cache, so callers must not call lower_of again while still iterating over the
    // result.
    thread_local std::unordered_map<char32_t, std::u32string> cache;
    auto it = cache.find(cp);
    if (it != cache.end()) return it->second;
    if (cache.size() > 8192) cache.clear();
    std::string one;
    platform::append_utf8(one, cp);
    const std::string lower = platform::to_lower(one);
    std::u32string mapped;
    // One character can map to several: U+0130 becomes "i" followed by a combining dot.
    for (size_t p = 0; p < lower.size();) mapped.push_back(platform::decode_utf8(lower, p));
    return cache.emplace(cp, std::move(mapped)).first->second;
}

// ---- terms ---------------------------------------------------------------------------

// Calls on_term(word) for every term; `word` is a reused buffer.
template <typename OnTerm>
void for_each_term(std::string_view text, OnTerm&& on_term) {
    std::string word;
    size_t chars = 0;
    auto finish = [&] {
        // The minimum of two counts characters, not bytes, so a lone "é" is dropped although it
        // takes two bytes. "a b-tree" yields only "tree".
        if (chars >= 2) on_term(word);
        word.clear();
        chars = 0;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            if (ascii_alnum(b)) {
                word.push_back(ascii_lower(b));
                ++chars;
            } else {
                finish();
            }
            continue;
        }
        const char32_t cp = platform::decode_utf8(text, pos);
        // The original character is tested here and its whole mapping is kept, while the trigram
        // walker tests each mapped character.
        if (!platform::is_alphanumeric(cp)) {
            finish();
            continue;
        }
        for (char32_t m : lower_of(cp)) {
            platform::append_utf8(word, m);
            ++chars;
        }
    }
    // Emits a word that runs up to the end of the text.
    finish();
}

// ---- trigrams ------------------------------------------------------------------------

using Trigram = uint64_t;  // three 21-bit code points

// Calls on_window(trigram) for every window of three kept characters that is not three
// spaces; stops early when on_window returns false.
template <typename OnWindow>
void for_each_trigram(std::string_view text, OnWindow&& on_window) {
    char32_t a = 0, b = 0;
    size_t kept = 0;
    bool go_on = true;
    auto keep = [&](char32_t c) {
        // Skipped characters do not break a window: "a-b c" is seen as "ab c" and gives "ab " and
        // "b c". Tabs and line breaks are skipped too, so words on either side of them join.
        if (kept >= 2 && !(a == U' ' && b == U' ' && c == U' ')) {
            go_on = on_window((static_cast<Trigram>(a) << 42) | (static_cast<Trigram>(b) << 21) | c);
        }
        a = b;
        b = c;
        ++kept;
    };
    size_t pos = 0;
    while (pos < text.size() && go_on) {
        const auto ch = static_cast<unsigned char>(text[pos]);
        if (ch < 0x80) {
            ++pos;
            if (ascii_alnum(ch) || ch == ' ') keep(static_cast<char32_t>(ascii_lower(ch)));
            continue;
        }
        const char32_t cp = platform::decode_utf8(text, pos);
        for (char32_t m : lower_of(cp)) {
            // One character may map to several, and without this check a callback that had asked
            // to stop would be called again.
            if (!go_on) break;
            if (m == U' ' || platform::is_alphanumeric(m)) keep(m);
        }
    }
}

// Reverses the packing in for_each_trigram: the first character sits in the top 21 bits, the last
// in the lowest.
std::string trigram_text(Trigram t) {
    std::string out;
    platform::append_utf8(out, static_cast<char32_t>((t >> 42) & 0x1FFFFF));
    platform::append_utf8(out, static_cast<char32_t>((t >> 21) & 0x1FFFFF));
    platform::append_utf8(out, static_cast<char32_t>(t & 0x1FFFFF));
    return out;
}

// The query's distinct trigrams with a bitmap that rejects most windows without a search.
class TrigramProbe {
public:
    explicit TrigramProbe(std::string_view query) {
        for_each_trigram(query, [&](Trigram t) {
            keys_.push_back(t);
            return true;
        });
        // unique needs equal keys side by side, and find relies on the same order for its binary
        // search.
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        // The upper six bits of the bucket select the word and the lower six the bit: bucket 130
        // is bit 2 of word 2.
        for (Trigram t : keys_) bits_[bucket(t) >> 6] |= uint64_t{1} << (bucket(t) & 63);
    }
    [[nodiscard]] size_t size() const { return keys_.size(); }
    // The position of the trigram among the query's, or -1.
    [[nodiscard]] ptrdiff_t find(Trigram t) const {
        const size_t b = bucket(t);
        // A clear bit proves the trigram absent. A set bit may come from another key in the same
        // bucket, so the search below still has to confirm it.
        if (!(bits_[b >> 6] >> (b & 63) & 1)) return -1;
        auto it = std::lower_bound(keys_.begin(), keys_.end(), t);
        return it != keys_.end() && *it == t ? it - keys_.begin() : -1;
    }

private:
    // The product wraps at 64 bits, and the shift keeps its top 12 bits, so the result is 0 to
    // 4095 and fits bits_.
    static size_t bucket(Trigram t) { return static_cast<size_t>((t * 0x9E3779B97F4A7C15ull) >> 52); }  // 4096
    std::vector<Trigram> keys_;
    uint64_t bits_[64] = {};
};

// ---- scoring -------------------------------------------------------------------------

struct QueryTerms {
    std::vector<std::string> in_order;  // repeats kept
    std::vector<std::string> distinct;
    std::vector<size_t> slot;           // in_order[i] is distinct[slot[i]]

    explicit QueryTerms(std::string_view query) : in_order(split_terms(query)) {
        for (const std::string& t : in_order) {
            auto it = std::find(distinct.begin(), distinct.end(), t);
            // For a new term, it is the end position, which is the index the term gets when pushed
            // on the next line. "cat dog cat" gives distinct cat, dog and slots 0, 1, 0.
            slot.push_back(static_cast<size_t>(it - distinct.begin()));
            if (it == distinct.end()) distinct.push_back(t);
        }
    }
    [[nodiscard]] ptrdiff_t find(const std::string& term) const {
        for (size_t i = 0; i < distinct.size(); ++i) {
            if (distinct[i].size() == term.size() && std::memcmp(distinct[i].data(), term.data(), term.size()) == 0) {
                return static_cast<ptrdiff_t>(i);
            }
        }
        return -1;
    }
};

struct Scored {
    size_t position = 0;
    float score = 0;
    float bm25 = 0;
    float share = 0;
};

// IEEE 754 total order as an unsigned key (negative values reversed below positive ones).
uint32_t total_order_key(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    // 1.0f maps to 0xBF800000 and -1.0f to 0x407FFFFF, so plain unsigned comparison ranks them
    // correctly. NaNs get a fixed place too, which keeps the sort's ordering consistent.
    return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

RagHit hit_of(const StoredChunk& c) {
    RagHit h;
    h.doc_id = c.doc_id;
    h.project_id = c.project_id;
    h.filename = c.filename;
    h.rel_path = c.rel_path;
    h.section_title = c.section_title;
    h.content = c.text;
    h.chunk_index = c.index;
    return h;
}

}  // namespace

std::vector<std::string> split_terms(std::string_view text) {
    std::vector<std::string> out;
    // The walker reuses its buffer, so each word is copied before the next one overwrites it.
    for_each_term(text, [&](const std::string& w) { out.push_back(w); });
    return out;
}

std::set<std::string> char_trigrams(std::string_view text) {
    std::set<std::string> out;
    for_each_trigram(text, [&](Trigram t) {
        out.insert(trigram_text(t));
        return true;
    });
    return out;
}

// The BM25 part is squeezed below 1, with 2 as its halfway point, so the blend stays within 0 to
// 1. A share of 0.5 and a bm25 of 2 give 0.14 + 0.36 = 0.50.
float search_score(float trigram_share, float bm25) { return 0.28f * trigram_share + 0.72f * bm25 / (bm25 + 2.0f); }

// With no matching term, the trigram share must exceed about 0.071 for 0.28 times it to pass. A
// NaN score fails the comparison and is dropped.
bool search_score_kept(float score) { return score > 0.02f; }

// Clamps to 1 through 20: 0 becomes 1 and 500 becomes 20.
uint64_t effective_search_limit(uint64_t limit) { return limit == 0 ? 1 : std::min<uint64_t>(limit, 20); }

// Works in two passes, because the rarity weights and the average length need counts from every
// candidate before any can be scored. Scores are therefore relative to the candidates given, and
// narrowing the document filter can change them.
std::vector<RagHit> rank_chunks(std::span<const StoredChunk* const> candidates, std::string_view query,
                                uint64_t limit) {
    std::vector<RagHit> hits;
    if (candidates.empty()) return hits;
    const QueryTerms terms(query);
    const TrigramProbe trigrams(query);
    const size_t q = terms.distinct.size();

    // Per candidate: its term count and the occurrences of each distinct query term.
    std::vector<uint64_t> lengths(candidates.size());
    // One row of q counters per candidate, with row i starting at i * q. If the query has only
    // one-character terms, q is 0, BM25 stays 0 and trigrams alone decide.
    std::vector<uint32_t> freq(candidates.size() * q, 0);
    std::vector<uint64_t> df(q, 0);
    uint64_t total_length = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const StoredChunk& c = *candidates[i];
        uint64_t n = 0;
        uint32_t* f = freq.data() + i * q;
        auto count = [&](const std::string& w) {
            ++n;
            if (const ptrdiff_t k = terms.find(w); k >= 0) ++f[k];
        };
        // Filename and section title count towards BM25 as well as the text, while the trigram
        // share below looks at the text alone.
        for_each_term(c.filename, count);
        for_each_term(c.section_title, count);
        for_each_term(c.text, count);
        lengths[i] = std::max<uint64_t>(n, 1);
        total_length += lengths[i];
        for (size_t k = 0; k < q; ++k) {
            // Counts candidates containing the term, not occurrences, so each adds at most one.
            if (f[k] > 0) ++df[k];
        }
    }
    const float big_n = static_cast<float>(candidates.size());
    const float average = std::max(static_cast<float>(total_length) / big_n, 1.0f);
    std::vector<float> idf(q);
    for (size_t k = 0; k < q; ++k) {
        const float d = static_cast<float>(df[k]);
        // The added 1 keeps the logarithm positive and the floor lets very common terms still
        // count a little. With 10 candidates, a term found in one weighs about 1.99; one found in
        // all ten gives 0.047 and is raised to 0.05.
        idf[k] = std::max(std::log((big_n - d + 0.5f) / (d + 0.5f) + 1.0f), 0.05f);
    }

    std::vector<Scored> kept;
    std::vector<char> found(trigrams.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        const uint32_t* f = freq.data() + i * q;
        float bm25 = 0;
        // Walks the query with repeats, so a term typed twice contributes twice.
        for (size_t t = 0; t < terms.in_order.size(); ++t) {
            const uint32_t occurrences = f[terms.slot[t]];
            if (occurrences == 0) continue;
            const float ff = static_cast<float>(occurrences);
            const float len = static_cast<float>(lengths[i]);
            // BM25 with k1 = 1.5 and b = 0.75. In a candidate of average length one occurrence
            // adds exactly the term's idf and three add about 1.67 times it, so repeats pay off
            // less and less; longer candidates earn less per occurrence.
            bm25 += ff * 2.5f * idf[terms.slot[t]] / (ff + 1.5f * (0.25f + 0.75f * len / average));
        }
        float share = 0;
        if (trigrams.size() > 0) {
            // Cleared for each candidate, so a trigram repeated in the text counts once.
            std::fill(found.begin(), found.end(), 0);
            size_t hits_found = 0;
            for_each_trigram(candidates[i]->text, [&](Trigram tg) {
                const ptrdiff_t k = trigrams.find(tg);
                if (k >= 0 && !found[k]) {
                    found[k] = 1;
                    ++hits_found;
                }
                // Returning false ends the walk once every query trigram has been found, as the
                // share cannot rise further.
                return hits_found < trigrams.size();
            });
            share = static_cast<float>(hits_found) / static_cast<float>(trigrams.size());
        }
        const float score = search_score(share, bm25);
        if (search_score_kept(score)) kept.push_back({i, score, bm25, share});
    }
    // Equal scores keep the order of the candidates, so results are repeatable.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    if (kept.size() > limit) kept.resize(static_cast<size_t>(limit));
    bool has_first = false;
    for (const Scored& s : kept) {
        RagHit h = hit_of(*candidates[s.position]);
        h.score = s.score;
        h.lexical_score = s.bm25;
        h.semantic_score = s.share;
        // Looks only at hits that survived the cut; a first chunk that ranked too low does not
        // count.
        has_first = has_first || h.chunk_index == 0;
        hits.push_back(std::move(h));
    }

    // For a query about the document as a whole, opening chunks are added when none made the hits,
    // even if their own scores were too low.
    if (has_first || !retrieval::is_document_overview_query(query)) return hits;
    std::vector<RagHit> firsts;
    for (const StoredChunk* c : candidates) {
        if (c->index != 0) continue;
        RagHit h = hit_of(*c);
        if (h.section_title.empty()) h.section_title = "Page 1 / Cover";
        h.score = 0.95f;
        h.lexical_score = 0;
        h.semantic_score = 0.95f;
        firsts.push_back(std::move(h));
        // Takes at most two opening chunks in candidate order, not by score.
        if (firsts.size() == 2) break;
    }
    if (firsts.empty()) return hits;
    // No chunk can appear twice: this point is reached only when none of the hits has index 0.
    for (RagHit& h : hits) firsts.push_back(std::move(h));
    // The added chunks use up the limit, pushing out the lowest-ranked hits; a limit of 1 leaves
    // just an opening chunk.
    if (firsts.size() > limit) firsts.resize(static_cast<size_t>(limit));
    return firsts;
}

}  // namespace halvoren
