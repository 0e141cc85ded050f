/*
 * Checks the layer executor by running small synthetic models through it and comparing the results
 * with two yardsticks: a double-precision reference transformer, where a small relative error is
 * allowed, and the executor's own one-position path, which the batched path must match exactly.
 * Runner ties a model and an engine to a KV cache and scratch space of its own, so two Runners
 * over one model act as independent sequences. A hidden state starts as a token embedding, is
 * rewritten in place by layer after layer, and then goes to the logits step. Positions have to be
 * fed in rising order from 0, because later ones attend to what earlier ones stored in the cache.
 * The remaining tests pin down which error is reported for bad parameters, lengths, tensors and a
 * full cache.
 */
#include "engine/compute/executor/layer_executor.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <utility>

#include "synthetic_model.h"

namespace halvoren {
namespace {

using testing::ReferenceTransformer;
using testing::SynthModel;
using testing::SynthSpec;

// The engine is a function-local static, built on the first call and then shared by the tests that
// ask for it, so its four-thread pool is set up once per test process.
ComputeEngine& pooled_engine() {
    // min_parallel_work 0 sends every product of 8 rows or more through the pool.
    static ComputeEngine engine(ComputeConfig{4, 0, 0, false});
    return engine;
}

// Keeps references to the model and the engine, so both must outlive the Runner. The cache and the
// scratch space are its own: a comparison of two Runners on the same model therefore compares two
// separately filled caches.
struct Runner {
    SynthModel& m;
    const ComputeEngine& engine;
    KvCache kv;
    ForwardScratch scratch;

    Runner(SynthModel& model, const ComputeEngine& e, KvPrecision precision = KvPrecision::F32, uint64_t max_seq = 160)
        : m(model),
          engine(e),
          kv(*KvCache::create(model.spec.layers, model.spec.kv_heads, model.spec.embd / model.spec.heads, max_seq,
                              precision)),
          scratch(ForwardScratch::create(model.meta)) {}

    // Runs one token through the whole stack and returns the last layer's output. Call it with
    // positions 0, 1, 2 and so on, since each call adds that position to the cache and reads the
    // entries of the earlier ones.
    std::vector<float> hidden(uint32_t token, uint64_t position) {
        std::vector<float> h = m.embedding(token);
        for (uint32_t l = 0; l < m.spec.layers; ++l) {
            // The vector h is both input and output, so one layer's result is the next layer's
            // input without a copy. The expert store is passed for dense models too.
            auto r = forward_layer(engine, m.model, m.meta, m.layer(l), position, h, kv, &m.experts(), scratch);
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << r.error().message();
        }
        return h;
    }
    // Takes the hidden state as const and writes into a fresh vector of vocabulary size, so a
    // caller can still compare h after asking for its logits.
    std::vector<float> logits(const std::vector<float>& h) {
        std::vector<float> out(m.spec.vocab);
        auto r = compute_logits(engine, h, m.output_norm(), m.output(), 1e-5f, m.spec.final_softcap, scratch, out);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return out;
    }
};

// The name labels failures through SCOPED_TRACE. It is a bare pointer, so it has to refer to
// something that outlives the case list, such as the string literals used below.
struct VariantCase {
    const char* name;
    SynthSpec spec;
};

// Sets only the architecture, depth and weight type. What a test does not then override stays at
// the SynthSpec defaults.
SynthSpec make(std::string arch, uint32_t layers, GgmlType type) {
    SynthSpec s;
    s.arch = std::move(arch);
    s.layers = layers;
    s.weight_type = type;
    return s;
}

// Builds the list of models for the reference comparison, each turning on a different weight
// format or architecture feature, so a failing case name points at the feature concerned.
std::vector<VariantCase> variant_cases() {
    std::vector<VariantCase> cases;
    cases.push_back({"llama_f32_1", make("llama", 1, GgmlType::F32)});
    cases.push_back({"llama_f32_2", make("llama", 2, GgmlType::F32)});
    cases.push_back({"llama_q8_0_2", make("llama", 2, GgmlType::Q8_0)});
    cases.push_back({"llama_q4_0_2", make("llama", 2, GgmlType::Q4_0)});
    cases.push_back({"llama_f16_1", make("llama", 1, GgmlType::F16)});
    // K-quant blocks cover 256 values, so the length of a weight row must be a multiple of 256. A
    // width of 256 gives one block per row and a feed-forward width of 512 gives two. Eight heads
    // make a head size of 32, and four KV heads mean that two query heads share each KV head.
    for (GgmlType k : {GgmlType::Q4_K, GgmlType::Q6_K}) {
        SynthSpec s = make("llama", 2, k);
        s.embd = 256;
        s.heads = 8;
        s.kv_heads = 4;
        s.ffn = 512;
        cases.push_back({k == GgmlType::Q4_K ? "llama_q4_k_2" : "llama_q6_k_2", s});
    }
    SynthSpec qwen = make("qwen2", 2, GgmlType::Q8_0);
    qwen.biases = true;
    qwen.qk_norm = true;
    cases.push_back({"qwen2_bias_qknorm", qwen});
    SynthSpec gemma = make("gemma2", 2, GgmlType::F32);
    gemma.post_norms = true;
    gemma.attn_softcap = 50.0f;
    gemma.final_softcap = 30.0f;
    cases.push_back({"gemma2_postnorm_softcap", gemma});
    SynthSpec gemma3 = make("gemma3", 2, GgmlType::Q8_0);
    gemma3.post_norms = true;
    gemma3.qk_norm = true;
    // With two layers, a pattern of 2 yields one local and one global layer, so both kinds run in
    // this case.
    gemma3.sliding_window_pattern = 2;
    cases.push_back({"gemma3_local_base", gemma3});
    SynthSpec moe = make("qwen2moe", 2, GgmlType::F32);
    moe.experts = 4;
    cases.push_back({"moe", moe});
    // The same spec is edited further after a copy went into the list, so the settings add up: the
    // gated case still has four experts and the shared expert, and differs from the ungated one by
    // the gate and the Q8_0 weights.
    moe.shared_expert = true;
    cases.push_back({"moe_shared_ungated", moe});
    moe.shared_gate = true;
    moe.weight_type = GgmlType::Q8_0;
    cases.push_back({"moe_shared_gated", moe});
    return cases;
}

// Compares hidden states and logits at every position and not just at the end, so a failure shows
// the first position where the executor drifts from the reference.
TEST(LayerExecutor, MatchesReferenceTransformer) {
    for (const auto& c : variant_cases()) {
        SCOPED_TRACE(c.name);
        SynthModel m(c.spec);
        Runner run(m, pooled_engine());
        ReferenceTransformer ref(m);
        const uint32_t tokens[] = {3, 17, 5, 39, 0, 22, 8};
        for (uint64_t pos = 0; pos < std::size(tokens); ++pos) {
            const auto emb = m.embedding(tokens[pos]);
            const auto h = run.hidden(tokens[pos], pos);
            // The reference starts from the same embedding widened to double and keeps its own
            // history from call to call. Its logits are computed from its own hidden state, so the
            // logits check also covers the error gathered in the layers.
            const auto ref_h = ref.forward(std::vector<double>(emb.begin(), emb.end()), pos);
            EXPECT_LT(testing::relative_error(h, ref_h), 1e-4) << "hidden at " << pos;
            EXPECT_LT(testing::relative_error(run.logits(h), ref.logits(ref_h)), 1e-4) << "logits at " << pos;
        }
        // The length counts positions and not layer writes: after seven tokens it is 7 for the
        // two-layer models as well.
        EXPECT_EQ(run.kv.len(), std::size(tokens));
    }
}

// Uses four experts with three chosen per token, so that two successive choices are bound to
// overlap and the cache-hit count has a lower bound whatever the router picks.
TEST(LayerExecutor, MoeStatsCountExpertsAndCacheHits) {
    SynthSpec s = make("qwen2moe", 1, GgmlType::F32);
    s.experts = 4;
    s.experts_used = 3;
    SynthModel m(s);
    Runner run(m, pooled_engine());
    std::vector<float> h = m.embedding(1);
    auto first = forward_layer(run.engine, m.model, m.meta, m.layer(0), 0, h, run.kv, &m.experts(), run.scratch);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->is_moe);
    ASSERT_EQ(first->routed_experts.size(), 3u);
    // Nothing has been loaded for this model yet, so the three routed experts are three misses.
    EXPECT_EQ(first->expert_cache_misses, 3u);
    float total = 0;
    for (const auto& e : first->routed_experts) total += e.weight;
    // The weights of the chosen experts are expected to be normalised among themselves: the three
    // must sum to 1, although a fourth expert was left out.
    EXPECT_NEAR(total, 1.0f, 1e-6f);
    auto second = forward_layer(run.engine, m.model, m.meta, m.layer(0), 1, h, run.kv, &m.experts(), run.scratch);
    ASSERT_TRUE(second.has_value());
    // The split between hits and misses depends on the routing, but their sum has to equal the
    // number of experts used.
    EXPECT_EQ(second->expert_cache_hits + second->expert_cache_misses, 3u);
    EXPECT_GE(second->expert_cache_hits, 2u);  // at most one expert was not chosen the first time

    // A null expert store is accepted for dense layers elsewhere in these tests, but a MoE layer
    // must return an error for it instead of running without its experts.
    auto no_store = forward_layer(run.engine, m.model, m.meta, m.layer(0), 2, h, run.kv, nullptr, run.scratch);
    ASSERT_FALSE(no_store.has_value());
    EXPECT_EQ(no_store.error().message(), ComputeError::invalid_config("MoE layer requires an active MoeExpertStore").message());
}

// Runs the same 128 positions once as a batch and once one at a time. The dense and the MoE models
// are both tried, and the outputs must be equal with no tolerance.
TEST(LayerExecutor, BatchOf128EqualsSingleCalls) {
    for (bool moe : {false, true}) {
        SCOPED_TRACE(moe ? "moe fallback" : "dense batched");
        SynthSpec s = make("qwen2", 2, GgmlType::Q8_0);
        s.biases = true;
        s.qk_norm = true;
        if (moe) s.experts = 4;
        SynthModel m(s);
        Runner single(m, pooled_engine());
        Runner batched(m, pooled_engine());
        // The prefix and the batch together take 138 positions, which fits in the default cache of
        // 160. Anyone raising n or start has to keep the sum within that limit.
        const uint64_t n = 128, start = 10, e = s.embd;
        // A prefix of 10 positions first, so the batch also attends to earlier positions.
        for (uint64_t p = 0; p < start; ++p) {
            (void)single.hidden(static_cast<uint32_t>(p % s.vocab), p);
            (void)batched.hidden(static_cast<uint32_t>(p % s.vocab), p);
        }
        std::vector<float> rows(n * e);
        std::vector<std::vector<float>> expected;
        for (uint64_t i = 0; i < n; ++i) {
            // Steps through the vocabulary in sevens, starting 3, 10, 17, so neighbouring rows
            // hold different tokens and a mix-up of rows would show.
            const uint32_t token = static_cast<uint32_t>((7 * i + 3) % s.vocab);
            const auto emb = m.embedding(token);
            std::copy(emb.begin(), emb.end(), rows.begin() + i * e);
            expected.push_back(single.hidden(token, start + i));
        }
        // The batch goes through layer 0 completely before layer 1, while the single run takes one
        // position through all layers. Both orders must agree, because a row depends only on the
        // same layer's entries for its own and earlier positions. The buffer is updated in place,
        // so it carries the results from layer to layer.
        for (uint32_t l = 0; l < s.layers; ++l) {
            auto r = forward_layer_batch(batched.engine, m.model, m.meta, m.layer(l), start, n, rows, batched.kv,
                                         &m.experts(), batched.scratch);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->is_moe, moe);
        }
        for (uint64_t i = 0; i < n; ++i) {
            const std::vector<float> got(rows.begin() + i * e, rows.begin() + (i + 1) * e);
            // Compares with == and no tolerance, so the batched path has to perform arithmetic
            // with the same rounding as the single path. ASSERT stops at the first differing row,
            // which is the one to look at, since later rows attend to it.
            ASSERT_EQ(got, expected[i]) << "row " << i;
        }
        EXPECT_EQ(batched.kv.len(), start + n);
    }
}

// The types with several-row kernels: a batch of positions (a prompt chunk, a verify step)
// gives every position's hidden state and logits bit for bit as one position at a time.
TEST(LayerExecutor, BatchedTypesAndLogitsEqualSingleCalls) {
    // The width of 256 suits all three types: it is eight blocks of 32 for Q4_0 and Q8_0, and one
    // block of 256 for Q4_K.
    for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        SynthSpec s = make("llama", 2, type);
        s.embd = 256;
        s.heads = 8;
        s.kv_heads = 4;
        s.ffn = 512;
        SynthModel m(s);
        Runner single(m, pooled_engine());
        Runner batched(m, pooled_engine());
        // Thirteen is not a multiple of 2, 3, 4 or 8, so a kernel that takes rows in groups of
        // such a size also has leftover rows to handle.
        const uint64_t n = 13, e = s.embd;
        std::vector<float> rows(n * e);
        std::vector<float> expected_logits;
        std::vector<std::vector<float>> expected;
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t token = static_cast<uint32_t>((5 * i + 1) % s.vocab);
            const auto emb = m.embedding(token);
            std::copy(emb.begin(), emb.end(), rows.begin() + i * e);
            expected.push_back(single.hidden(token, i));
            const auto l = single.logits(expected.back());
            // Appends the logits position by position, giving the flat layout of n rows by
            // vocabulary size that compute_logits_rows is expected to fill.
            expected_logits.insert(expected_logits.end(), l.begin(), l.end());
        }
        for (uint32_t l = 0; l < s.layers; ++l) {
            auto r = forward_layer_batch(batched.engine, m.model, m.meta, m.layer(l), 0, n, rows, batched.kv,
                                         nullptr, batched.scratch);
            ASSERT_TRUE(r.has_value()) << r.error().message();
        }
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::vector<float>(rows.begin() + i * e, rows.begin() + (i + 1) * e), expected[i]) << "row " << i;
        }
        // By now rows holds the output of the last layer, already shown equal to the single run,
        // so a difference in the logits can only come from the logits step itself.
        std::vector<float> logits(n * s.vocab);
        auto r = compute_logits_rows(batched.engine, rows, e, m.output_norm(), m.output(), 1e-5f, m.spec.final_softcap,
                                     batched.scratch, logits);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(logits, expected_logits);
        // Rows that do not divide into the width are refused.
        r = compute_logits_rows(batched.engine, std::span<const float>(rows).first(e + 1), e, m.output_norm(),
                                m.output(), 1e-5f, std::nullopt, batched.scratch, logits);
        // The span has 257 values for a width of 256, one row and one value over. That has to be
        // an error and must not be rounded down to one row.
        EXPECT_FALSE(r.has_value());
    }
}

// Covers the two ends of the length check: zero rows with an empty buffer is a success that leaves
// the cache empty, while a buffer one value short of three rows is refused with the expected and
// actual lengths in the error.
TEST(LayerExecutor, BatchEdgeCases) {
    SynthModel m(make("llama", 1, GgmlType::F32));
    Runner run(m, pooled_engine());
    std::vector<float> none;
    auto empty = forward_layer_batch(run.engine, m.model, m.meta, m.layer(0), 0, 0, none, run.kv, nullptr, run.scratch);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(run.kv.len(), 0u);
    std::vector<float> short_batch(3 * m.spec.embd - 1);
    auto bad = forward_layer_batch(run.engine, m.model, m.meta, m.layer(0), 0, 3, short_batch, run.kv, nullptr,
                                   run.scratch);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), ComputeError::dimension_mismatch("forward_layer_batch hidden_batch", 3 * m.spec.embd,
                                                            3 * m.spec.embd - 1));
}

// A chunk that runs past the cache: the rows that fit are rotated and stored as a row-by-row
// pass stores them, the first row past the end reports the overflow, and the length stops at
// the end; with the pool and without.
TEST(LayerExecutor, BatchPastTheCacheStoresTheRowsThatFit) {
    SynthModel m(make("llama", 1, GgmlType::Q8_0));
    // Positions 10 to 17 are asked for in a cache of 16, so the first six rows fit and the last
    // two do not.
    const uint64_t max_seq = 16, start = 10, n = 8, e = m.spec.embd;
    ComputeEngine one_thread(ComputeConfig{1, 0, 0, false});
    for (const ComputeEngine* engine : {&pooled_engine(), &one_thread}) {
        Runner single(m, *engine, KvPrecision::F16, max_seq);
        Runner batched(m, *engine, KvPrecision::F16, max_seq);
        std::vector<float> rows(n * e);
        for (uint64_t p = 0; p < start; ++p) {
            (void)single.hidden(static_cast<uint32_t>(p % m.spec.vocab), p);
            (void)batched.hidden(static_cast<uint32_t>(p % m.spec.vocab), p);
        }
        for (uint64_t i = 0; i < n; ++i) {
            const auto emb = m.embedding(static_cast<uint32_t>((3 * i + 1) % m.spec.vocab));
            std::copy(emb.begin(), emb.end(), rows.begin() + i * e);
            // The single run stops at position 15, which leaves its cache holding just what the
            // batch should have managed to store before it overflowed.
            if (start + i < max_seq) (void)single.hidden(static_cast<uint32_t>((3 * i + 1) % m.spec.vocab), start + i);
        }
        auto r = forward_layer_batch(*engine, m.model, m.meta, m.layer(0), start, n, rows, batched.kv, nullptr,
                                     batched.scratch);
        ASSERT_FALSE(r.has_value());
        // Both arguments are 16, because the first position that does not fit has the same number
        // as the capacity.
        EXPECT_EQ(r.error(), ComputeError::context_overflow(max_seq, max_seq));
        EXPECT_EQ(batched.kv.len(), max_seq);
        // The model has one layer and both caches are filled to position 15, so their key and
        // value storage can be compared byte by byte. They were created with the same arguments
        // and have the same size, which std::equal relies on, since it takes its length from the
        // first range.
        const auto k_single = single.kv.k_bytes(), k_batched = batched.kv.k_bytes();
        const auto v_single = single.kv.v_bytes(), v_batched = batched.kv.v_bytes();
        EXPECT_TRUE(std::equal(k_single.begin(), k_single.end(), k_batched.begin()));
        EXPECT_TRUE(std::equal(v_single.begin(), v_single.end(), v_batched.begin()));
    }
}

// Measures the cost of a smaller cache format against a run with an F32 cache on the same model
// and tokens. F16 may differ by 2e-3 in relative error and Q8 by ten times as much.
TEST(LayerExecutor, KvPrecisionsStayCloseToF32) {
    struct Case {
        KvPrecision precision;
        double tolerance;
    };
    SynthModel m(make("llama", 2, GgmlType::F32));
    const uint32_t tokens[] = {1, 9, 4, 33, 12, 27, 6, 18};
    Runner base(m, pooled_engine());
    std::vector<std::vector<float>> reference;
    for (uint64_t p = 0; p < std::size(tokens); ++p) reference.push_back(base.logits(base.hidden(tokens[p], p)));
    for (const Case c : {Case{KvPrecision::F16, 2e-3}, Case{KvPrecision::Q8, 2e-2}}) {
        SCOPED_TRACE(static_cast<int>(c.precision));
        Runner run(m, pooled_engine(), c.precision);
        for (uint64_t p = 0; p < std::size(tokens); ++p) {
            const auto got = run.logits(run.hidden(tokens[p], p));
            const std::vector<double> want(reference[p].begin(), reference[p].end());
            const double err = testing::relative_error(got, want);
            EXPECT_LT(err, c.tolerance) << "position " << p;
            // From position 1 on, the logits depend on stored entries of earlier positions, so a
            // lossy format must leave some error. Position 0 has no earlier entries and is held
            // only to the tolerance.
            if (p > 0) {
                EXPECT_GT(err, 0.0);  // the precision is really in use
            }
        }
    }
}

TEST(LayerExecutor, SlidingWindowOnLocalLayersOnly) {
    // gemma3 with pattern 2: layer 0 is local (window 4), layer 1 global.
    SynthSpec s = make("gemma3", 2, GgmlType::F32);
    s.sliding_window = 4;
    s.sliding_window_pattern = 2;
    SynthModel m(s);
    // Feeds eight tokens that are identical between runs except for the one at position 0, and
    // records the state after each layer. The lambda returns void because ASSERT_TRUE can only be
    // used in a void function.
    auto run_sequence = [&](uint32_t first_token, std::vector<std::vector<float>>* after_layer0,
                            std::vector<std::vector<float>>* final_hidden) {
        Runner run(m, pooled_engine());
        for (uint64_t p = 0; p < 8; ++p) {
            std::vector<float> h = m.embedding(p == 0 ? first_token : static_cast<uint32_t>(p + 10));
            for (uint32_t l = 0; l < 2; ++l) {
                auto r = forward_layer(run.engine, m.model, m.meta, m.layer(l), p, h, run.kv, nullptr, run.scratch);
                ASSERT_TRUE(r.has_value());
                // The copy has to be taken here, before layer 1 overwrites h in place.
                if (l == 0) after_layer0->push_back(h);
            }
            final_hidden->push_back(h);
        }
    };
    // The a vectors come from a run starting with token 1 and the b vectors from one starting with
    // token 2. Any difference between them can only have come from position 0.
    std::vector<std::vector<float>> a0, a1, b0, b1;
    run_sequence(1, &a0, &a1);
    run_sequence(2, &b0, &b1);
    // Position 0 is outside the window [4, 7] of the local layer...
    for (uint64_t p = 4; p < 8; ++p) EXPECT_EQ(a0[p], b0[p]) << p;
    // A window of 4 at position 3 covers positions 0 to 3, so the changed token is still visible
    // there. At position 4 it covers 1 to 4, and the outputs have to be equal again.
    EXPECT_NE(a0[3], b0[3]);
    // ...but the global layer still attends to it.
    EXPECT_NE(a1[7], b1[7]);

    // The comparison of two runs shows which positions are seen, but not that the values are
    // right, so a fresh run is also checked against the reference with the same window settings.
    Runner run(m, pooled_engine());
    ReferenceTransformer ref(m);
    for (uint64_t p = 0; p < 8; ++p) {
        const auto emb = m.embedding(static_cast<uint32_t>(p + 10));
        const auto h = run.hidden(static_cast<uint32_t>(p + 10), p);
        EXPECT_LT(testing::relative_error(h, ref.forward({emb.begin(), emb.end()}, p)), 1e-4) << p;
    }
}

TEST(LayerExecutor, ParameterAndTensorErrors) {
    SynthModel m(make("llama", 1, GgmlType::F32));
    Runner run(m, pooled_engine());
    std::vector<float> h = m.embedding(0);
    // Varies only the metadata. The weights, the position and the hidden state stay those of the
    // intact model, so an error can be traced to the edited field.
    auto call = [&](const ModelArchMeta& meta) {
        return forward_layer(run.engine, m.model, meta, m.layer(0), 0, h, run.kv, nullptr, run.scratch);
    };
    // Two cases share this text. Zero heads must be caught before the division by the head count,
    // and it is reported in the same way as a head count that does not divide the width.
    const std::string divisibility = "embedding_length must be divisible by head_count or key_length must be set";
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing and
        // convert to it.
        void (*edit)(ModelArchMeta&);
        std::string text;
    };
    const Case cases[] = {
        {"no embedding", [](ModelArchMeta& x) { x.embedding_length.reset(); }, "ModelArchMeta missing embedding_length"},
        {"no heads", [](ModelArchMeta& x) { x.head_count.reset(); }, "ModelArchMeta missing head_count"},
        {"zero heads", [](ModelArchMeta& x) { x.head_count = 0; }, divisibility},
        {"indivisible", [](ModelArchMeta& x) { x.head_count = 3; x.head_count_kv = 3; }, divisibility},
        {"kv not dividing", [](ModelArchMeta& x) { x.head_count_kv = 3; }, "n_heads must be a positive multiple of n_kv_heads"},
        {"zero kv", [](ModelArchMeta& x) { x.head_count_kv = 0; }, "n_heads must be a positive multiple of n_kv_heads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so one broken field does not carry over into the next
        // case.
        ModelArchMeta meta = m.meta;
        c.edit(meta);
        auto r = call(meta);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), ComputeError::invalid_config(c.text).message());
    }
    // An explicit key length takes precedence over width divided by heads. Only the parameter
    // derivation is called, so no weights of the model are multiplied with the wider heads.
    ModelArchMeta wide = m.meta;
    wide.key_length = 64;  // head_dim 64 over 4 heads: q of 256 values
    auto p = derive_layer_params(m.model, wide, 0);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->head_dim, 64u);

    std::vector<float> wrong(m.spec.embd + 1);
    auto bad_hidden = forward_layer(run.engine, m.model, m.meta, m.layer(0), 0, wrong, run.kv, nullptr, run.scratch);
    EXPECT_EQ(bad_hidden.error(),
              ComputeError::dimension_mismatch("forward_layer hidden state", m.spec.embd, m.spec.embd + 1));

    // This changes the model itself, so it has to stay at the end: the calls above need a complete
    // layer.
    m.drop_tensor(0, "attn_k.weight");
    auto no_k = call(m.meta);
    ASSERT_FALSE(no_k.has_value());
    EXPECT_EQ(no_k.error(), ComputeError::missing_tensor(0, TensorRole::AttnK));
}

// Checks the order of two errors. With a complete layer the missing accelerator is reported, but
// once a tensor is dropped the missing tensor is reported instead, so the layer's tensors are
// checked before the accelerator.
TEST(LayerExecutor, GpuResidentReportsAbsentAccelerator) {
    SynthModel m(make("llama", 1, GgmlType::F32));
    auto r = forward_layer_gpu_resident(pooled_engine(), m.model, m.meta, m.layer(0), 0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              ComputeError::invalid_config("GPU-resident forward requires active CUDA accelerator").message());
    m.drop_tensor(0, "ffn_down.weight");
    auto missing = forward_layer_gpu_resident(pooled_engine(), m.model, m.meta, m.layer(0), 0, 1);
    EXPECT_EQ(missing.error(), ComputeError::missing_tensor(0, TensorRole::FfnDown));
}

TEST(LayerExecutor, LogitsOfEmptyHiddenIsNormShapeError) {
    SynthSpec s = make("llama", 1, GgmlType::F32);
    SynthModel m(s);
    ForwardScratch scratch = ForwardScratch::create(m.meta);
    std::vector<float> empty_hidden;
    std::vector<float> logits(s.vocab);
    // The hidden state and the norm weights are both empty, so their lengths agree, yet the norm
    // must still refuse them. That is why the error reads expected 0, got 0, and why it names
    // rms_norm and not the logits product.
    auto r = compute_logits(pooled_engine(), empty_hidden, WeightView{{}, 0, GgmlType::F32}, m.output(), 1e-5f,
                            std::nullopt, scratch, logits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ComputeError::dimension_mismatch("rms_norm", 0, 0));
}

// The activation shared out in pieces over the pool gives the whole-array call's bits for
// every element, the last piece partial or whole, and reports a length mismatch the same way.
TEST(LayerExecutor, SharedActivationEqualsTheWholeArrayCall) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> val(-12.0f, 12.0f);
    for (bool gelu : {false, true}) {
        // The pairs are length and piece size: 2500 splits into 1024, 1024 and 452, 2048 into two
        // whole pieces, and 7 into 2, 2, 2 and 1. A piece size of 0 must also be accepted and give
        // the same result.
        for (auto [n, piece] : {std::pair<size_t, uint64_t>{2500, 1024}, {2048, 1024}, {7, 2}, {300, 0}}) {
            std::vector<float> gate(n), up(n);
            for (size_t i = 0; i < n; ++i) gate[i] = val(rng), up[i] = val(rng);
            // The activation overwrites its first argument, so the expected result is computed on
            // a copy while gate keeps the input for the shared call.
            std::vector<float> want = gate;
            ASSERT_TRUE((gelu ? geglu_inplace(want, up) : swiglu_inplace(want, up)).has_value());
            ASSERT_TRUE(gated_activation(pooled_engine(), gelu, gate, up, piece).has_value());
            // Comparing bit patterns is stricter than comparing floats, as it also tells 0.0 from
            // -0.0.
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(gate[i]), std::bit_cast<uint32_t>(want[i])) << n << " at " << i;
        }
    }
    std::vector<float> gate(10), up(9);
    // The error carries the name of the whole-array function, although the call went through
    // gated_activation.
    EXPECT_EQ(gated_activation(pooled_engine(), false, gate, up, 4).error(),
              ComputeError::dimension_mismatch("swiglu_inplace", 10, 9));
}

}  // namespace
}  // namespace halvoren
