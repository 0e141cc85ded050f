/*
 * Checks what a tokenizer makes of the metadata in a GGUF file: which keys it needs, what it
 * assumes when a key is absent, and how it reads arrays of different types and lengths. The first
 * tests build their metadata with a GgufWriter and pass it to load(), which writes a file, opens
 * it as a model and builds the tokenizer from both. The last two tests open shared model files
 * instead and add encode and decode round trips. No state passes between tests.
 */
#include "engine/runtime/tokenizer/tokenizer.h"

#include "engine/core/gguf_model.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace gt = testing::gguf_type;

// The temporary directory object is destroyed when this returns, so the tokenizer handed back must
// not depend on the file any longer. The open is checked with EXPECT because ASSERT can only be
// used in functions returning void.
std::expected<Tokenizer, RuntimeError> load(const GgufWriter& w) {
    testing::TempDir dir;
    const std::string path = w.write(dir.file("t.gguf"));
    auto model = GgufModel::open(path);
    EXPECT_TRUE(model.has_value());
    // The path goes along with the model because long arrays are not held in the parsed metadata
    // and have to be read from the file itself.
    return Tokenizer::from_gguf(path, *model);
}

// An array record of one element type written by hand (u8, i8, ...).
template <class T>
GgufWriter::Encoder array_of(uint32_t type, std::vector<T> values) {
    // The captures are copies, so the encoder stays valid after array_of has returned. The record
    // is the element type, then a 64-bit count, then the elements with nothing between them.
    return [type, values](testing::ByteWriter& b) {
        b.u32(type).u64(values.size());
        for (T v : values) {
            // The cast keeps the bit pattern of a signed byte, so -1 is written as 0xFF. An
            // element of any other size takes four bytes, so `type` has to name an element type of
            // that same width.
            if constexpr (sizeof(T) == 1) {
                b.u8(static_cast<uint8_t>(v));
            } else {
                b.u32(static_cast<uint32_t>(v));
            }
        }
    };
}

TEST(TokenizerGgufTest, MissingOrEmptyTokens) {
    GgufWriter none;
    none.kv_string("general.architecture", "llama");
    auto t = load(none);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "tokenizer error: missing `tokenizer.ggml.tokens` metadata array in GGUF");

    // The key is present here but holds a plain string, not an array. That must end in a tokenizer
    // error too, not in a one-token vocabulary.
    GgufWriter wrong;
    wrong.kv_string("tokenizer.ggml.tokens", "a");
    EXPECT_EQ(load(wrong).error().kind(), RuntimeError::Kind::Tokenizer);

    GgufWriter empty;
    empty.kv_string_array("tokenizer.ggml.tokens", {});
    EXPECT_EQ(load(empty).error().message(), "tokenizer error: tokenizer vocabulary cannot be empty");
}

TEST(TokenizerGgufTest, KeysAndDefaults) {
    const std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "a", "b", "ab"};
    {
        GgufWriter w;
        // Scores and types are shorter than the six tokens on purpose, to show that the missing
        // entries are filled in. The three ids use three integer types, u32, u64 and i32, and all
        // have to be accepted.
        w.kv_string_array("tokenizer.ggml.tokens", tokens)
            .kv_f32_array("tokenizer.ggml.scores", {0, 0, 0, -1})
            .kv_raw("tokenizer.ggml.token_type", gt::kArray, array_of<int8_t>(gt::kI8, {2, 3, -1}))
            .kv_string("tokenizer.ggml.model", "llama")
            .kv_u32("tokenizer.ggml.bos_token_id", 1)
            .kv_u64("tokenizer.ggml.eos_token_id", 2)
            .kv_i32("tokenizer.ggml.unknown_token_id", 0)
            .kv_string("tokenizer.chat_template", "{{ <|im_start|> }}");
        auto t = load(w);
        ASSERT_TRUE(t.has_value()) << t.error().message();
        EXPECT_FALSE(t->byte_level());
        // Neither add_bos_token nor add_space_prefix is in the file, so these two lines pin the
        // defaults of a score-based vocabulary: both on.
        EXPECT_TRUE(t->add_bos());
        EXPECT_TRUE(t->add_space_prefix());
        EXPECT_EQ(t->bos_id(), 1u);
        EXPECT_EQ(t->unknown_id(), 0u);
        EXPECT_TRUE(t->is_stop_token(2));
        EXPECT_EQ(t->scores().size(), 6u);
        EXPECT_EQ(t->scores()[3], -1.0f);
        EXPECT_EQ(t->token_types(), (std::vector<uint32_t>{2, 3, 0xFFFFFFFFu, 1, 1, 1}));  // i8 sign-extended, padded
        EXPECT_EQ(t->chat_template(), "{{ <|im_start|> }}");
    }
    {
        // Another model name with merges is still byte-level BPE; add_bos then defaults off.
        GgufWriter w;
        // The bos id is negative and an end-of-turn id stands in place of the eos id, which must
        // be enough to make token 4 a stop token. The space prefix is set explicitly because a
        // byte-level vocabulary otherwise leaves it off, as the next block shows.
        w.kv_string_array("tokenizer.ggml.tokens", tokens)
            .kv_string_array("tokenizer.ggml.merges", {"a b"})
            .kv_string("tokenizer.ggml.model", "llama")
            .kv_i32("tokenizer.ggml.bos_token_id", -1)
            .kv_u32("tokenizer.ggml.eot_token_id", 4)
            .kv_bool("tokenizer.ggml.add_space_prefix", true)
            .kv_raw("tokenizer.ggml.token_type", gt::kArray, array_of<float>(gt::kF32, {3.0f}));
        auto t = load(w);
        ASSERT_TRUE(t.has_value());
        EXPECT_TRUE(t->byte_level());
        EXPECT_FALSE(t->add_bos());
        EXPECT_TRUE(t->add_space_prefix());
        EXPECT_EQ(t->bos_id(), std::nullopt);  // negative counts as absent
        EXPECT_TRUE(t->is_stop_token(4));
        EXPECT_EQ(t->token_types(), std::vector<uint32_t>(6, 1));  // float types are not types
        // The merge rule "a b" joins ids 3 and 4 into "ab", id 5. kBosDefault puts nothing in
        // front because add_bos is off.
        EXPECT_EQ(t->encode("ab", kBosDefault), (std::vector<uint32_t>{5}));
    }
    {
        GgufWriter w;
        // The model name alone selects byte-level here, as there are no merges. The add_bos_token
        // key must win over the byte-level default of off.
        w.kv_string_array("tokenizer.ggml.tokens", tokens)
            .kv_string("tokenizer.ggml.model", "gpt2")
            .kv_u32("tokenizer.ggml.bos_token_id", 1)
            .kv_bool("tokenizer.ggml.add_bos_token", true);
        auto t = load(w);
        ASSERT_TRUE(t.has_value());
        EXPECT_TRUE(t->byte_level());
        EXPECT_TRUE(t->add_bos());
        EXPECT_FALSE(t->add_space_prefix());
    }
}

TEST(TokenizerGgufTest, LongArraysReadFromTheFile) {
    // Arrays above the reader's inline limit stay in the file and are read at their offsets.
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::vector<float> scores;
    for (int i = 0; i < 5000; ++i) {
        tokens.push_back("t" + std::to_string(i));
        // Just one entry differs from the rest, so a read that is shifted by even one element
        // shows up in the checks on token 7.
        types.push_back(i == 7 ? 3 : 1);
        scores.push_back(static_cast<float>(-i));
    }
    GgufWriter w;
    w.kv_string_array("tokenizer.ggml.tokens", tokens)
        .kv_f32_array("tokenizer.ggml.scores", scores)
        .kv_i32_array("tokenizer.ggml.token_type", types);
    auto t = load(w);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->vocab_size(), 5000u);
    // The last entries are checked because an error in an offset or element size grows along the
    // array. The tokens also vary in length, so the reader must step over each string by its own
    // size.
    EXPECT_EQ(t->tokens()[4999], "t4999");
    EXPECT_EQ(t->scores()[4999], -4999.0f);
    EXPECT_EQ(t->token_types()[7], 3u);
    EXPECT_EQ(t->special_tokens().size(), 1u);
    // The control token t7 is split out; the rest has no pieces, no byte and no unknown token.
    EXPECT_EQ(t->encode("xt7y", kBosNone), (std::vector<uint32_t>{7}));
}

TEST(TokenizerGgufTest, SharedStories260K) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto model = GgufModel::open(path);
    ASSERT_TRUE(model.has_value());
    auto t = Tokenizer::from_gguf(path, *model);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->vocab_size(), 512u);
    EXPECT_FALSE(t->byte_level());
    EXPECT_TRUE(t->add_bos());
    EXPECT_EQ(t->bos_id(), 1u);
    EXPECT_TRUE(t->is_stop_token(2));
    // Checking both ends pins the byte table: byte b sits at id b + 3, so 0 gives 3 and 255 gives
    // 258.
    EXPECT_EQ(t->byte_tokens()[0], 3u);
    EXPECT_EQ(t->byte_tokens()[255], 258u);
    for (std::string text : {"Once upon a time, there was a little girl named Lily.", "Tom said: \"\xC3\xA9t\xC3\xA9!\"\n"}) {
        const auto ids = t->encode(text, kBosDefault);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.front(), 1u);
        std::string back;
        // With `true` the start token at the front decodes to nothing, which is why the result is
        // the text plus the one space of the prefix.
        for (uint32_t id : ids) back += t->decode_token(id, true);
        EXPECT_EQ(back, " " + text);
        EXPECT_LT(ids.size(), text.size());  // pieces merge beyond single characters
    }
}

TEST(TokenizerGgufTest, SharedTinyStories656K) {
    HALVOREN_SHARED_MODEL(path, "TinyStories-656K-Q2_K.gguf");
    auto model = GgufModel::open(path);
    ASSERT_TRUE(model.has_value());
    auto t = Tokenizer::from_gguf(path, *model);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->vocab_size(), 2048u);
    EXPECT_EQ(t->tokens()[3], "\n");
    int byte_tokens = 0;
    // has_value() adds 0 or 1, so the sum counts the bytes that have a token of their own. This
    // vocabulary must have none, which the unknown-token check at the end relies on.
    for (const auto& b : t->byte_tokens()) byte_tokens += b.has_value();
    EXPECT_EQ(byte_tokens, 0);
    EXPECT_EQ(t->special_tokens().size(), 3u);
    // A special token's text is matched whole, and no word mark is put in front of it even though
    // ordinary text gets one.
    EXPECT_EQ(t->encode("<|start_story|>", kBosNone), (std::vector<uint32_t>{1}));
    const std::string text = "Once upon a time, there was a big dog.\nBut then, he ran.";
    const auto ids = t->encode(text, kBosDefault);
    std::string back;
    for (uint32_t id : ids) back += t->decode_token(id, true);
    EXPECT_EQ(back, " " + text);
    // A character without a token and without byte tokens becomes <unk> once per byte
    // (after the word mark, which is a token here).
    EXPECT_EQ(t->encode("\xE6\x97\xA5", kBosNone), (std::vector<uint32_t>{*t->token_id("\xE2\x96\x81"), 0, 0, 0}));
}

}  // namespace
}  // namespace halvoren
