// Hybrid search: the term splitter and trigram sets, the score and its 0.02 cut, limits,
// ties, filters and the first-chunk rule of overview questions.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/runtime/local_store/hybrid_search.h"
#include "engine/runtime/local_store/store_file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

using testing::StoreFolder;
using Terms = std::vector<std::string>;
using Trigrams = std::set<std::string>;

TEST(SplitTerms, Table) {
    struct Case {
        std::string text;
        Terms want;
    } cases[] = {
        {"Hello, World! a b", {"hello", "world"}},
        {"x1 22 7 x1", {"x1", "22", "x1"}},
        {"\xc3\x84" "BC Stra\xc3\x9f" "e", {"\xc3\xa4" "bc", "stra\xc3\x9f" "e"}},
        // Full mapping: one capital I with a dot lower-cases to two characters, so it stands alone.
        {"\xc4\xb0", {"i\xcc\x87"}},
        {"\xce\xa3\xce\x91\xce\xa3", {"\xcf\x83\xce\xb1\xcf\x83"}},  // no final-sigma context per character
        {"snake_case-word\tend\n", {"snake", "case", "word", "end"}},
        {"\xd9\xa3\xd9\xa4 \xe2\x85\xa0\xe2\x85\xa1", {"\xd9\xa3\xd9\xa4", "\xe2\x85\xb0\xe2\x85\xb1"}},  // Arabic-Indic digits, Roman numerals
        {"", {}},
        {"\xff\xfe" "ab", {"ab"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_terms(c.text), c.want) << c.text;
}

TEST(CharTrigrams, Table) {
    struct Case {
        std::string text;
        Trigrams want;
    } cases[] = {
        {"ab", {}},
        {"a b", {"a b"}},
        {"A-B-C", {"abc"}},
        {"ab\ncd", {"abc", "bcd"}},  // a line break joins the words
        {"   x", {"  x"}},
        {"     ", {}},
        {"ab  c", {"ab ", "b  ", "  c"}},
        {"\xc3\x84\xc3\x96\xc3\x9c", {"\xc3\xa4\xc3\xb6\xc3\xbc"}},
        {"a\tb", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(char_trigrams(c.text), c.want) << c.text;
}

TEST(SearchScore, CutAndLimits) {
    EXPECT_FALSE(search_score_kept(0.02f));
    EXPECT_TRUE(search_score_kept(std::nextafter(0.02f, 1.0f)));
    EXPECT_FALSE(search_score_kept(0.0f));
    EXPECT_EQ(search_score(1.0f, 0.0f), 0.28f);
    EXPECT_EQ(effective_search_limit(0), 1u);
    EXPECT_EQ(effective_search_limit(1), 1u);
    EXPECT_EQ(effective_search_limit(20), 20u);
    EXPECT_EQ(effective_search_limit(50), 20u);
}

// A store over a written file, so chunks take exactly the fields a test gives them.
class Search : public ::testing::Test {
protected:
    void add_chunk(const std::string& doc, const std::string& filename, const std::string& section, uint64_t index,
                   const std::string& text, const std::string& project = "p") {
        data.chunks.push_back(StoredChunk{doc, project, filename, filename, section, index, text});
    }
    std::shared_ptr<LocalProjectStore> open() {
        data.projects = {ProjectRecord{.id = "p", .name = "P"}, ProjectRecord{.id = "q", .name = "Q"}};
        testing::write_file(f.file, render_store_file(data));
        return f.open();
    }
    std::vector<RagHit> find(const std::string& query, uint64_t limit = 5,
                             const std::optional<std::vector<std::string>>& ids = std::nullopt) {
        auto hits = store->search("p", query, limit, ids);
        EXPECT_TRUE(hits.has_value());
        return hits ? *hits : std::vector<RagHit>{};
    }
    StoreFolder f;
    ProjectStoreData data;
    std::shared_ptr<LocalProjectStore> store;
};

TEST_F(Search, ScoresOfAHandExample) {
    add_chunk("d1", "a.md", "", 1, "apple pie");
    add_chunk("d2", "b.md", "", 1, "banana bread");
    store = open();
    auto hits = find("apple");
    ASSERT_EQ(hits.size(), 1u);
    const RagHit& h = hits[0];
    EXPECT_EQ(h.doc_id, "d1");
    EXPECT_EQ(h.content, "apple pie");
    EXPECT_EQ(h.chunk_index, 1u);
    // N = 2, df = 1, both lengths 3 ("md" and two words): idf = ln 2 and the length factor 1.
    EXPECT_NEAR(h.lexical_score, std::log(2.0f), 1e-6);
    EXPECT_EQ(h.semantic_score, 1.0f);
    EXPECT_EQ(h.score, search_score(h.semantic_score, h.lexical_score));

    // A repeated query word counts twice.
    auto twice = find("apple apple");
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].lexical_score, 2 * h.lexical_score);
}

TEST_F(Search, FileNameMatchesOnlyLexically) {
    add_chunk("d1", "zebra.md", "Stripes", 1, "nothing about it here");
    add_chunk("d2", "other.md", "", 1, "more text of other kinds");
    store = open();
    auto hits = find("zebra stripes");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_GT(hits[0].lexical_score, 0.0f);
    EXPECT_EQ(hits[0].semantic_score, 0.0f);
}

TEST_F(Search, OneLetterQueriesAndTheCutJustAbove) {
    add_chunk("d1", "x.md", "", 1, "qq a bq");
    add_chunk("d2", "y.md", "", 1, "nothing in common");
    store = open();
    EXPECT_TRUE(find("a").empty());
    EXPECT_TRUE(find("a.").empty());
    EXPECT_TRUE(find(" \t\n").empty());
    // "xa b c d e f g h": 14 trigrams, one term ("xa") that no chunk holds. The first chunk
    // holds only "a b": 0.28 x 1/14 is one step above the float 0.02, so it is kept.
    ASSERT_EQ(char_trigrams("xa b c d e f g h").size(), 14u);
    auto hits = find("xa b c d e f g h");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_id, "d1");
    EXPECT_EQ(hits[0].lexical_score, 0.0f);
    EXPECT_EQ(hits[0].semantic_score, 1.0f / 14.0f);
    EXPECT_GT(hits[0].score, 0.02f);
    // Two one-letter words: no term, one trigram.
    auto ab = find("a b");
    ASSERT_EQ(ab.size(), 1u);
    EXPECT_EQ(ab[0].semantic_score, 1.0f);
}

TEST_F(Search, LimitsTiesAndFilters) {
    for (int i = 0; i < 30; ++i) add_chunk("d" + std::to_string(i), "same.md", "", 1, "identical words here");
    add_chunk("other", "o.md", "", 1, "identical words here", "q");
    store = open();
    EXPECT_EQ(find("identical", 0).size(), 1u);
    EXPECT_EQ(find("identical", 50).size(), 20u);
    auto hits = find("identical", 20);
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].doc_id, "d" + std::to_string(i));  // store order
    auto some = find("identical", 5, std::vector<std::string>{"d7", "d3", "other"});
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].doc_id, "d3");
    EXPECT_EQ(some[1].doc_id, "d7");
    EXPECT_TRUE(find("identical", 5, std::vector<std::string>{}).empty());
    EXPECT_TRUE(store->search("nobody", "identical", 5, std::nullopt)->empty());
}

TEST_F(Search, RankedByScoreLargerFirst) {
    add_chunk("weak", "w.md", "", 1, "a mention of rivers among other things and many more words to lengthen it");
    add_chunk("strong", "s.md", "Rivers", 1, "rivers rivers rivers");
    add_chunk("none", "n.md", "", 1, "deserts");
    store = open();
    auto hits = find("rivers");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_id, "strong");
    EXPECT_EQ(hits[1].doc_id, "weak");
    EXPECT_GT(hits[0].score, hits[1].score);
}

TEST_F(Search, FirstChunkRule) {
    add_chunk("d1", "a.pdf", "", 0, "Cover page of the report");
    add_chunk("d1", "a.pdf", "Results", 1, "the author measured rainfall");
    add_chunk("d2", "b.pdf", "Intro", 0, "Second document begins");
    add_chunk("d3", "c.pdf", "", 0, "Third document begins");
    store = open();
    // Nothing scores, but the question is about the document as a whole.
    auto overview = find("summary?");
    ASSERT_EQ(overview.size(), 2u);
    EXPECT_EQ(overview[0].doc_id, "d1");
    EXPECT_EQ(overview[0].section_title, "Page 1 / Cover");
    EXPECT_EQ(overview[0].score, 0.95f);
    EXPECT_EQ(overview[0].lexical_score, 0.0f);
    EXPECT_EQ(overview[0].semantic_score, 0.95f);
    EXPECT_EQ(overview[1].doc_id, "d2");
    EXPECT_EQ(overview[1].section_title, "Intro");
    EXPECT_EQ(find("summary?", 1).size(), 1u);

    // Ranked hits without a first chunk come after the first chunks.
    auto author = find("author rainfall");
    ASSERT_EQ(author.size(), 3u);
    EXPECT_EQ(author[0].chunk_index, 0u);
    EXPECT_EQ(author[1].chunk_index, 0u);
    EXPECT_EQ(author[2].chunk_index, 1u);
    EXPECT_EQ(author[2].doc_id, "d1");

    // A ranking that already holds a first chunk stands alone.
    auto title = find("title of the second document");
    ASSERT_FALSE(title.empty());
    for (const RagHit& h : title) EXPECT_NE(h.score, 0.95f);
    EXPECT_EQ(title[0].doc_id, "d2");
}

TEST_F(Search, UnicodeTermsMatchAcrossCase) {
    add_chunk("d1", "g.md", "", 1, "\xce\x9a\xce\x91\xce\x9b\xce\x97\xce\x9c\xce\x95\xce\xa1\xce\x91 \xcf\x83\xce\xb5 \xcf\x8c\xce\xbb\xce\xbf\xcf\x85\xcf\x82");
    store = open();
    auto hits = find("\xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1");  // accent differs: no term
    auto same = find("\xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xb5\xcf\x81\xce\xb1");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_GT(same[0].lexical_score, 0.0f);
    EXPECT_EQ(same[0].semantic_score, 1.0f);
    for (const RagHit& h : hits) EXPECT_EQ(h.lexical_score, 0.0f);
}

}  // namespace
}  // namespace halvoren
