#include "engine/runtime/tokenizer/tokenizer.h"

#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

using Ids = std::vector<uint32_t>;
const std::string kMark = "\xE2\x96\x81";

// GPT-2 mapped form of a byte string.
std::string mapped(std::string_view bytes) {
    std::string out;
    for (char c : bytes) platform::append_utf8(out, gpt2_byte_to_char(static_cast<unsigned char>(c)));
    return out;
}

Tokenizer make(TokenizerSource s) {
    auto t = Tokenizer::create(std::move(s));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// A byte-level vocabulary holding every single byte, so each piece decodes back exactly.
// Pieces are observed through merges that never apply: each piece without merges comes out
// as one id per byte, and a whole piece that is a token comes out as its id.
struct ByteLevelVocab {
    TokenizerSource source;
    ByteLevelVocab() {
        source.byte_level = true;
        for (int b = 0; b < 256; ++b) source.tokens.push_back(mapped(std::string(1, static_cast<char>(b))));
        source.merges = {"\xC4\xA0 x"};  // non-empty so the rank loop runs
    }
    uint32_t add(std::string_view bytes) {
        const std::string text = mapped(bytes);
        for (size_t id = 0; id < source.tokens.size(); ++id) {
            if (source.tokens[id] == text) return static_cast<uint32_t>(id);  // first id wins
        }
        source.tokens.push_back(text);
        return static_cast<uint32_t>(source.tokens.size() - 1);
    }
};

TEST(TokenizerTest, CreateBuildsDerivedTables) {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>", "<0x0a>", "<0xA>", "<0x0G>", "dup", "dup", "<|im_end|>", "<|ctl|>", "<|user|>", ""};
    s.token_types = {2, 3, 3, 6, 1, 1, 1, 1, 1, 3, 4, 3};  // shorter lists are padded
    s.scores = {0.5f};
    s.merges = {"a b c", "nospace", "a  b", "x y", "x y"};
    s.eos_id = 9;
    s.eot_id = 77;  // taken as given, not checked against n
    auto t = make(std::move(s));

    EXPECT_EQ(t.vocab_size(), 12u);
    EXPECT_EQ(t.scores().size(), 12u);
    EXPECT_EQ(t.scores()[3], 0.0f);
    EXPECT_EQ(t.byte_tokens()[10], 3u);
    EXPECT_EQ(t.token_id("dup"), 6u);
    int filled = 0;
    for (const auto& b : t.byte_tokens()) filled += b.has_value();
    EXPECT_EQ(filled, 1);

    // Longest first, equal lengths in id order; the empty control text is left out.
    std::vector<std::pair<std::string, uint32_t>> specials = {{"<|user|>", 10}, {"<|ctl|>", 9}, {"</s>", 2}, {"<s>", 1}};
    EXPECT_EQ(t.special_tokens(), specials);

    EXPECT_TRUE(t.is_stop_token(2));   // "</s>" text
    EXPECT_TRUE(t.is_stop_token(8));   // "<|im_end|>" even as a normal token
    EXPECT_TRUE(t.is_stop_token(9));   // eos
    EXPECT_TRUE(t.is_stop_token(77));  // end of turn
    EXPECT_FALSE(t.is_stop_token(10));

    EXPECT_EQ(t.merge_count(), 3u);
    EXPECT_EQ(t.merge_rank("ab c", {0, 1}, {1, 4}), 0u);
    EXPECT_EQ(t.merge_rank("a b", {0, 1}, {1, 3}), 2u);
    EXPECT_EQ(t.merge_rank("xy", {0, 1}, {1, 2}), 4u);  // a repeated rule keeps the later rank
    EXPECT_EQ(t.merge_rank("ab", {0, 1}, {1, 2}), std::nullopt);

    EXPECT_FALSE(Tokenizer::create(TokenizerSource{}).has_value());
    EXPECT_EQ(Tokenizer::create(TokenizerSource{}).error().message(), "tokenizer error: tokenizer vocabulary cannot be empty");
}

TEST(TokenizerTest, Synthetic) {
    auto small = Tokenizer::synthetic(2);
    EXPECT_EQ(small.tokens(), (std::vector<std::string>{"<unk>", "<s>", "</s>", "<0x00>"}));
    auto t = Tokenizer::synthetic(300);
    EXPECT_EQ(t.tokens()[258], "<0xFF>");
    EXPECT_EQ(t.tokens()[259], "tok_259");
    EXPECT_EQ(t.tokens()[299], "tok_299");
    EXPECT_TRUE(t.is_stop_token(2));
    EXPECT_FALSE(t.byte_level());
    EXPECT_EQ(t.special_tokens().size(), 2u);
    // No pieces but bytes: everything falls back to byte tokens (the word mark included).
    const std::string text = "Hi \xE6\x97\xA5<s>!";
    Ids ids = t.encode(text, kBosDefault);
    EXPECT_EQ(ids.front(), 1u);
    std::string back;
    for (uint32_t id : ids) back += t.decode_token(id, true);
    EXPECT_EQ(back, "Hi" + kMark + "\xE6\x97\xA5!");
}

TEST(TokenizerTest, BosOption) {
    auto t = Tokenizer::synthetic(260);
    EXPECT_EQ(t.encode("", kBosDefault), (Ids{1}));
    EXPECT_EQ(t.encode("", kBosNone), Ids{});
    EXPECT_EQ(t.encode("", kBosAdd), (Ids{1}));
    TokenizerSource s;
    s.tokens = {"a"};
    auto no_bos = make(std::move(s));
    EXPECT_EQ(no_bos.encode("", kBosAdd), Ids{});
}

TEST(TokenizerTest, ByteLevelPieces) {
    // Each case lists the pieces the text must be cut into; each piece is made a token.
    const std::vector<std::vector<std::string>> cases = {
        {"it", "'", "s"},
        {"hello", " world"},
        {"a", "   ", "b"},
        {"x", "\r\n\r\n", "y"},
        {"123", "45"},
        {" 123", "45"},
        {"\t", "word"},
        {"caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"end", " "},
        {" !", "?"},
        {"\xC2\xA9", "x"},
    };
    for (const auto& pieces : cases) {
        ByteLevelVocab v;
        std::string text;
        Ids expected;
        for (const auto& p : pieces) {
            text += p;
            expected.push_back(v.add(p));
        }
        auto t = make(std::move(v.source));
        EXPECT_EQ(t.encode(text, kBosNone), expected) << text;
    }
}

TEST(TokenizerTest, RankMergeLoop) {
    ByteLevelVocab v;
    const uint32_t ab = v.add("ab");
    const uint32_t bc = v.add("bc");
    const uint32_t abc = v.add("abc");
    v.source.merges = {"b c", "a b", "a bc"};
    auto t = make(std::move(v.source));
    EXPECT_EQ(t.encode("abc", kBosNone), (Ids{abc}));  // whole piece is a token: one lookup
    EXPECT_EQ(t.encode("abcd", kBosNone), (Ids{abc, 'd'}));
    EXPECT_EQ(t.encode("abab", kBosNone), (Ids{ab, ab}));
    (void)bc;

    // Equal ranks are impossible, but equal pairs: the leftmost merges first.
    ByteLevelVocab w;
    const uint32_t aa = w.add("aa");
    w.source.merges = {"a a"};
    auto t2 = make(std::move(w.source));
    EXPECT_EQ(t2.encode("aaa", kBosNone), (Ids{aa, 'a'}));

    // Unknown symbols become unknown_id; without one they are dropped.
    TokenizerSource s;
    s.byte_level = true;
    s.tokens = {"<unk>", "a"};
    s.merges = {"a a"};
    s.unknown_id = 0;
    auto t3 = make(s);
    EXPECT_EQ(t3.encode("ab", kBosNone), (Ids{1, 0}));
    s.unknown_id.reset();
    auto t4 = make(s);
    EXPECT_EQ(t4.encode("ab", kBosNone), (Ids{1}));
}

TEST(TokenizerTest, ByteLevelScoreLoopWithoutMerges) {
    ByteLevelVocab v;
    v.source.merges.clear();
    const uint32_t ab = v.add("ab");
    const uint32_t bc = v.add("bc");
    v.source.scores.assign(v.source.tokens.size(), 0.0f);
    v.source.scores[bc] = 1.0f;
    v.source.scores[ab] = 0.5f;
    auto t = make(std::move(v.source));
    EXPECT_EQ(t.encode("abc", kBosNone), (Ids{'a', bc}));
}

// A SentencePiece-style vocabulary: specials, byte tokens, and a few word pieces.
TokenizerSource score_vocab() {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>"};
    s.token_types = {2, 3, 3};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        s.tokens.push_back(buf);
        s.token_types.push_back(6);
    }
    for (const char* piece : {"\xE2\x96\x81", "\xE2\x96\x81H", "\xE2\x96\x81He", "ll", "llo", "\xE2\x96\x81Hello",
                              "\xE2\x96\x81w", "or", "ld", "\xE2\x96\x81wor", "\xE2\x96\x81world", "H", "e", "l", "o", "w", "r", "d",
                              "i", "Hi", "\xE2\x96\x81Hi", "A", "B", "\xE2\x96\x81" "A", "\xE2\x96\x81\xE2\x96\x81"}) {
        s.tokens.push_back(piece);
        s.token_types.push_back(1);
        s.scores.resize(s.tokens.size() - 1, 0.0f);
        s.scores.push_back(-static_cast<float>(s.tokens.size()));
    }
    s.bos_id = 1;
    s.eos_id = 2;
    s.unknown_id = 0;
    s.add_bos = true;
    s.add_space_prefix = true;
    return s;
}

std::string pieces(const Tokenizer& t, const Ids& ids) {
    std::string out;
    for (uint32_t id : ids) out += "[" + t.tokens()[id] + "]";
    return out;
}

TEST(TokenizerTest, ScoreBasedEncoder) {
    auto t = make(score_vocab());
    struct Case {
        std::string text;
        std::string pieces;
    };
    const std::vector<Case> cases = {
        {"Hello world", "[<s>][" + kMark + "Hello][" + kMark + "world]"},
        {kMark + "Hello", "[<s>][" + kMark + "Hello]"},
        {"<s>Hi", "[<s>][<s>][" + kMark + "Hi]"},
        {"A</s>B", "[<s>][" + kMark + "A][</s>][B]"},
        {" Hi", "[<s>][" + kMark + "][" + kMark + "Hi]"},  // two word marks
        {"\xC3\xA9", "[<s>][" + kMark + "][<0xC3>][<0xA9>]"},
    };
    for (const auto& c : cases) EXPECT_EQ(pieces(t, t.encode(c.text, kBosDefault)), c.pieces) << c.text;

    // Text that continues earlier ids gets neither BOS nor the word mark of a text's start.
    const std::vector<Case> continued = {
        {"Hi", "[Hi]"},
        {" Hi", "[" + kMark + "Hi]"},
        {" </s>B", "[" + kMark + "][</s>][B]"},
    };
    for (const auto& c : continued) EXPECT_EQ(pieces(t, t.encode_continuation(c.text)), c.pieces) << c.text;

    // Without byte tokens an unknown character gives unknown_id once per byte.
    TokenizerSource s;
    s.tokens = {"<unk>", "a"};
    s.unknown_id = 0;
    auto u = make(std::move(s));
    EXPECT_EQ(u.encode("a\xE6\x97\xA5", kBosNone), (Ids{1, 0, 0, 0}));
}

TEST(TokenizerTest, SpecialSplitLongestFirst) {
    TokenizerSource s;
    s.byte_level = true;
    for (int b = 0; b < 256; ++b) s.tokens.push_back(mapped(std::string(1, static_cast<char>(b))));
    s.tokens.push_back("<|im_start|>");
    s.tokens.push_back("<|im_start|>x");
    s.token_types.assign(256, 1);
    s.token_types.push_back(3);
    s.token_types.push_back(4);
    auto t = make(std::move(s));
    EXPECT_EQ(t.encode("<|im_start|>", kBosNone), (Ids{256}));
    EXPECT_EQ(t.encode("<|im_start|>xy<|im_start|>", kBosNone), (Ids{257, 'y', 256}));
    EXPECT_EQ(t.encode("a<|im_start|>", kBosNone), (Ids{'a', 256}));
}

TEST(TokenizerTest, DecodeToken) {
    TokenizerSource s;
    s.tokens = {"<unk>", "<|im_end|>", "<think>", "\xE2\x96\x81Hello", "<0x0A>", "<0xff>", "<|thought|>", "a\xE2\x96\x81"};
    s.token_types = {2, 3, 3, 1, 6, 6, 4, 1};
    auto t = make(s);
    EXPECT_EQ(t.decode_token(0, true), "<unk>");
    EXPECT_EQ(t.decode_token(1, true), "");
    EXPECT_EQ(t.decode_token(1, false), "<|im_end|>");
    EXPECT_EQ(t.decode_token(2, true), "<think>");
    EXPECT_EQ(t.decode_token(6, true), "<|thought|>");
    EXPECT_EQ(t.decode_token(3, true), " Hello");
    EXPECT_EQ(t.decode_token(4, true), "\n");
    EXPECT_EQ(t.decode_token(5, true), "\xFF");
    EXPECT_EQ(t.decode_token(7, true), "a ");
    EXPECT_EQ(t.decode_token(8, true), "");
    EXPECT_EQ(t.decode_token(0xFFFFFFFF, false), "");

    s.byte_level = true;
    s.tokens[3] = "\xC4\xA0Hello";  // U+0120 is the mapped space
    s.tokens[7] = "\xE6\x97\xA5\xC4\x8A";  // an unmapped character passes through; U+010A is LF
    auto b = make(s);
    EXPECT_EQ(b.decode_token(3, true), " Hello");
    EXPECT_EQ(b.decode_token(4, true), "\n");
    EXPECT_EQ(b.decode_token(7, true), "\xE6\x97\xA5\n");
}

TEST(TokenizerTest, Gpt2AlphabetIsABijection) {
    std::vector<bool> seen(512, false);
    for (int b = 0; b < 256; ++b) {
        const char32_t c = gpt2_byte_to_char(static_cast<uint8_t>(b));
        ASSERT_LT(c, 512u);
        EXPECT_FALSE(seen[c]);
        seen[c] = true;
        EXPECT_EQ(gpt2_char_to_byte(c), b);
    }
    EXPECT_EQ(gpt2_byte_to_char(' '), 0x120u);
    EXPECT_EQ(gpt2_byte_to_char(0xAD), 0x143u);
    EXPECT_EQ(gpt2_char_to_byte(0x144), -1);
}

}  // namespace
}  // namespace halvoren
