/*
 * Tests speculative decoding, where a draft model proposes tokens and the main model verifies them
 * in one pass, against a fake model whose logits are set by a function of position. Each test
 * builds a main and a draft fake, prefills only the main one through start_for(), and runs the
 * decoder with a sink. Scripted rows make the right output known in advance, so text, counters and
 * both caches can be checked exactly. Constant rows turn the output into independent draws, which
 * a chi-square test compares with the main model's distribution.
 */
#include "engine/runtime/decoding/speculative_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace halvoren {
namespace {

// The order must match the token list below, since these values are used both as token ids and as
// indices into a logit row. kVocab comes last and so equals the count, 10.
enum : uint32_t { kUnk, kBos, kEos, kA, kB, kC, kD, kE, kF, kG, kVocab };

Tokenizer letters_tokenizer() {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g"};
    s.token_types = {kTokenUnknown, kTokenControl, kTokenControl, kTokenNormal, kTokenNormal,
                     kTokenNormal,  kTokenNormal,  kTokenNormal,  kTokenNormal, kTokenNormal};
    s.scores.assign(s.tokens.size(), 0.0f);
    s.bos_id = kBos;
    s.eos_id = kEos;
    auto t = Tokenizer::create(std::move(s));
    // Each letter is one token of one byte, so the length of a decoded text is also its number of
    // tokens.
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// A model whose logits after the token at position p are rows(p); it keeps a prefix cache
// like ModelRuntime (a run at the cache's end is recorded, a token below it cuts first).
class FakeModel {
public:
    using Rows = std::function<std::vector<float>(uint64_t position)>;
    FakeModel(Rows rows, uint64_t context_len) : tokenizer_(letters_tokenizer()), rows_(std::move(rows)), ctx_(context_len) {}

    [[nodiscard]] std::span<const float> logits() const { return logits_; }
    [[nodiscard]] uint64_t context_len() const { return ctx_; }
    [[nodiscard]] uint64_t n_vocab() const { return kVocab; }
    [[nodiscard]] const Tokenizer& tokenizer() const { return tokenizer_; }
    [[nodiscard]] GenerationCounters generation_counters() const { return {}; }
    [[nodiscard]] const std::vector<uint32_t>& cached_tokens() const { return cached_; }
    [[nodiscard]] uint64_t draft_tokens() const { return draft_tokens_; }
    FakeModel* draft() { return draft_; }
    void truncate_cache(uint64_t len) {
        if (len < cached_.size()) cached_.resize(len);
    }

    std::expected<void, RuntimeError> forward_token(uint32_t token, uint64_t position, bool) {
        // A position inside the cache means the tokens from there on are being replaced, so they
        // are dropped before the new one is appended.
        if (position < cached_.size()) cached_.resize(position);
        const uint32_t one[1] = {token};
        return forward_tokens(one, position, true);
    }
    std::expected<void, RuntimeError> forward_tokens(std::span<const uint32_t> tokens, uint64_t start, bool) {
        EXPECT_LE(start, cached_.size()) << "a pass must start where the cache ends";
        // Only a run that starts at the cache's end is recorded; one that starts lower leaves the
        // cache as it is, so callers truncate first. The tokens must not be empty, because the
        // logits come from the last one's position.
        if (start == cached_.size()) cached_.insert(cached_.end(), tokens.begin(), tokens.end());
        forwarded += tokens.size();
        logits_ = rows_(start + tokens.size() - 1);
        return {};
    }
    std::expected<std::vector<std::vector<float>>, RuntimeError> forward_all_logits(std::span<const uint32_t> tokens,
                                                                                    uint64_t start) {
        // The failure comes before the cache or the counters change, like a pass that did not run.
        if (fail_verification) return std::unexpected(RuntimeError::compute("verification failed"));
        ++verifications;
        std::vector<std::vector<float>> rows;
        for (size_t i = 0; i < tokens.size(); ++i) rows.push_back(rows_(start + i));
        // The shared path records the tokens and leaves the last row as the current logits, so a
        // verification has the same effect on the cache as an ordinary pass.
        if (auto f = forward_tokens(tokens, start, true); !f) return std::unexpected(f.error());
        return rows;
    }

    void prefill(std::span<const uint32_t> prompt) {
        cached_.clear();
        ASSERT_TRUE(forward_tokens(prompt, 0, true).has_value());
    }

    // Not owned: a test points this at a draft on its own stack, which must outlive the decoding.
    FakeModel* draft_ = nullptr;
    uint64_t draft_tokens_ = 5;
    bool fail_verification = false;
    uint64_t forwarded = 0;
    uint64_t verifications = 0;

private:
    Tokenizer tokenizer_;
    Rows rows_;
    uint64_t ctx_;
    std::vector<uint32_t> cached_;
    std::vector<float> logits_;
};
// Fails the build, with a clear place to look, if the fake no longer offers what the decoder asks
// of a model.
static_assert(SpeculativeModel<FakeModel>);

// One-hot rows: after position p comes script[(p + 1) % size].
FakeModel::Rows scripted(std::vector<uint32_t> script) {
    // The row depends on position alone, not on the tokens fed in. With the prompt at positions 0
    // to 2, the logits at 2 select script[3], so the first generated token is c. A repeat penalty
    // only divides the 10, which keeps it above the zeros.
    return [script](uint64_t p) {
        std::vector<float> row(kVocab, 0.0f);
        row[script[(p + 1) % script.size()]] = 10.0f;
        return row;
    };
}

const std::vector<uint32_t> kPrompt = {kBos, kA, kB};

DecodeStart start_for(FakeModel& main) {
    // Leaves the main model's logits ready at the last prompt token, so the first output token
    // needs no further pass. The draft is not touched here; the decoder itself has to bring its
    // cache up to date.
    main.prefill(kPrompt);
    DecodeStart s;
    s.history = kPrompt;
    s.start_position = kPrompt.size();
    s.generation_start = MonotonicClock::now();
    return s;
}

GenerationOptions greedy(uint64_t max_tokens) {
    GenerationOptions o;
    o.temperature = 0.0f;
    o.max_tokens = max_tokens;
    return o;
}

struct Recorder {
    std::vector<std::string> pieces;
    size_t refuse_at = SIZE_MAX;
    bool operator()(std::string_view piece) {
        pieces.emplace_back(piece);
        // The refused piece is still recorded: with refuse_at 2 the second call stores its piece
        // and then returns false.
        return pieces.size() < refuse_at;
    }
};

// The main model's script and a draft that disagrees at chosen positions.
const std::vector<uint32_t> kMainScript = {kBos, kA, kB, kC, kD, kE, kF, kG, kC, kD, kA, kB, kG, kG, kF, kE,
                                           kD, kC, kB, kA, kC, kE, kG, kB, kD, kF, kA, kC, kE, kG, kB, kD};
std::vector<uint32_t> disagreeing_script() {
    std::vector<uint32_t> s = kMainScript;
    // The replacement has to differ from the original, so kA turns into kB and everything else
    // into kA. Neighbours such as 13, 14 and 15 give several disagreements in a row.
    for (const size_t at : {4u, 5u, 9u, 13u, 14u, 15u, 22u, 27u}) s[at] = s[at] == kA ? kB : kA;
    return s;
}

TEST(SpeculativeDecode, GreedyEqualsPlainDecodingTokenForToken) {
    FakeModel plain(scripted(kMainScript), 64);
    // The plain loop supplies the reference text. It gets a model of its own because decoding
    // changes the cache.
    auto expected = decode_loop(plain, start_for(plain), greedy(24));
    ASSERT_TRUE(expected.has_value());
    for (const auto& draft_script : {kMainScript, disagreeing_script()}) {
        for (const uint64_t per_round : {1u, 5u, 16u}) {
            SCOPED_TRACE(per_round);
            FakeModel main(scripted(kMainScript), 64);
            FakeModel draft(scripted(draft_script), 64);
            main.draft_ = &draft;
            main.draft_tokens_ = per_round;
            Recorder sink;
            auto r = decode_after_prefill(main, start_for(main), greedy(24), sink);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->text, expected->text);
            EXPECT_EQ(r->generated_tokens, 24u);
            EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
            std::string joined;
            for (const auto& p : sink.pieces) joined += p;
            EXPECT_EQ(joined, r->text);
            // Shows that the speculative path really ran; the plain loop would pass the text
            // comparison just as well.
            EXPECT_GT(r->speculative_rounds, 0u);
            EXPECT_LE(r->accepted_tokens, r->drafted_tokens);
            if (draft_script == kMainScript) {
                EXPECT_EQ(r->accepted_tokens, r->drafted_tokens);
            } else {
                EXPECT_LT(r->accepted_tokens, r->drafted_tokens);
            }
            // Neither cache holds a rejected proposal: both are prefixes of what was emitted.
            std::vector<uint32_t> emitted(kPrompt);
            // Generated token i sits at position 3 + i. The 24 tokens end at position 26, inside
            // the 32-entry script, so it does not wrap back to the prompt.
            for (size_t i = 0; i < 24; ++i) emitted.push_back(kMainScript[(kPrompt.size() + i) % kMainScript.size()]);
            for (const FakeModel* m : {&main, &draft}) {
                const auto& cached = m->cached_tokens();
                ASSERT_LE(cached.size(), emitted.size());
                EXPECT_TRUE(std::equal(cached.begin(), cached.end(), emitted.begin()));
            }
            // All but the last, or all when the last was an accepted proposal.
            EXPECT_GE(main.cached_tokens().size(), emitted.size() - 1);
        }
    }
}

TEST(SpeculativeDecode, RoundEdges) {
    {  // max_tokens 3, eight proposals allowed: the first round proposes two (one is out)
        FakeModel main(scripted(kMainScript), 64);
        FakeModel draft(scripted(kMainScript), 64);
        main.draft_ = &draft;
        main.draft_tokens_ = 8;
        // The temporary unique_ptr lives until the end of the full expression, so the sink stays
        // valid for the whole call.
        auto r = speculative_decode(main, draft, start_for(main), greedy(3), *std::make_unique<CollectingSink>());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->generated_tokens, 3u);
        EXPECT_EQ(r->speculative_rounds, 1u);
        EXPECT_EQ(r->drafted_tokens, 2u);
        // One token comes from the prefill logits and two are accepted proposals, which makes the
        // 3 allowed.
        EXPECT_EQ(r->accepted_tokens, 2u);
        EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
    }
    {  // the context's last position: a plain step (k = 0), then ContextFull
        FakeModel main(scripted(kMainScript), 8);
        FakeModel draft(scripted(kMainScript), 8);
        main.draft_ = &draft;
        auto r = decode_after_prefill(main, start_for(main), greedy(50), *std::make_unique<CollectingSink>());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::ContextFull);
        // Positions 3 to 7 take five tokens, and the logits at position 7 yield a sixth that has
        // no place left to run: 8 - 3 + 1 = 6. The cache therefore stops at 8.
        EXPECT_EQ(r->generated_tokens, 8u - kPrompt.size() + 1);  // the last position's token too
        EXPECT_EQ(main.cached_tokens().size(), 8u);
    }
    {  // a stop token proposed mid-round and accepted: StopToken, counted as accepted only
        std::vector<uint32_t> script = kMainScript;
        script[5] = kEos;
        FakeModel main(scripted(script), 64);
        FakeModel draft(scripted(script), 64);
        main.draft_ = &draft;
        main.draft_tokens_ = 8;
        auto r = decode_after_prefill(main, start_for(main), greedy(20), *std::make_unique<CollectingSink>());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::StopToken);
        EXPECT_EQ(r->text, "cd");  // positions 3 and 4
        // The two counters cover different pairs: c and d were generated, while d and the stop
        // token were accepted. The stop token adds no text.
        EXPECT_EQ(r->generated_tokens, 2u);
        EXPECT_EQ(r->drafted_tokens, 2u);  // "d", then the stop token ends the proposals
        EXPECT_EQ(r->accepted_tokens, 2u);
    }
    {  // the sink refuses the first accepted proposal: both caches end with it
        FakeModel main(scripted(kMainScript), 64);
        FakeModel draft(scripted(kMainScript), 64);
        main.draft_ = &draft;
        Recorder sink;
        sink.refuse_at = 2;
        auto r = decode_after_prefill(main, start_for(main), greedy(20), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::SinkRefused);
        EXPECT_EQ(r->text, "cd");
        // The first piece, c, came from the prefill logits, so the refused one is d, the first
        // proposal. It stays in the text and in the cache, 3 + 2 = 5 tokens, and the proposals
        // after it must be cut.
        EXPECT_EQ(main.cached_tokens().size(), kPrompt.size() + 2);
        EXPECT_LE(draft.cached_tokens().size(), kPrompt.size() + 2);
    }
    {  // max_tokens 0 and a full context before the first token
        FakeModel main(scripted(kMainScript), 64);
        FakeModel draft(scripted(kMainScript), 64);
        main.draft_ = &draft;
        auto r = decode_after_prefill(main, start_for(main), greedy(0), *std::make_unique<CollectingSink>());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->finish_reason, FinishReason::MaxTokens);
        EXPECT_EQ(r->generated_tokens + r->speculative_rounds, 0u);
    }
    {  // a failed verification returns its error; the draft stays in its slot
        FakeModel main(scripted(kMainScript), 64);
        FakeModel draft(scripted(kMainScript), 64);
        main.draft_ = &draft;
        main.fail_verification = true;
        auto r = decode_after_prefill(main, start_for(main), greedy(20), *std::make_unique<CollectingSink>());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Compute);
        // The pointer must survive the error path, so that a later call can still find its draft.
        EXPECT_EQ(main.draft(), &draft);
    }
    {  // JSON mode, another vocabulary size or a shorter draft context: the plain loop
        FakeModel main(scripted(kMainScript), 64);
        FakeModel short_draft(scripted(kMainScript), 32);
        main.draft_ = &short_draft;
        auto r = decode_after_prefill(main, start_for(main), greedy(6), *std::make_unique<CollectingSink>());
        ASSERT_TRUE(r.has_value());
        // No round at all means the 32-position draft was passed over for a main context of 64.
        // With equal contexts, further down, the same question returns the draft.
        EXPECT_EQ(r->speculative_rounds, 0u);
        FakeModel draft(scripted(kMainScript), 64);
        main.draft_ = &draft;
        GenerationOptions json = greedy(6);
        json.json_mode = true;
        EXPECT_EQ(speculative_draft(main, json), nullptr);
        EXPECT_EQ(speculative_draft(main, greedy(6)), &draft);
    }
}

// Constant rows over the four letters a..d; the other ids are never possible.
FakeModel::Rows constant_rows(std::vector<float> letters) {
    return [letters](uint64_t) {
        // Minus infinity gives the remaining ids zero probability, so each output token is one of
        // the letters and maps directly to a table cell.
        std::vector<float> row(kVocab, -std::numeric_limits<float>::infinity());
        for (size_t i = 0; i < letters.size(); ++i) row[kA + i] = letters[i];
        return row;
    };
}

// χ² of the first two tokens over 20,000 seeds against independent draws from softmax(main).
double first_two_chi_square(const std::vector<float>& main_letters, const std::vector<float>& draft_letters,
                            DraftSeeding seeding) {
    constexpr int kSeeds = 20000;
    std::vector<double> p(main_letters.size());
    double z = 0;
    // Stores the raw exponential and adds it to the sum in one step; the next loop normalises. For
    // the main letters used below, p is about 0.124, 0.186, 0.277 and 0.413.
    for (size_t i = 0; i < p.size(); ++i) z += p[i] = std::exp(static_cast<double>(main_letters[i]));
    for (double& v : p) v /= z;
    std::vector<double> counts(p.size() * p.size(), 0.0);
    GenerationOptions o;
    o.temperature = 1.0f;
    // With the penalty and the cuts off, sampling follows the bare softmax in p. A penalty would
    // tie the second token to the first and break the independence that the expected counts
    // assume.
    o.repeat_penalty = 1.0f;
    o.top_k = 0;
    o.top_p = 1.0f;
    o.min_p = 0.0f;
    o.max_tokens = 2;
    for (int seed = 0; seed < kSeeds; ++seed) {
        FakeModel main(constant_rows(main_letters), 64);
        FakeModel draft(constant_rows(draft_letters), 64);
        // The first token comes from the prefill logits and the second goes through a round with
        // one proposal, so each run exercises a single accept-or-reject decision.
        main.draft_tokens_ = 1;
        o.seed = static_cast<uint64_t>(seed);
        Recorder sink;
        auto r = speculative_decode(main, draft, start_for(main), o, sink, seeding);
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(r->text.size(), 2u);
        // The check above has already failed the test; leaving here keeps a short text from being
        // indexed below.
        if (r->text.size() != 2) return 1e9;
        // Row is the first letter, column the second: cb lands in cell 2 * 4 + 1 = 9.
        counts[static_cast<size_t>(r->text[0] - 'a') * p.size() + static_cast<size_t>(r->text[1] - 'a')] += 1;
    }
    double chi = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        for (size_t j = 0; j < p.size(); ++j) {
            // Independent draws expect 20,000 * p[i] * p[j] in a cell. The smallest, for aa, is
            // about 310, large enough for the chi-square approximation.
            const double e = kSeeds * p[i] * p[j];
            const double d = counts[i * p.size() + j] - e;
            chi += d * d / e;
        }
    }
    return chi;
}

TEST(SpeculativeDecode, SampledOutputFollowsTheMainDistribution) {
    // 16 cells, 15 degrees of freedom: 37.70 is the 0.1% critical value.
    constexpr double kCritical = 37.70;
    const std::vector<float> main = {0.0f, 0.4f, 0.8f, 1.2f};
    // The seeds are the fixed range 0 to 19,999, so a result repeats from run to run instead of
    // failing by chance once in a thousand.
    EXPECT_LT(first_two_chi_square(main, main, DraftSeeding::Independent), kCritical);
    // A draft that disagrees goes through rejections and residual draws.
    EXPECT_LT(first_two_chi_square(main, {1.2f, 0.0f, 0.9f, 0.1f}, DraftSeeding::Independent), kCritical);
    // With the draft sampler on the main sampler's state the second token copies the first.
    EXPECT_GT(first_two_chi_square(main, main, DraftSeeding::SharedState), kCritical * 10);
}

}  // namespace
}  // namespace halvoren
