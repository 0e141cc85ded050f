#include "pelmora/pel/pel_tokenizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmora {
namespace {

TEST(PelTokenizer, VocabularyIdsAreFixed) {
    PelTokenizer tok;
    ASSERT_EQ(tok.vocab_size(), 532u);
    EXPECT_EQ(tok.max_piece_len(), 16u);
    struct Case {
        const char* text;
        int64_t id;
    };
    const Case cases[] = {
        {"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"[MASK]", 4}, {" ", 5}, {"~", 99},
        {"s", 88}, {"true", 100}, {"##true", 101}, {"false", 102}, {"urgent", 118}, {"refund", 148},
        {"##a", 198}, {"##i", 205}, {"sicher", 530}, {"##sicher", 531},
    };
    for (const Case& c : cases) EXPECT_EQ(tok.id_of(c.text), c.id) << c.text;
    // Each entry's id is its position, and no text repeats.
    for (size_t i = 0; i < tok.vocab_size(); ++i) EXPECT_EQ(tok.id_of(tok.tokens()[i]), static_cast<int64_t>(i));
}

TEST(PelTokenizer, TokenizeExamples) {
    PelTokenizer tok;
    auto id = [&](const char* t) { return static_cast<uint32_t>(tok.id_of(t)); };
    struct Case {
        const char* text;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {"", {2, 3}},
        {"   \t ", {2, 3}},
        {"Refunds", {2, 148, 88, 3}},
        {"URGENT", {2, 118, 3}},
        {"urgent", {2, 118, 3}},
        {"unverifiedunverified", {2, id("unverified"), id("##unverified"), 3}},
        {"ba", {2, id("b"), 198, 3}},
        {"o'clock", {2, id("o"), id("c"), id("l"), id("o"), id("c"), id("k"), 3}},
        {"e-mail", {2, id("e"), id("m"), 198, 205, id("l"), 3}},
        {"[CLS]", {2, id("c"), id("l"), id("s"), 3}},
        // Outside printable ASCII and not part of a known piece: one [UNK] per character.
        {"\xC3\xA9\xE4\xB8\xAD", {2, 1, 1, 3}},
        {"x\xC3\xA9y", {2, id("x"), 1, id("y"), 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(tok.tokenize(c.text), c.ids) << c.text;
}

TEST(PelTokenizer, SplitsAtAsciiPunctuationOnly) {
    PelTokenizer tok;
    auto user_id = tok.tokenize("user_id");
    auto user = tok.tokenize("user");
    auto ident = tok.tokenize("id");
    std::vector<uint32_t> joined(user.begin(), user.end() - 1);
    joined.insert(joined.end(), ident.begin() + 1, ident.end());
    EXPECT_EQ(user_id, joined);
}

TEST(PelTokenizer, LongWordIsCoveredPieceByPiece) {
    PelTokenizer tok;
    // 20 bytes: no piece covers it whole; the first candidate is cut at 16 bytes.
    auto ids = tok.tokenize("remboursementsxyzab");
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids[1], static_cast<uint32_t>(tok.id_of("remboursement")));
    EXPECT_EQ(ids.back(), 3u);
    // A 16-byte cut may fall inside a multi-byte character; it backs up to the boundary.
    auto wide = tok.tokenize("aaaaaaaaaaaaaaa\xC3\xA9");
    EXPECT_EQ(wide.front(), 2u);
    EXPECT_EQ(wide[wide.size() - 2], 1u);
}

}  // namespace
}  // namespace pelmora
