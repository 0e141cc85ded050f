// Bm25Index: the in-memory inverted index for keyword search with Okapi BM25 scoring.
// Documents are caller-chosen u64 ids with one text each; the owner rebuilds the index from
// its own rows at open, by tokenising each text again or from a tokenisation it stored
// (each_term and restore). No lock of its own: owners guard it.
//
// A restored tokenisation stays in the one block it came in (a store of 100,000 documents
// has millions of postings; a vector per term would map that memory a small page at a time),
// and each term's postings are a run of it until the term's first change copies them out.
// The block lives as long as the index, or a copy of it, holds a run of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/aligned_memory.h"

namespace pelmora {

// Lower-cased (full Unicode mapping) words of alphanumerics, '_' and '-', at least two
// UTF-8 bytes long, in text order with repeats.
[[nodiscard]] std::vector<std::string> bm25_tokenize(std::string_view text);

class Bm25Index {
public:
    struct Posting {
        uint64_t doc;
        uint32_t tf;
        // The document's token count (saturated), kept in what would be padding so that
        // scoring a long posting list reads no per-document map.
        uint32_t length = 0;
    };
    using PostingBlock = std::vector<Posting, platform::LargeBlockAllocator<Posting>>;

    // One term's postings, in the order they were added: a vector of its own, or a run of a
    // restored block, read-only.
    class PostingList {
    public:
        [[nodiscard]] const Posting* begin() const { return run_ ? run_ : own_.data(); }
        [[nodiscard]] const Posting* end() const { return begin() + size(); }
        [[nodiscard]] size_t size() const { return run_ ? run_size_ : own_.size(); }
        [[nodiscard]] bool empty() const { return size() == 0; }
        [[nodiscard]] const Posting& operator[](size_t i) const { return begin()[i]; }
        // Bounds-checked as std::vector's at is.
        [[nodiscard]] const Posting& at(size_t i) const;

    private:
        friend class Bm25Index;
        // The vector of its own, the run copied into it first.
        std::vector<Posting>& own();

        std::vector<Posting> own_;
        const Posting* run_ = nullptr;  // null: own_ holds the postings
        size_t run_size_ = 0;
    };

    // A stored tokenisation on its way into the index: the postings of terms[i] are
    // postings[runs[i].first, runs[i].second), runs not overlapping.
    struct RestoredTerms {
        std::vector<std::string> terms;
        std::vector<std::pair<size_t, size_t>> runs;
        PostingBlock postings;
    };

    Bm25Index() = default;
    // A copy points its documents' term lists at its own terms, and shares the restored
    // blocks (which nothing changes) with the original.
    Bm25Index(const Bm25Index& other);
    Bm25Index& operator=(const Bm25Index& other);
    Bm25Index(Bm25Index&&) noexcept = default;
    Bm25Index& operator=(Bm25Index&&) noexcept = default;

    void index_document(uint64_t id, std::string_view text);
    void remove_document(uint64_t id);
    // Best first (descending score, equal scores by ascending id), at most k.
    [[nodiscard]] std::vector<std::pair<uint64_t, float>> search(
        std::string_view query, size_t k, const std::unordered_set<uint64_t>* allowed = nullptr) const;
    // The same without a filter, each score divided by the best one when it is positive.
    [[nodiscard]] std::vector<std::pair<uint64_t, float>> search_normalized(std::string_view query, size_t k) const;

    // Every term with its postings, in no particular order.
    template <typename F>
    void each_term(F&& f) const {
        for (const auto& [term, list] : postings_) f(term, list);
    }
    // Every document with its token count, in no particular order.
    [[nodiscard]] const std::unordered_map<uint64_t, uint64_t>& document_lengths() const { return doc_lengths_; }

    // A stored tokenisation of documents not in the index yet, as index_document would have
    // made it from their texts: the runs of `restored` are the postings of its terms for
    // these documents, and `lengths` their token counts. A term new to the index keeps its
    // run in the block. Each document's own list of terms, which only a removal needs, is
    // made at the first removal after a restore, in one pass.
    void restore(RestoredTerms restored, std::span<const std::pair<uint64_t, uint64_t>> lengths);

    [[nodiscard]] size_t document_count() const { return doc_lengths_.size(); }
    [[nodiscard]] uint64_t total_length() const;
    [[nodiscard]] const PostingList* postings(const std::string& term) const;

    float k1 = 1.2f;
    float b = 0.75f;

private:
    // Puts every restored document's terms into doc_terms_.
    void link_restored();

    // The blocks restores left, before the lists that may hold runs of them.
    std::vector<std::shared_ptr<const PostingBlock>> blocks_;
    std::unordered_map<std::string, PostingList> postings_;
    std::unordered_map<uint64_t, uint64_t> doc_lengths_;
    // Each document's distinct terms, as the keys of postings_ (whose nodes never move; a
    // key goes only once no document has that term).
    std::unordered_map<uint64_t, std::vector<const std::string*>> doc_terms_;
    // Restored documents whose terms are not in doc_terms_ yet, ascending.
    std::vector<uint64_t> unlinked_;
    std::optional<uint64_t> total_length_ = 0;
};

}  // namespace pelmora
