// The model-named splits of byte-level text: the piece tables below were cut by the
// published split expressions (run as JavaScript regular expressions, which the npm
// tokenizer packages agree with on these texts), and the choice made from
// "tokenizer.ggml.pre" at load.
#include "engine/runtime/tokenizer/pre_tokenizer.h"
#include "engine/runtime/tokenizer/tokenizer.h"

#include "engine/core/gguf_model.h"
#include "platform/unicode.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace halvoren {
namespace {

std::string join(const std::vector<std::string>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
}

// Matching is exact. Several aliases share one rule set, but a change of case, a trailing space or
// an empty name gives nullopt rather than the nearest match.
TEST(PreTokenizerTest, NamesFromTheFile) {
    const std::vector<std::pair<std::string, std::optional<PreTokenizer>>> cases = {
        {"llama-bpe", PreTokenizer::llama3}, {"llama3", PreTokenizer::llama3}, {"llama-v3", PreTokenizer::llama3},
        {"qwen2", PreTokenizer::qwen2},      {"gpt-2", PreTokenizer::gpt2},    {"gpt2", PreTokenizer::gpt2},
        {"default", PreTokenizer::gpt2},     {"", std::nullopt},               {"Llama-BPE", std::nullopt},
        {"qwen2 ", std::nullopt},            {"tekken", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(pre_tokenizer_from_name(name), want) << "[" << name << "]";
}

// Each case stores only the expected pieces; the input is those pieces joined, so text and
// expectation cannot drift apart. The ten gpt2 texts at the top come again under llama3 and qwen2,
// so the cuts can be compared row by row.
TEST(PreTokenizerTest, PiecesFollowTheNamedExpression) {
    struct Case {
        PreTokenizer pre;
        std::vector<std::string> pieces;
    };
    // The rule sets differ in a few places. Digits: "1234567" stays whole under gpt2, gives 123,
    // 456, 7 under llama3 and seven pieces under qwen2, and only gpt2 joins a leading space to a
    // number. Contractions: gpt2 knows just the lower-case forms, so "'S" is cut in two there.
    // Line breaks: llama3 and qwen2 end a run of spaces after its last newline and attach a
    // newline to the symbols before it, as in "{\n". Words: those two also take in one leading
    // character such as a tab or a quote, as in "\tc".
    const std::vector<Case> cases = {
        {PreTokenizer::gpt2, {"it", "'s", " IT", "'", "S", " they", "'", "RE", " '", "sun", " we", "'d"}},
        {PreTokenizer::gpt2, {"Stop", ".", " ", " Then", " ", " go"}},
        {PreTokenizer::gpt2, {"a", "\x0A\x0A ", " b", "\x09", "c", " \x0A", " d"}},
        {PreTokenizer::gpt2, {"x", "  \x0A\x0A\x09", " y"}},
        {PreTokenizer::gpt2, {"trailing", "  "}},
        {PreTokenizer::gpt2, {"1234567", " x", "12", " \xC2\xB2\xC2\xB3", " \xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"}},
        {PreTokenizer::gpt2, {"a", "::", "b", " _", "name", " __", "init", "__", " p", "->", "q"}},
        {PreTokenizer::gpt2, {"{", "\x0A", "\x09", "\x22", "k", "\x22:", " [", "1", "],", "\x0A", "}", "\x0A"}},
        {PreTokenizer::gpt2, {"na\xC3\xAFve", " \xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", " e", "\xCC\x81", "x"}},
        {PreTokenizer::gpt2, {"\xC2\xA0", "word", " ", "\xE3\x80\x80", "\xE8\xAA\x9E"}},
        {PreTokenizer::llama3, {"it", "'s", " IT", "'S", " they", "'RE", " '", "sun", " we", "'d"}},
        {PreTokenizer::llama3, {"Stop", ".", " ", " Then", " ", " go"}},
        {PreTokenizer::llama3, {"a", "\x0A\x0A", " ", " b", "\x09" "c", " \x0A", " d"}},
        {PreTokenizer::llama3, {"x", "  \x0A\x0A", "\x09", " y"}},
        {PreTokenizer::llama3, {"trailing", "  "}},
        {PreTokenizer::llama3, {"123", "456", "7", " x", "12", " ", "\xC2\xB2\xC2\xB3", " ", "\xD9\xA3\xD9\xA4\xD9\xA5", "\xD9\xA6"}},
        {PreTokenizer::llama3, {"a", "::", "b", " _", "name", " __", "init", "__", " p", "->", "q"}},
        {PreTokenizer::llama3, {"{\x0A", "\x09", "\x22k", "\x22:", " [", "1", "],\x0A", "}\x0A"}},
        {PreTokenizer::llama3, {"na\xC3\xAFve", " \xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", " e", "\xCC\x81x"}},
        {PreTokenizer::llama3, {"\xC2\xA0word", " ", "\xE3\x80\x80\xE8\xAA\x9E"}},
        {PreTokenizer::qwen2, {"it", "'s", " IT", "'S", " they", "'RE", " '", "sun", " we", "'d"}},
        {PreTokenizer::qwen2, {"Stop", ".", " ", " Then", " ", " go"}},
        {PreTokenizer::qwen2, {"a", "\x0A\x0A", " ", " b", "\x09" "c", " \x0A", " d"}},
        {PreTokenizer::qwen2, {"x", "  \x0A\x0A", "\x09", " y"}},
        {PreTokenizer::qwen2, {"trailing", "  "}},
        {PreTokenizer::qwen2, {"1", "2", "3", "4", "5", "6", "7", " x", "1", "2", " ", "\xC2\xB2", "\xC2\xB3", " ", "\xD9\xA3", "\xD9\xA4", "\xD9\xA5", "\xD9\xA6"}},
        {PreTokenizer::qwen2, {"a", "::", "b", " _", "name", " __", "init", "__", " p", "->", "q"}},
        {PreTokenizer::qwen2, {"{\x0A", "\x09", "\x22k", "\x22:", " [", "1", "],\x0A", "}\x0A"}},
        {PreTokenizer::qwen2, {"na\xC3\xAFve", " \xE4\xB8\xAD\xE6\x96\x87", " \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", " e", "\xCC\x81x"}},
        {PreTokenizer::qwen2, {"\xC2\xA0word", " ", "\xE3\x80\x80\xE8\xAA\x9E"}},
        // Invalid bytes are symbols of their own class, outside letters, numbers and spaces.
        {PreTokenizer::llama3, {"\xFF\xFE", "ab", " \xC3", "x"}},
        {PreTokenizer::gpt2, {"\xFF\xFE", "ab", " \xC3", "x"}},
    };
    for (const auto& c : cases) {
        const std::string text = join(c.pieces);
        const auto got = split_pre_tokenizer_pieces(c.pre, text);
        // The splitter returns views into text, so they are copied to strings for the comparison,
        // and text has to outlive them.
        const std::vector<std::string> pieces(got.begin(), got.end());
        EXPECT_EQ(pieces, c.pieces) << pre_tokenizer_name(c.pre) << ": [" << text << "]";
    }
    // No text means no pieces, not one empty piece.
    for (PreTokenizer pre : {PreTokenizer::gpt2, PreTokenizer::llama3, PreTokenizer::qwen2}) {
        EXPECT_TRUE(split_pre_tokenizer_pieces(pre, "").empty());
    }
    // fixed_table, the choice when a file names no known rule set, must cut exactly as
    // split_byte_level_pieces does.
    EXPECT_EQ(split_pre_tokenizer_pieces(PreTokenizer::fixed_table, "it's  x\n"), split_byte_level_pieces("it's  x\n"));
}

// Every byte a token of its own: whatever the split, the ids must give the bytes back.
Tokenizer byte_tokenizer(PreTokenizer pre) {
    TokenizerSource s;
    s.byte_level = true;
    s.pre_tokenizer = pre;
    // Pushing in byte order makes each id equal its byte value. The text goes through the GPT-2
    // byte alphabet because byte-level vocabularies hold their tokens in that mapped form.
    for (int b = 0; b < 256; ++b) {
        std::string t;
        platform::append_utf8(t, gpt2_byte_to_char(static_cast<uint8_t>(b)));
        s.tokens.push_back(t);
    }
    // C4 A0 is U+0120, the mapped space, so this is the token " a" with id 256. The literal is
    // split because the "a" would otherwise be read as one more hex digit of the escape.
    s.tokens.push_back("\xC4\xA0" "a");
    s.merges = {"\xC4\xA0 a"};
    return std::move(*Tokenizer::create(std::move(s)));
}

TEST(PreTokenizerTest, RandomBytesSplitWholeAndRoundTrip) {
    // Drawn from one byte at a time, so the multi-byte characters seldom come out whole and broken
    // sequences are a regular part of the input.
    static const std::string kAlphabet =
        " \n\r\t\v0123456789abcXYZ'sStTdD_:.{}\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xC2\xA0\xE3\x80\x80\xCC\x81\xD9\xA3";
    // The fixed seed gives the same texts on each run, so a failure can be repeated. The generator
    // is not reset between rule sets, so they do not share their texts.
    std::mt19937_64 rng(33);
    for (PreTokenizer pre : {PreTokenizer::gpt2, PreTokenizer::llama3, PreTokenizer::qwen2}) {
        const Tokenizer t = byte_tokenizer(pre);
        for (int i = 0; i < 20000; ++i) {
            std::string text;
            const int n = static_cast<int>(rng() % 32);
            for (int k = 0; k < n; ++k) {
                // One draw makes both choices: the remainder picks the source, with one chance in
                // five of an arbitrary byte, and the bits from 8 up pick the byte.
                const auto r = rng();
                if (r % 5 == 0) {
                    text.push_back(static_cast<char>(r >> 8));  // invalid UTF-8 included
                } else {
                    text.push_back(kAlphabet[(r >> 8) % kAlphabet.size()]);
                }
            }
            // The offset at which the next piece must start. Comparing pointers proves more than
            // comparing contents: pieces must be views into text, in order, with no gap or
            // overlap.
            size_t covered = 0;
            for (const auto piece : split_pre_tokenizer_pieces(pre, text)) {
                ASSERT_FALSE(piece.empty());
                ASSERT_EQ(piece.data(), text.data() + covered);
                covered += piece.size();
            }
            ASSERT_EQ(covered, text.size());
            std::string back;
            for (uint32_t id : t.encode(text, kBosNone)) back += t.decode_token(id, false);
            ASSERT_EQ(back, text) << pre_tokenizer_name(pre);
        }
    }
}

struct Loaded {
    std::optional<Tokenizer> tokenizer;
    std::string stderr_text;
};

// Writes a three-token GGUF file, opens it and builds a tokenizer from it. A pre of nullopt leaves
// the key out of the file, which is a different case from an unknown name.
Loaded load_with_pre(const char* model, std::optional<std::string> pre) {
    testing::GgufWriter w;
    w.kv_string("tokenizer.ggml.model", model).kv_string_array("tokenizer.ggml.tokens", {"a", "b", "ab"});
    if (std::string(model) == "gpt2") w.kv_string_array("tokenizer.ggml.merges", {"a b"});
    if (pre) w.kv_string("tokenizer.ggml.pre", *pre);
    testing::TempDir dir;
    const std::string path = w.write(dir.file("t.gguf"));
    auto opened = GgufModel::open(path);
    EXPECT_TRUE(opened.has_value());
    Loaded out;
    ::testing::internal::CaptureStderr();
    // The capture spans only this call, so anything printed while writing or opening the file does
    // not count.
    auto built = Tokenizer::from_gguf(path, *opened);
    out.stderr_text = ::testing::internal::GetCapturedStderr();
    // EXPECT, because a fatal ASSERT needs a function returning void; callers assert on the
    // tokenizer instead.
    EXPECT_TRUE(built.has_value());
    if (built) out.tokenizer = std::move(*built);
    return out;
}

TEST(PreTokenizerTest, ChosenOnceAtLoad) {
    const std::vector<std::pair<std::optional<std::string>, PreTokenizer>> known = {
        {"llama-bpe", PreTokenizer::llama3}, {"qwen2", PreTokenizer::qwen2}, {"gpt-2", PreTokenizer::gpt2},
        {std::nullopt, PreTokenizer::fixed_table},
    };
    for (const auto& [name, want] : known) {
        const Loaded l = load_with_pre("gpt2", name);
        ASSERT_TRUE(l.tokenizer);
        EXPECT_EQ(l.tokenizer->pre_tokenizer(), want);
        EXPECT_EQ(l.stderr_text, "");
    }

    // An unknown name does not fail the load. It falls back to fixed_table with a warning, whereas
    // a missing key falls back silently.
    const Loaded unknown = load_with_pre("gpt2", "tekken");
    ASSERT_TRUE(unknown.tokenizer);
    EXPECT_EQ(unknown.tokenizer->pre_tokenizer(), PreTokenizer::fixed_table);
    EXPECT_EQ(unknown.stderr_text,
              "warning: unknown pre-tokenizer \"tekken\" in `tokenizer.ggml.pre`; using the fixed piece rules\n");

    // The score-based encoder cuts no pieces, so a name there is neither used nor warned about.
    for (const char* name : {"llama-bpe", "tekken"}) {
        const Loaded score = load_with_pre("llama", std::string(name));
        ASSERT_TRUE(score.tokenizer);
        EXPECT_FALSE(score.tokenizer->byte_level());
        EXPECT_EQ(score.tokenizer->pre_tokenizer(), PreTokenizer::fixed_table);
        EXPECT_EQ(score.stderr_text, "");
    }
}

}  // namespace
}  // namespace halvoren
