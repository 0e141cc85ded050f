#include "engine/runtime/decoding/decode_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// Token ids of the test vocabulary.
enum : uint32_t {
    kUnk, kBos, kEos, kHello, kSpaceE, kNd, kByteE2, kByte82, kByteAc, kLo, kOpen, kClose, kX, kSpace, kVocab
};

Tokenizer test_tokenizer() {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>", "Hello", "\xE2\x96\x81" "E", "ND", "<0xE2>", "<0x82>", "<0xAC>",
                "lo", "{", "}", "x", "\xE2\x96\x81"};
    s.token_types = {kTokenUnknown, kTokenControl, kTokenControl, kTokenNormal, kTokenNormal, kTokenNormal,
                     kTokenByte, kTokenByte, kTokenByte, kTokenNormal, kTokenNormal, kTokenNormal,
                     kTokenNormal, kTokenNormal};
    s.scores.assign(s.tokens.size(), 0.0f);
    s.bos_id = kBos;
    s.eos_id = kEos;
    auto t = Tokenizer::create(std::move(s));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// A model whose logits pick the next token of a script; it records what was forwarded.
class ScriptedModel {
public:
    ScriptedModel(std::vector<uint32_t> script, uint64_t context_len)
        : tokenizer_(test_tokenizer()), script_(std::move(script)), context_len_(context_len), logits_(kVocab) {
        point_at(0);
    }

    [[nodiscard]] std::span<const float> logits() const { return logits_; }
    [[nodiscard]] uint64_t context_len() const { return context_len_; }
    [[nodiscard]] const Tokenizer& tokenizer() const { return tokenizer_; }
    [[nodiscard]] GenerationCounters generation_counters() const { return {forwarded.size() * 100, 0, 0}; }
    std::expected<void, RuntimeError> forward_token(uint32_t token, uint64_t position, bool) {
        if (fail_at && forwarded.size() == *fail_at) return std::unexpected(RuntimeError::compute("boom"));
        forwarded.push_back(token);
        positions.push_back(position);
        point_at(++step_);
        return {};
    }

    // Full logits per step, in place of the script's one-hot ones.
    void set_step_logits(std::vector<std::vector<float>> steps) {
        step_logits_ = std::move(steps);
        point_at(step_);
    }

    std::vector<uint32_t> forwarded;
    std::vector<uint64_t> positions;
    std::optional<size_t> fail_at;

private:
    void point_at(size_t step) {
        if (step < step_logits_.size()) {
            logits_ = step_logits_[step];
            return;
        }
        std::fill(logits_.begin(), logits_.end(), 0.0f);
        if (step < script_.size()) logits_[script_[step]] = 10.0f;
    }

    Tokenizer tokenizer_;
    std::vector<uint32_t> script_;
    uint64_t context_len_;
    std::vector<float> logits_;
    std::vector<std::vector<float>> step_logits_;
    size_t step_ = 0;
};
static_assert(DecodeModel<ScriptedModel>);

GenerationOptions greedy(uint64_t max_tokens, std::vector<std::string> stop = {}) {
    GenerationOptions o;
    o.temperature = 0.0f;
    o.repeat_penalty = 1.0f;
    o.max_tokens = max_tokens;
    o.stop = std::move(stop);
    return o;
}

DecodeStart start_at(uint64_t position) {
    DecodeStart s;
    s.history = {kBos};
    s.start_position = position;
    s.reused_prefix = 0;
    s.generation_start = MonotonicClock::now();
    return s;
}

struct Recorder {
    std::vector<std::string> pieces;
    size_t refuse_after = SIZE_MAX;
    bool operator()(std::string_view piece) {
        pieces.emplace_back(piece);
        return pieces.size() < refuse_after;
    }
    [[nodiscard]] std::string joined() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

TEST(DecodeLoop, EndingsAndWhatTheCacheHolds) {
    {  // max_tokens 0: no step at all
        ScriptedModel m({kHello}, 64);
        auto r = decode_loop(m, start_at(1), greedy(0));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
        EXPECT_EQ(r->generated_tokens, 0u);
        EXPECT_TRUE(m.forwarded.empty());
    }
    {  // a stop token first: nothing emitted, counted or forwarded
        ScriptedModel m({kEos}, 64);
        auto r = decode_loop(m, start_at(1), greedy(8));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::StopToken);
        EXPECT_EQ(r->text, "");
        EXPECT_EQ(r->generated_tokens, 0u);
        EXPECT_TRUE(m.forwarded.empty());
    }
    {  // max tokens: the last emitted token is never forwarded
        ScriptedModel m({kHello, kLo, kLo, kLo}, 64);
        Recorder sink;
        auto r = decode_loop(m, start_at(5), greedy(3), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
        EXPECT_EQ(r->text, "Hellololo");
        EXPECT_EQ(sink.joined(), r->text);
        EXPECT_EQ(r->generated_tokens, 3u);
        EXPECT_EQ(r->prompt_tokens, 5u);
        EXPECT_EQ(m.forwarded, (std::vector<uint32_t>{kHello, kLo}));
        EXPECT_EQ(m.positions, (std::vector<uint64_t>{5, 6}));
        EXPECT_EQ(r->nvme_bytes_read, 200u);
    }
    {  // context full: every emitted token was forwarded, the last at context_len - 1
        ScriptedModel m({kLo, kLo, kLo, kLo}, 4);
        auto r = decode_loop(m, start_at(2), greedy(10));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::ContextFull);
        EXPECT_EQ(r->generated_tokens, 2u);
        EXPECT_EQ(m.positions, (std::vector<uint64_t>{2, 3}));
    }
    {  // a start position at the context length ends before sampling
        ScriptedModel m({kLo}, 4);
        auto r = decode_loop(m, start_at(4), greedy(10));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::ContextFull);
        EXPECT_EQ(r->generated_tokens, 0u);
    }
}

TEST(DecodeLoop, SinkRefusalAndForwardErrors) {
    {
        ScriptedModel m({kHello, kLo, kLo}, 64);
        Recorder sink;
        sink.refuse_after = 1;
        auto r = decode_loop(m, start_at(1), greedy(10), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::SinkRefused);
        EXPECT_EQ(r->text, "Hello");
        EXPECT_EQ(sink.pieces, (std::vector<std::string>{"Hello"}));
        EXPECT_TRUE(m.forwarded.empty());
    }
    {
        ScriptedModel m({kHello, kLo, kLo}, 64);
        m.fail_at = 1;
        Recorder sink;
        auto r = decode_loop(m, start_at(1), greedy(10), sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Compute);
        EXPECT_EQ(sink.joined(), "Hellolo");  // what was delivered stays delivered
    }
}

TEST(DecodeLoop, StopStrings) {
    {  // 'END' over two pieces: the "E" that could start it is held back from the sink, and
       // the text ends before the match, so the sink saw exactly the text
        ScriptedModel m({kHello, kSpaceE, kNd, kLo}, 64);
        Recorder sink;
        auto r = decode_loop(m, start_at(1), greedy(10, {"END"}), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::StopString);
        EXPECT_EQ(sink.pieces, (std::vector<std::string>{"Hello", " "}));
        EXPECT_EQ(r->text, "Hello ");
        EXPECT_EQ(r->generated_tokens, 3u);
    }
    {  // 'lo' inside one piece; the result names the stop string that matched
        ScriptedModel m({kHello}, 64);
        Recorder sink;
        auto r = decode_loop(m, start_at(1), greedy(10, {"xy", "lo"}), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::StopString);
        EXPECT_EQ(sink.joined(), "Hel");
        EXPECT_EQ(r->text, "Hel");
        EXPECT_EQ(r->stop_sequence, "lo");
    }
    {  // a match in the middle of the newest piece counts too
        ScriptedModel m({kLo, kHello, kLo}, 64);
        auto r = decode_loop(m, start_at(1), greedy(10, {"ll"}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::StopString);
        EXPECT_EQ(r->text, "loHe");
    }
    {  // an empty stop string never matches
        ScriptedModel m({kHello, kLo}, 64);
        auto r = decode_loop(m, start_at(1), greedy(2, {""}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
        EXPECT_EQ(r->text, "Hellolo");
    }
}

TEST(DecodeLoop, Utf8IsHeldBackUntilComplete) {
    {  // € arrives in three byte tokens: the sink sees it once, whole
        ScriptedModel m({kByteE2, kByte82, kByteAc, kEos}, 64);
        Recorder sink;
        auto r = decode_loop(m, start_at(1), greedy(10), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(sink.pieces, (std::vector<std::string>{"\xE2\x82\xAC"}));
        EXPECT_EQ(r->generated_tokens, 3u);
        EXPECT_EQ(r->finish_reason, FinishReason::StopToken);
    }
    {  // ending inside a character: the tail becomes U+FFFD, also for the sink
        ScriptedModel m({kHello, kByteE2, kByte82}, 64);
        Recorder sink;
        auto r = decode_loop(m, start_at(1), greedy(3), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->text, "Hello\xEF\xBF\xBD");
        EXPECT_EQ(sink.pieces, (std::vector<std::string>{"Hello", "\xEF\xBF\xBD"}));
    }
}

TEST(DecodeLoop, JsonModeMasksAndEndsWhenComplete) {
    // The model prefers the stop token and stray words; the guard lets only JSON through
    // and ends the loop as soon as the outermost bracket closes, without sampling again.
    ScriptedModel m({}, 64);
    std::vector<float> first(kVocab, 0.0f);
    first[kEos] = 9.0f;
    first[kHello] = 8.0f;
    first[kOpen] = 5.0f;
    std::vector<float> second = first;
    second[kOpen] = 0.0f;
    second[kClose] = 4.0f;
    m.set_step_logits({first, second});
    GenerationOptions o = greedy(10);
    o.json_mode = true;
    auto r = decode_loop(m, start_at(1), o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "{}");
    EXPECT_EQ(r->finish_reason, FinishReason::StopToken);
    EXPECT_EQ(m.forwarded, (std::vector<uint32_t>{kOpen, kClose}));

    // Closed by the last token the budget allows: still a finished answer, not a cut one.
    ScriptedModel tight({}, 64);
    tight.set_step_logits({first, second});
    o.max_tokens = 2;
    auto closed = decode_loop(tight, start_at(1), o);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->text, "{}");
    EXPECT_EQ(closed->finish_reason, FinishReason::StopToken);
}

// A vocabulary that can open an object and then has nothing that may follow "{".
Tokenizer brace_only_tokenizer(bool with_open) {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>", with_open ? "{" : "[", "x"};
    s.token_types = {kTokenUnknown, kTokenControl, kTokenControl, kTokenNormal, kTokenNormal};
    s.scores.assign(s.tokens.size(), 0.0f);
    s.bos_id = 1;
    s.eos_id = 2;
    auto t = Tokenizer::create(std::move(s));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// Logits that always favour "x"; records nothing.
struct BraceModel {
    Tokenizer tokenizer_ = brace_only_tokenizer(true);
    std::vector<float> logits_ = {0, 0, 0, 1, 5};
    [[nodiscard]] std::span<const float> logits() const { return logits_; }
    [[nodiscard]] uint64_t context_len() const { return 64; }
    [[nodiscard]] const Tokenizer& tokenizer() const { return tokenizer_; }
    [[nodiscard]] GenerationCounters generation_counters() const { return {}; }
    std::expected<void, RuntimeError> forward_token(uint32_t, uint64_t, bool) { return {}; }
};
static_assert(DecodeModel<BraceModel>);

TEST(DecodeLoop, JsonModeWithNoAllowedTokenEndsWithAnError) {
    // After "{" only a key or "}" may come and the vocabulary has neither: the answer ends
    // with the error, not with the unmasked "x" the model prefers.
    BraceModel m;
    GenerationOptions o = greedy(10);
    o.json_mode = true;
    Recorder sink;
    auto r = decode_loop(m, start_at(1), o, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
    EXPECT_EQ(r.error().text(), kJsonModeStuckMessage);
    EXPECT_EQ(sink.joined().find('x'), std::string::npos) << sink.joined();
}

TEST(DecodeLoop, VocabularyThatCannotOpenAnObject) {
    EXPECT_TRUE(vocabulary_opens_json_object(test_tokenizer(), kVocab));
    EXPECT_TRUE(vocabulary_opens_json_object(brace_only_tokenizer(true), 5));
    EXPECT_FALSE(vocabulary_opens_json_object(brace_only_tokenizer(false), 5));
    // Only the ids the model has logits for count.
    EXPECT_FALSE(vocabulary_opens_json_object(brace_only_tokenizer(true), 3));
}

}  // namespace
}  // namespace halvoren
