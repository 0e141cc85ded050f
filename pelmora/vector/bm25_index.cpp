/*
 * Ranks documents against a query with BM25, using one list of postings per term. Indexing and
 * searching share the tokenizer, so both sides yield the same terms. A posting list either owns
 * its entries or points into a read-only block taken over by restore, and it is copied out before
 * its first change. Restored documents get their links to terms only when a removal is first asked
 * for. Lengths, their total and the postings must change together, because scoring reads all
 * three.
 */
#include "pelmora/vector/bm25_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "platform/unicode.h"

namespace pelmora {

namespace {

bool is_term_char(char32_t cp) {
    // Underscore and hyphen belong to terms, so well-known stays one term.
    if (cp == '_' || cp == '-') return true;
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    return platform::is_alphabetic(cp) || platform::is_numeric(cp);
}

// Descending IEEE total order of scores.
bool score_before(const std::pair<uint64_t, float>& x, const std::pair<uint64_t, float>& y) {
    // Positive floats already sort by their bits, but negative ones sort backwards, so all their
    // bits except the sign are flipped. -1.0f (0xBF800000) becomes 0xC07FFFFF and -2.0f
    // (0xC0000000) becomes 0xBFFFFFFF, which is smaller. Integer keys also give NaN a fixed place,
    // which std::sort needs and a plain float comparison would not provide.
    auto key = [](float f) {
        int32_t i = std::bit_cast<int32_t>(f);
        if (i < 0) i ^= INT32_MAX;
        return i;
    };
    int32_t a = key(x.second), c = key(y.second);
    if (a != c) return a > c;
    // Equal scores go by ascending document id, which makes the order repeatable.
    return x.first < y.first;
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
    std::vector<std::string> out;
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered;
    if (ascii) {
        lowered.assign(text);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    } else {
        // Lowering can change the byte length, so the positions below refer to `lowered`, not to
        // `text`.
        lowered = platform::to_lower(text);
    }
    std::string word;
    size_t p = 0;
    while (p < lowered.size()) {
        size_t start = p;
        char32_t cp = platform::decode_utf8(lowered, p);
        if (is_term_char(cp)) {
            word.append(lowered, start, p - start);
        } else {
            // The minimum is two bytes, not two characters: "a cat" yields only cat, while a
            // single two-byte letter is kept.
            if (word.size() >= 2) out.push_back(word);
            word.clear();
        }
    }
    if (word.size() >= 2) out.push_back(std::move(word));
    return out;
}

const Bm25Index::Posting& Bm25Index::PostingList::at(size_t i) const {
    if (i >= size()) throw std::out_of_range("Bm25Index::PostingList::at");
    return begin()[i];
}

std::vector<Bm25Index::Posting>& Bm25Index::PostingList::own() {
    // Other terms and copies of this index may read the same block, so the run is copied and the
    // block left alone. Clearing the pointer afterwards makes own_ the list's storage.
    if (run_) {
        own_.assign(run_, run_ + run_size_);
        run_ = nullptr;
        run_size_ = 0;
    }
    return own_;
}

Bm25Index::Bm25Index(const Bm25Index& other)
    : k1(other.k1), b(other.b), blocks_(other.blocks_), postings_(other.postings_), doc_lengths_(other.doc_lengths_),
      unlinked_(other.unlinked_), total_length_(other.total_length_) {
    // The links are pointers to keys inside postings_. Copied as they are, they would point into
    // the other index, so each term is looked up again in this map. The look-up is not tested: a
    // linked term must have an entry.
    for (const auto& [id, terms] : other.doc_terms_) {
        std::vector<const std::string*>& mine = doc_terms_[id];
        mine.reserve(terms.size());
        for (const std::string* t : terms) mine.push_back(&postings_.find(*t)->first);
    }
}

Bm25Index& Bm25Index::operator=(const Bm25Index& other) {
    if (this != &other) *this = Bm25Index(other);
    return *this;
}

uint64_t Bm25Index::total_length() const {
    // Without a stored total the lengths are summed. Callers that change doc_lengths_ must
    // therefore take the total first.
    if (total_length_) return *total_length_;
    uint64_t s = 0;
    for (const auto& [id, len] : doc_lengths_) s += len;
    return s;
}

const Bm25Index::PostingList* Bm25Index::postings(const std::string& term) const {
    auto it = postings_.find(term);
    return it == postings_.end() ? nullptr : &it->second;
}

void Bm25Index::index_document(uint64_t id, std::string_view text) {
    // Indexing a known id replaces the document, so its old postings go first.
    if (doc_lengths_.contains(id)) remove_document(id);
    auto tokens = bm25_tokenize(text);
    if (tokens.empty()) {
        // An empty document has no postings but still counts as a document, which lowers the
        // average length.
        doc_lengths_[id] = 0;
        return;
    }
    total_length_ = total_length() + tokens.size();
    doc_lengths_[id] = tokens.size();
    std::vector<std::string> distinct;
    std::unordered_map<std::string, uint32_t> tf;
    for (auto& t : tokens) {
        auto [it, fresh] = tf.try_emplace(t, 0);
        if (fresh) distinct.push_back(t);
        ++it->second;
    }
    const auto length = static_cast<uint32_t>(std::min<size_t>(tokens.size(), UINT32_MAX));
    std::vector<const std::string*> terms;
    terms.reserve(distinct.size());
    for (auto& t : distinct) {
        // The count is read before `t` may be moved into the map, since a moved-from string no
        // longer finds it.
        const uint32_t count = tf[t];
        auto it = postings_.try_emplace(std::move(t)).first;
        it->second.own().push_back({id, count, length});
        // The address of the key is kept, so postings_ must not move its keys when it grows.
        terms.push_back(&it->first);
    }
    doc_terms_[id] = std::move(terms);
}

void Bm25Index::restore(RestoredTerms restored, std::span<const std::pair<uint64_t, uint64_t>> lengths) {
    auto block = std::make_shared<const PostingBlock>(std::move(restored.postings));
    const size_t n = std::min(restored.terms.size(), restored.runs.size());
    postings_.reserve(postings_.size() + n);
    bool kept = false;
    for (size_t i = 0; i < n; ++i) {
        const auto [from, to] = restored.runs[i];
        // Empty, reversed or out-of-range runs are skipped, and their terms get no entry.
        if (from >= to || to > block->size()) continue;
        auto [it, fresh] = postings_.try_emplace(std::move(restored.terms[i]));
        if (fresh) {
            it->second.run_ = block->data() + from;
            it->second.run_size_ = to - from;
            kept = true;
        } else {
            // The term already has a list, so the run is appended to an owned copy. own() is
            // evaluated before own_.end(), so the iterator belongs to the filled vector.
            it->second.own().insert(it->second.own_.end(), block->begin() + static_cast<ptrdiff_t>(from),
                                    block->begin() + static_cast<ptrdiff_t>(to));
        }
    }
    // The lists hold plain pointers into the block, and blocks_ keeps it alive for them. A block
    // no list points into is released.
    if (kept) blocks_.push_back(std::move(block));
    uint64_t total = total_length();
    doc_lengths_.reserve(doc_lengths_.size() + lengths.size());
    unlinked_.reserve(unlinked_.size() + lengths.size());
    for (const auto& [id, length] : lengths) {
        doc_lengths_[id] = length;
        total += length;
        unlinked_.push_back(id);
    }
    // Lengths come in ascending id from the stored record; anything else is put in order.
    if (std::adjacent_find(unlinked_.begin(), unlinked_.end(), std::greater_equal<>()) != unlinked_.end()) {
        // link_restored uses binary search and needs ascending ids. The test above also catches
        // repeats: 3, 3, 5 becomes 3, 5.
        std::sort(unlinked_.begin(), unlinked_.end());
        unlinked_.erase(std::unique(unlinked_.begin(), unlinked_.end()), unlinked_.end());
    }
    total_length_ = total;
}

void Bm25Index::link_restored() {
    for (const auto& [term, list] : postings_) {
        // One pass over all postings links the restored documents. Others are passed over because
        // index_document has already linked them.
        for (const Posting& p : list)
            if (std::binary_search(unlinked_.begin(), unlinked_.end(), p.doc)) doc_terms_[p.doc].push_back(&term);
    }
    unlinked_.clear();
}

void Bm25Index::remove_document(uint64_t id) {
    // Linking must precede the removal. Otherwise an id removed and then indexed again would still
    // be in unlinked_ and later get its links twice.
    if (!unlinked_.empty()) link_restored();
    uint64_t total = total_length();
    auto it = doc_lengths_.find(id);
    if (it == doc_lengths_.end()) return;
    uint64_t len = it->second;
    doc_lengths_.erase(it);
    total_length_ = total > len ? total - len : 0;
    // A list is copied out of its block only when it holds the document.
    auto drop = [id](PostingList& list) {
        const auto holds = [id](const Posting& p) { return p.doc == id; };
        if (std::none_of(list.begin(), list.end(), holds)) return;
        std::vector<Posting>& own = list.own();
        own.erase(std::remove_if(own.begin(), own.end(), holds), own.end());
    };
    if (auto dt = doc_terms_.find(id); dt != doc_terms_.end()) {
        for (const std::string* term : dt->second) {
            auto pit = postings_.find(*term);
            if (pit == postings_.end()) continue;
            drop(pit->second);
            // An emptied list goes together with its key. No other document can still link to that
            // key, since its posting would keep the list from being empty.
            if (pit->second.empty()) postings_.erase(pit);
        }
        doc_terms_.erase(dt);
        return;
    }
    // A document without links, such as one with empty text, is looked for in every list.
    for (auto pit = postings_.begin(); pit != postings_.end();) {
        drop(pit->second);
        if (pit->second.empty()) pit = postings_.erase(pit);
        else ++pit;
    }
}

std::vector<std::pair<uint64_t, float>> Bm25Index::search(std::string_view query, size_t k,
                                                          const std::unordered_set<uint64_t>* allowed) const {
    std::vector<std::pair<uint64_t, float>> out;
    auto tokens = bm25_tokenize(query);
    size_t n = doc_lengths_.size();
    if (k == 0 || tokens.empty() || n == 0) return out;
    float avgdl = static_cast<float>(total_length()) / static_cast<float>(n);
    // If every document is empty the average is 0, and the division by it below would fail.
    if (avgdl < 1.0f) avgdl = 1.0f;
    const float nf = static_cast<float>(n);
    std::unordered_map<uint64_t, float> scores;
    std::vector<uint64_t> order;  // first-scored order, so equal inputs give equal runs
    std::unordered_set<std::string> seen;
    for (const auto& t : tokens) {
        // A term repeated in the query counts once.
        if (!seen.insert(t).second) continue;
        auto pit = postings_.find(t);
        if (pit == postings_.end()) continue;
        float df = static_cast<float>(pit->second.size());
        // With 10 documents and a term in 2 of them this is ln(8.5 / 2.5 + 1), about 1.48. A term
        // in all 10 gives about 0.05 and is raised to 0.1, so common terms still add to the score.
        float idf = std::log((nf - df + 0.5f) / (df + 0.5f) + 1.0f);
        if (idf < 0.1f) idf = 0.1f;
        for (const auto& p : pit->second) {
            // The filter only drops results. Document count, term frequency and average length
            // still cover the whole index, so a document scores the same with or without it.
            if (allowed && !allowed->contains(p.doc)) continue;
            auto dl_it = doc_lengths_.find(p.doc);
            float dl = dl_it == doc_lengths_.end() ? 0.0f : static_cast<float>(dl_it->second);
            float tf = static_cast<float>(p.tf);
            // Longer documents get a larger divisor. At average length the bracket is 1, so a term
            // occurring once scores just its idf.
            float denom = ((dl / avgdl) * b + (1.0f - b)) * k1 + tf;
            if (denom < 0.0001f) denom = 0.0001f;
            auto [sit, fresh] = scores.try_emplace(p.doc, 0.0f);
            if (fresh) order.push_back(p.doc);
            sit->second += ((tf * (k1 + 1.0f)) * idf) / denom;
        }
    }
    out.reserve(order.size());
    for (uint64_t d : order) out.emplace_back(d, scores[d]);
    if (out.size() > k) {
        // This moves the k best to the front without sorting the rest, so only those k are sorted
        // below.
        std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), score_before);
        out.resize(k);
    }
    std::sort(out.begin(), out.end(), score_before);
    return out;
}

std::vector<std::pair<uint64_t, float>> Bm25Index::search_normalized(std::string_view query, size_t k) const {
    auto out = search(query, k);
    if (!out.empty() && out[0].second > 0.0f) {
        // The best score is copied because the loop divides out[0] as well: 4, 2, 1 becomes 1,
        // 0.5, 0.25.
        float best = out[0].second;
        for (auto& [d, s] : out) s /= best;
    }
    return out;
}

}  // namespace pelmora
