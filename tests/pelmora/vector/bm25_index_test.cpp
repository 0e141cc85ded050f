/*
 * Checks how the BM25 index splits text, keeps its counts, scores matches and comes back from its
 * stored form. Small documents are indexed, and counts, postings and scores are compared with
 * values worked out by hand. Two helpers turn an index into a comparable value and into its stored
 * form, so that a restored index can go through the same changes as one built from text. Those
 * changes build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "pelmora/vector/bm25_index.h"

namespace pelmora {
namespace {

TEST(Bm25Test, Tokenizer) {
    // Tokens are lower-cased and may hold underscores and hyphens; one-byte tokens such as "7" and
    // "I" are dropped.
    EXPECT_EQ(bm25_tokenize("Hello, World! a_b x-ray 7 I"),
              (std::vector<std::string>{"hello", "world", "a_b", "x-ray"}));
    // A lone é stays because it takes two bytes, while a lone _ or - takes one and goes.
    EXPECT_EQ(bm25_tokenize("\xc3\x89t\xc3\xa9 \xc3\xa9 _ - ab-"), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "\xc3\xa9", "ab-"}));
    // ß is kept and not folded to ss. The literal is split because the hex escape would otherwise
    // take the e as another digit.
    EXPECT_EQ(bm25_tokenize("STRASSE stra\xc3\x9f" "e"), (std::vector<std::string>{"strasse", "stra\xc3\x9f" "e"}));
    EXPECT_EQ(bm25_tokenize("cat cat"), (std::vector<std::string>{"cat", "cat"}));
    EXPECT_TRUE(bm25_tokenize("a b c !!").empty());
}

TEST(Bm25Test, IndexingAndRemoval) {
    Bm25Index ix;
    ix.index_document(1, "red apple red");
    ix.index_document(2, "green apple");
    EXPECT_EQ(ix.total_length(), 5u);
    ix.index_document(1, "blue sky");
    // Indexing a known id replaces its document: 5 - 3 + 2 = 4 tokens.
    EXPECT_EQ(ix.total_length(), 4u);
    ASSERT_NE(ix.postings("apple"), nullptr);
    EXPECT_EQ(ix.postings("apple")->size(), 1u);
    EXPECT_EQ(ix.postings("red"), nullptr);
    EXPECT_EQ(ix.postings("blue")->at(0).tf, 1u);
    // A document without terms raises the document count but adds no length.
    ix.index_document(3, "!!!");
    EXPECT_EQ(ix.document_count(), 3u);
    EXPECT_EQ(ix.total_length(), 4u);
    ix.remove_document(99);
    EXPECT_EQ(ix.document_count(), 3u);
    ix.remove_document(2);
    // Document 2 was the last one holding apple. A term goes with its last posting, so the lookup
    // gives null and not an empty list.
    EXPECT_EQ(ix.postings("apple"), nullptr);
    EXPECT_EQ(ix.total_length(), 2u);
    ix.remove_document(3);  // a document without terms
    EXPECT_EQ(ix.document_count(), 1u);
}

TEST(Bm25Test, Search) {
    Bm25Index ix;
    EXPECT_TRUE(ix.search("cat", 5).empty());
    ix.index_document(5, "cat dog");
    ix.index_document(3, "cat dog");
    ix.index_document(9, "fish");
    EXPECT_TRUE(ix.search("a b", 5).empty());
    EXPECT_TRUE(ix.search("cat", 0).empty());
    auto r = ix.search("cat", 5);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 3u);  // equal scores: ascending id
    EXPECT_EQ(r[1].first, 5u);
    EXPECT_EQ(r[0].second, r[1].second);
    // A term repeated in the query counts once.
    EXPECT_EQ(ix.search("cat cat", 5), r);
    // Hand-computed score: N=3, df=2, avgdl=5/3, dl=2, tf=1.
    float n = 3, df = 2, avgdl = 5.0f / 3.0f;
    // ln(1.5 / 2.5 + 1) = ln 1.6, about 0.470.
    float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    // 2 / (5/3) = 1.2, so (0.9 + 0.25) * 1.2 + 1 = 2.38 and the score is about 0.434. The
    // comparison is exact, so the order of the float operations counts.
    float denom = ((2.0f / avgdl) * 0.75f + (1.0f - 0.75f)) * 1.2f + 1.0f;
    EXPECT_EQ(r[0].second, ((1.0f * (1.2f + 1.0f)) * idf) / denom);
    std::unordered_set<uint64_t> allowed{5};
    auto f = ix.search("cat fish", 5, &allowed);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, 5u);
    auto top1 = ix.search("cat", 1);
    ASSERT_EQ(top1.size(), 1u);
    EXPECT_EQ(top1[0].first, 3u);
    // Document 9 leads because fish is the rarer term and the document is shorter than average;
    // normalising brings the best score to 1.
    auto norm = ix.search_normalized("fish cat", 5);
    ASSERT_EQ(norm.size(), 3u);
    EXPECT_EQ(norm[0].second, 1.0f);
    EXPECT_EQ(norm[0].first, 9u);
    EXPECT_LT(norm[1].second, 1.0f);
}

TEST(Bm25Test, IdfFloor) {
    Bm25Index ix;
    for (uint64_t i = 0; i < 10; ++i) ix.index_document(i, "common");
    auto r = ix.search("common", 1);
    ASSERT_EQ(r.size(), 1u);
    // The plain idf would be ln(0.5 / 10.5 + 1), about 0.047, so the floor of 0.1 applies. Lengths
    // equal the average, which makes the denominator 2.2 and the score about 0.1.
    float denom = ((1.0f / 1.0f) * 0.75f + 0.25f) * 1.2f + 1.0f;
    EXPECT_EQ(r[0].second, (2.2f * 0.1f) / denom);
}

// Everything a search or a stored tokenisation can see of an index: each term's postings in
// their order, each document's token count, and the total.
using Bm25Contents = std::tuple<std::map<std::string, std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>>,
                                std::map<uint64_t, uint64_t>, uint64_t>;
Bm25Contents contents(const Bm25Index& ix) {
    Bm25Contents out;
    ix.each_term([&](const std::string& term, const Bm25Index::PostingList& list) {
        // The entry is made before its postings are read, so a term left with an empty list would
        // show up as a difference.
        auto& mine = std::get<0>(out)[term];
        for (const auto& p : list) mine.emplace_back(p.doc, p.tf, p.length);
    });
    std::get<1>(out).insert(ix.document_lengths().begin(), ix.document_lengths().end());
    std::get<2>(out) = ix.total_length();
    return out;
}

// The stored form of an index's tokenisation, as an owner hands it back to restore: terms
// with their runs in one block.
Bm25Index restored_copy(const Bm25Index& from) {
    Bm25Index::RestoredTerms r;
    from.each_term([&](const std::string& term, const Bm25Index::PostingList& list) {
        r.terms.push_back(term);
        const size_t begin = r.postings.size();
        r.postings.insert(r.postings.end(), list.begin(), list.end());
        // A run is a half-open range in the shared block: two postings followed by one give (0, 2)
        // and (2, 3).
        r.runs.emplace_back(begin, r.postings.size());
    });
    std::vector<std::pair<uint64_t, uint64_t>> lengths(from.document_lengths().begin(), from.document_lengths().end());
    std::sort(lengths.begin(), lengths.end());
    Bm25Index ix;
    ix.restore(std::move(r), lengths);
    return ix;
}

// A restored index keeps its postings in the block they came in until a change copies a
// term's run out: every change must then act as it does on an index built by tokenising,
// and never reach a copy that shares the block.
TEST(Bm25Test, RestoredPostingsChangeAsTokenisedOnes) {
    Bm25Index built;
    built.index_document(1, "red apple red");
    built.index_document(2, "green apple");
    built.index_document(3, "blue sky apple");
    built.index_document(5, "!!!");  // no terms
    Bm25Index restored = restored_copy(built);
    ASSERT_EQ(contents(restored), contents(built));
    const Bm25Contents before = contents(built);
    const Bm25Index shared = restored;  // shares the block

    struct Step {
        const char* what;
        std::function<void(Bm25Index&)> change;
    };
    // The steps add up. Removing 2 drops green, replacing 1 brings it back, and removing 3 at the
    // end drops both blue and apple while sky lives on in document 4.
    const Step steps[] = {
        {"a new document with restored and new terms", [](Bm25Index& ix) { ix.index_document(4, "red sky plum"); }},
        {"a restored document removed", [](Bm25Index& ix) { ix.remove_document(2); }},
        {"a restored document replaced", [](Bm25Index& ix) { ix.index_document(1, "green green"); }},
        {"a document without terms removed", [](Bm25Index& ix) { ix.remove_document(5); }},
        {"the last document of a term removed", [](Bm25Index& ix) { ix.remove_document(3); }},
    };
    for (const Step& step : steps) {
        step.change(built);
        step.change(restored);
        EXPECT_EQ(contents(restored), contents(built)) << step.what;
        for (const char* q : {"apple", "red", "sky", "green plum"})
            EXPECT_EQ(restored.search(q, 10), built.search(q, 10)) << step.what << ": " << q;
        EXPECT_EQ(contents(shared), before) << step.what;
    }
}

}  // namespace
}  // namespace pelmora
