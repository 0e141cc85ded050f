/*
 * Checks that the compute engine's matrix products and attention give exactly the floats of a
 * simpler reference, whatever the thread count or work threshold. The references are direct(),
 * which calls vec_dot once per row and input, vec_dot_q8 for the int8 product, and single-row or
 * cache-level calls for attention. Seeded generators supply weights and inputs, so a failure
 * repeats. The engine's counters are checked beside the results, since a call that fails or has
 * nothing to do must not be counted as a finished product. Other tests fix how rows are split
 * among threads, which kernel level runs and how many threads a model size gets by default.
 */
#include "engine/compute/compute_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/compute/tensors/kv_cache.h"
#include "platform/system_info.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

// Each run of 32 floats becomes one 34-byte Q8_0 block. Callers pass cols as a multiple of 32, so
// every row starts on a block boundary and can be cut out by its byte offset.
std::vector<uint8_t> q8_matrix(uint64_t rows, uint64_t cols, std::mt19937_64& rng) {
    const auto v = testing::random_floats(rows * cols, rng);
    std::vector<uint8_t> out(rows * cols / 32 * 34);
    // An ASSERT macro returns without a value and does not compile in a function that returns a
    // vector, so this one is an EXPECT and a failure lets the caller run on.
    EXPECT_TRUE(quantize_f32_to_q8_0(v, out).has_value());
    return out;
}

// Rows computed one by one with vec_dot, the definition of the product.
std::vector<float> direct(std::span<const uint8_t> w, GgmlType type, uint64_t rows, uint64_t cols,
                          std::span<const float> x, uint64_t batch) {
    // The result is dereferenced unchecked, so cols has to be a whole number of blocks of the
    // type.
    const uint64_t rb = *row_byte_size(type, cols);
    std::vector<float> out(rows * batch);
    for (uint64_t r = 0; r < rows; ++r) {
        // Results are laid out input after input, not row after row: with 37 rows, row 5 of input
        // 2 lands at 2 * 37 + 5 = 79. The engine's batched output is compared against this order.
        for (uint64_t j = 0; j < batch; ++j) out[j * rows + r] = vec_dot(w.subspan(r * rb, rb), type, x.subspan(j * cols, cols));
    }
    return out;
}

// A split hands each participant a chunk of rows rounded up, so too many participants would leave
// the last ones with nothing. The count is therefore lowered until everyone has a row.
TEST(WorkerPool, SplitTables) {
    struct Case {
        uint64_t threads, rows, participants, chunk;
    };
    // In {6, 9, 5, 2}, six threads at two rows each would start the sixth at row 10 of 9. Five
    // participants take rows 0-1, 2-3, 4-5, 6-7 and 8.
    const Case cases[] = {{4, 10, 4, 3}, {6, 9, 5, 2}, {16, 8, 8, 1}, {4, 8, 4, 2}, {3, 100, 3, 34}, {8, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const uint64_t p = ComputeEngine::pool_participants(c.rows, c.threads);
        EXPECT_EQ(p, c.participants);
        const uint64_t chunk = (c.rows + p - 1) / p;
        EXPECT_EQ(chunk, c.chunk);
        EXPECT_LT((p - 1) * chunk, c.rows);  // every participant's range is non-empty
    }
}

// Thread counts and thresholds are crossed so that both the pooled and the unpooled route run. The
// comparison is exact, with no tolerance: splitting rows must not change how any one row is
// summed.
TEST(ComputeEngine, MatmulMatchesDefinitionOnEveryRoute) {
    std::mt19937_64 rng(5);
    // 37 rows do not divide evenly by any of the thread counts above one, so the pooled splits
    // have an uneven tail.
    const uint64_t rows = 37, cols = 64, batch = 3;
    const auto w = q8_matrix(rows, cols, rng);
    const auto x = testing::random_floats(cols * batch, rng);
    const auto want1 = direct(w, GgmlType::Q8_0, rows, cols, std::span<const float>(x).first(cols), 1);
    const auto want3 = direct(w, GgmlType::Q8_0, rows, cols, x, batch);
    for (uint64_t threads : {1, 2, 3, 4, 16}) {
        // A threshold of 0 lets even this small product use the pool; 2^40 is far above its work
        // and keeps it on the calling thread.
        for (uint64_t min_work : {uint64_t{0}, uint64_t{1} << 40}) {
            // The trace number packs both settings: 4001 means four threads with the high
            // threshold, 4000 the same with threshold 0.
            SCOPED_TRACE(threads * 1000 + (min_work != 0));
            ComputeEngine engine(ComputeConfig{threads, min_work, 0, false});
            EXPECT_EQ(engine.threads(), threads);
            EXPECT_EQ(engine.has_pool(), threads >= 2);
            std::vector<float> out1(rows), out3(rows * batch);
            ASSERT_TRUE(engine.matmul(w, GgmlType::Q8_0, rows, cols, std::span<const float>(x).first(cols), 1, out1));
            ASSERT_TRUE(engine.matmul(w, GgmlType::Q8_0, rows, cols, x, batch, out3));
            EXPECT_EQ(out1, want1);
            EXPECT_EQ(out3, want3);
            // A batch counts as one call however many inputs it holds, while flops grow with them:
            // 2 * 37 * 64 * (1 + 3) = 18944.
            EXPECT_EQ(engine.counters().matvec_calls, 2u);
            EXPECT_EQ(engine.counters().flops, 2 * rows * cols * (1 + batch));
        }
    }
}

// A grouped product gives every item's own product bit for bit, on every route, and posts
// one pooled job for the whole group where every item would take the pool on its own.
TEST(ComputeEngine, GroupedProductIsOneJobWithEachItemsResults) {
    std::mt19937_64 rng(9);
    const uint64_t cols = 64;
    struct Weights {
        GgmlType type;
        uint64_t rows;
        std::vector<uint8_t> bytes;
    };
    std::vector<Weights> ws;
    ws.push_back({GgmlType::Q8_0, 37, q8_matrix(37, cols, rng)});
    // 16 rows of 64 columns are 32 blocks of 18 bytes. The group mixes types and row counts so
    // that each item needs its own row size and range.
    ws.push_back({GgmlType::Q4_0, 16, testing::random_row(GgmlType::Q4_0, 16 * cols / 32, rng)});
    ws.push_back({GgmlType::Q8_0, 9, q8_matrix(9, cols, rng)});
    for (uint64_t batch : {1, 3}) {
        const auto x = testing::random_floats(cols * batch, rng);
        for (uint64_t threads : {1, 2, 4, 16}) {
            for (uint64_t min_work : {uint64_t{0}, uint64_t{1} << 40}) {
                SCOPED_TRACE(::testing::Message() << "batch " << batch << " threads " << threads << " min " << min_work);
                ComputeEngine engine(ComputeConfig{threads, min_work, 0, false});
                std::vector<std::vector<float>> outs;
                // The -7 fill makes an element that no thread wrote show up as a mismatch.
                for (const auto& w : ws) outs.emplace_back(w.rows * batch, -7.0f);
                std::vector<MatmulItem> items;
                for (size_t i = 0; i < ws.size(); ++i) items.push_back({ws[i].bytes, outs[i], ws[i].rows, ws[i].type});
                // The job count is read before the call and compared as a difference, so only jobs
                // posted by the group are counted.
                const uint64_t jobs = engine.pool_jobs();
                ASSERT_TRUE(engine.matmul_group(cols, x, batch, items));
                EXPECT_EQ(engine.pool_jobs() - jobs, threads >= 2 && min_work == 0 ? 1u : 0u);
                for (size_t i = 0; i < ws.size(); ++i) {
                    EXPECT_EQ(outs[i], direct(ws[i].bytes, ws[i].type, ws[i].rows, cols, x, batch)) << i;
                }
                // Sharing one job does not merge the accounting: three items are still three
                // calls, and flops sum over their 62 rows, giving 7936 for a batch of one.
                EXPECT_EQ(engine.counters().matvec_calls, 3u);
                EXPECT_EQ(engine.counters().flops, 2 * (37 + 16 + 9) * cols * batch);
            }
        }
    }
    // A failing item stops the group there, as a product-by-product loop does: the items
    // before it are computed, the ones after it are not, and its error is the answer.
    ComputeEngine engine(ComputeConfig{4, 0, 0, false});
    const auto x = testing::random_floats(cols, rng);
    std::vector<float> a(37, -7.0f), b(16, -7.0f), c(9, -7.0f);
    const std::vector<MatmulItem> items = {{ws[0].bytes, a, 37, GgmlType::Q8_0},
                                           {std::span<const uint8_t>(ws[1].bytes).first(10), b, 16, GgmlType::Q4_0},
                                           {ws[2].bytes, c, 9, GgmlType::Q8_0}};
    // The second item needs 16 rows of two 18-byte blocks, 576 bytes, and is given 10.
    EXPECT_EQ(engine.matmul_group(cols, x, 1, items).error(),
              ComputeError::invalid_buffer_size("ComputeEngine::matmul weight_bytes", 16 * 36, 10));
    EXPECT_EQ(a, direct(ws[0].bytes, GgmlType::Q8_0, 37, cols, x, 1));
    EXPECT_EQ(b, std::vector<float>(16, -7.0f));
    EXPECT_EQ(c, std::vector<float>(9, -7.0f));
    // Only the first item was finished, so only it is counted.
    EXPECT_EQ(engine.counters().matvec_calls, 1u);
}

// Each refused call is matched against its exact error, and the counter is read again at the end
// to show that none of them was counted.
TEST(ComputeEngine, MatmulChecks) {
    ComputeEngine engine(ComputeConfig{2, 0, 0, false});
    // Four rows of one 34-byte block each, 136 bytes: the smallest shape here that still has
    // several rows.
    std::vector<uint8_t> w(4 * 34);
    std::vector<float> x(32), out(4);
    // batch 0: success without any check or count.
    ASSERT_TRUE(engine.matmul({}, GgmlType::Q8_0, 4, 32, {}, 0, {}).has_value());
    EXPECT_EQ(engine.counters().matvec_calls, 0u);
    EXPECT_EQ(engine.matmul(w, GgmlType::Q8_0, 4, 32, std::span<const float>(x).first(31), 1, out).error(),
              ComputeError::dimension_mismatch("ComputeEngine::matmul input x_batch", 32, 31));
    EXPECT_EQ(engine.matmul(w, GgmlType::Q8_0, 4, 32, x, 1, std::span<float>(out).first(3)).error(),
              ComputeError::dimension_mismatch("ComputeEngine::matmul output", 4, 3));
    std::vector<float> none;
    // With no rows and no columns the empty input and output have matching lengths, so the answer
    // comes from the row size, which refuses zero columns.
    EXPECT_EQ(engine.matmul(w, GgmlType::Q8_0, 0, 0, none, 1, none).error(),
              ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 0));
    EXPECT_EQ(engine.matmul(std::span<const uint8_t>(w).first(4 * 34 - 1), GgmlType::Q8_0, 4, 32, x, 1, out).error(),
              ComputeError::invalid_buffer_size("ComputeEngine::matmul weight_bytes", 136, 135));
    // 2^62 columns times 8 inputs is 2^65, which wraps to 0 in 64 bits. The product has to be
    // checked for overflow before it is compared with the length of x.
    EXPECT_EQ(engine.matmul(w, GgmlType::F32, 4, uint64_t{1} << 62, x, 8, out).error().message(),
              ComputeError::invalid_config("matmul x_batch length overflow").message());
    EXPECT_EQ(engine.counters().matvec_calls, 0u);
}

TEST(ComputeEngine, SimdLevelAndWorkerNames) {
    ComputeEngine engine(ComputeConfig{3, 0, 0, false});
    // The level names the table that runs (these tests run native, with the scalar table
    // forced and with the AVX2 one forced), not what the processor offers.
    const CpuFeatures f = detect_cpu_features();
    // The expected level is worked out from the processor's features and the two force switches.
    // AVX-512 counts only on top of AVX2 and FMA, and forcing AVX2 takes it away again.
    SimdLevel runs = SimdLevel::ScalarUnrolled;
    if (!force_scalar_requested() && f.avx2 && f.fma) {
        runs = f.avx512 && !force_avx2_requested() ? SimdLevel::Avx512 : SimdLevel::Avx2Fma;
    }
    EXPECT_EQ(engine.simd_level(), runs);
    EXPECT_EQ(active_simd_level(), runs);
    // With AVX-512 the table holds the 512-bit several-row kernels, without it the AVX2 ones.
    CpuFeatures without_512 = f;
    // Both flags are cleared together, since the VBMI kernels are also 512-bit ones.
    without_512.avx512 = without_512.avx512vbmi = false;
    const uint32_t q4 = ggml_type_id(GgmlType::Q4_0);
    const QuantRowsFn rows = active_kernel_table().quant_rows[q4];
    // Two booleans are compared, so the line tests both directions. At the AVX-512 level the entry
    // must exist and differ from the AVX2 table's; at any other level it must be null or that same
    // entry.
    EXPECT_EQ(runs == SimdLevel::Avx512, rows != nullptr && rows != make_kernel_table(without_512).quant_rows[q4]);
    EXPECT_EQ(simd_level_text(SimdLevel::Avx512), "x86_64 AVX-512");
    EXPECT_EQ(simd_level_text(SimdLevel::Avx2Fma), "x86_64 AVX2+FMA");
    EXPECT_EQ(simd_level_text(SimdLevel::ScalarUnrolled), "Scalar-Unrolled");
    EXPECT_EQ(cuda_stats_snapshot(engine), std::nullopt);
    std::set<std::string> names;
    // Linux lists each thread of the process here, with its name in comm. The scan has to happen
    // while the engine is alive, because its workers are what it looks for.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    EXPECT_TRUE(names.count("halvoren-c1"));
    EXPECT_TRUE(names.count("halvoren-c2"));
    ComputeEngine single(ComputeConfig{1, 0, 0, true});
    EXPECT_FALSE(single.has_pool());
    EXPECT_EQ(single.cuda(), nullptr);  // no backend here: the engine stays on the CPU
}

// Several callers share one pool: jobs are serialised and each gets its own exact result.
TEST(ComputeEngine, ConcurrentCallersGetTheirOwnResults) {
    // Six threads call one engine at once, each with its own input, so a result delivered to the
    // wrong caller differs from what that caller expects.
    ComputeEngine engine(ComputeConfig{4, 0, 0, false});
    std::mt19937_64 rng(9);
    const uint64_t rows = 64, cols = 128;
    const auto w = q8_matrix(rows, cols, rng);
    std::vector<std::vector<float>> inputs, wants;
    for (int t = 0; t < 6; ++t) {
        inputs.push_back(testing::random_floats(cols, rng));
        // The references are finished before any thread starts, so the threads only read them.
        wants.push_back(direct(w, GgmlType::Q8_0, rows, cols, inputs.back(), 1));
    }
    auto kv = *KvCache::create(1, 2, 32, 64, KvPrecision::F16);
    for (uint64_t p = 0; p < 64; ++p) {
        const auto k = testing::random_floats(64, rng);
        ASSERT_TRUE(kv.append(0, p, k, k));
    }
    const auto q = testing::random_floats(8 * 32, rng);
    std::vector<float> attn_want(8 * 32);
    // The attention reference comes straight from the cache, without the engine, while nothing
    // else is running.
    ASSERT_TRUE(kv.compute_flash_attention_gqa(0, 63, q, 8, std::nullopt, std::nullopt, 1, attn_want));
    std::vector<std::thread> threads;
    // Threads only add to this counter; the check itself waits until they have all been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> out(rows), attn(8 * 32);
            for (int i = 0; i < 200; ++i) {
                if (!engine.matmul(w, GgmlType::Q8_0, rows, cols, inputs[t], 1, out) || out != wants[t]) ++failures;
                // This holds for i = 0, 20, ... 180, ten times per thread, so attention and
                // products overlap in the pool. Six threads give the 60 attention calls and 1200
                // products counted below.
                if (i % 20 == 0) {
                    if (!engine.flash_attention(kv, 0, 63, q, 8, std::nullopt, std::nullopt, attn) || attn != attn_want) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(engine.counters().matvec_calls, 1200u);
    EXPECT_EQ(engine.counters().flash_attn_calls, 60u);
}

// A prompt chunk's attention, rows shared over the engine's threads: every row equals the
// row-by-row call bit for bit (rows long enough that a single row fans its heads out), each
// row counts as one call, and a chunk running past the cache reports its lowest failing row
// after counting the rows before it.
TEST(ComputeEngine, AttentionRowsEqualRowByRowCalls) {
    std::mt19937_64 rng(17);
    const uint64_t kv_heads = 4, head_dim = 64, heads = 16, width = heads * head_dim, max_len = 256;
    auto kv = *KvCache::create(1, kv_heads, head_dim, max_len, KvPrecision::F16);
    for (uint64_t p = 0; p < max_len; ++p) {
        const auto k = testing::random_floats(kv_heads * head_dim, rng);
        const auto v = testing::random_floats(kv_heads * head_dim, rng);
        ASSERT_TRUE(kv.append(0, p, k, v));
    }
    // Rows 150 to 189 all lie inside the 256 positions filled above.
    const uint64_t first = 150, count = 40;
    const auto q = testing::random_floats(count * width, rng);
    struct Case {
        uint64_t threads;
        std::optional<float> cap;
        std::optional<uint64_t> window;
    };
    // The row positions lie above the window of 64 and below the window of 200, so the two windows
    // fall on either side of the cached length.
    for (const Case c : {Case{1, std::nullopt, std::nullopt}, Case{4, std::nullopt, std::nullopt},
                         Case{3, 30.0f, 64}, Case{8, std::nullopt, 200}}) {
        SCOPED_TRACE(c.threads);
        ComputeEngine engine(ComputeConfig{c.threads, 0, 0, false});
        std::vector<float> want(count * width), got(count * width, -1.0f);
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(engine.flash_attention(kv, 0, first + i, std::span(q).subspan(i * width, width), heads, c.cap,
                                               c.window, std::span(want).subspan(i * width, width)));
        }
        // The single-row calls above counted 40, and this one call adds 40 more, one per row.
        ASSERT_TRUE(engine.flash_attention_rows(kv, 0, first, count, q, heads, c.cap, c.window, got));
        EXPECT_EQ(got, want);
        EXPECT_EQ(engine.counters().flash_attn_calls, 2 * count);

        // Rows 250 .. 255 fit; 256 is past the cache.
        std::vector<float> out(10 * width);
        // Ten rows from 250 would reach 259. Six are counted before position 256 fails, which
        // brings the counter to 86.
        auto past = engine.flash_attention_rows(kv, 0, 250, 10, std::span(q).first(10 * width), heads, c.cap,
                                                c.window, out);
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error(), ComputeError::context_overflow(256, max_len));
        EXPECT_EQ(engine.counters().flash_attn_calls, 2 * count + 6);
    }
    ComputeEngine engine(ComputeConfig{4, 0, 0, false});
    std::vector<float> out(3 * width);
    // One float short of three rows: the length is checked for the whole chunk, 3072 against 3071.
    EXPECT_EQ(engine.flash_attention_rows(kv, 0, 0, 3, std::span(q).first(3 * width - 1), heads, std::nullopt,
                                          std::nullopt, out)
                  .error()
                  .message(),
              ComputeError::dimension_mismatch("ComputeEngine::flash_attention_rows", 3 * width, 3 * width - 1).message());
}

// The int8 product quantizes the input as well as the weights, so its reference is vec_dot_q8 on a
// quantized activation and not direct().
TEST(ComputeEngine, MatvecInt8) {
    std::mt19937_64 rng(3);
    ComputeEngine engine(ComputeConfig{4, 32768, 0, false});
    // 8 * 4096 is 32768, exactly the threshold given to the engine.
    const uint64_t rows = 8, cols = 4096;
    const auto values = testing::random_floats(rows * cols, rng);
    std::vector<uint8_t> q4(rows * cols / 32 * 18);
    ASSERT_TRUE(quantize_f32_to_q4_0(values, q4));
    const auto x = testing::random_floats(cols, rng);
    auto act = *QuantizedActivationQ8::from_f32_slice(x);
    std::vector<float> y(rows);
    ASSERT_TRUE(engine.matvec_int8(q4, GgmlType::Q4_0, rows, cols, x, y));
    for (uint64_t r = 0; r < rows; ++r) {
        // A row is 4096 / 32 = 128 blocks of 18 bytes, 2304 bytes, so row 3 starts at byte 6912.
        EXPECT_EQ(y[r], vec_dot_q8(std::span<const uint8_t>(q4).subspan(r * cols / 32 * 18, cols / 32 * 18),
                                   GgmlType::Q4_0, act));
    }
    // Q4_K goes through matmul and gives its result.
    const auto qk = testing::random_row(GgmlType::Q4_K, rows * cols / 256, rng);
    std::vector<float> via_int8(rows), via_matmul(rows);
    ASSERT_TRUE(engine.matvec_int8(qk, GgmlType::Q4_K, rows, cols, x, via_int8));
    ASSERT_TRUE(engine.matmul(qk, GgmlType::Q4_K, rows, cols, x, 1, via_matmul));
    EXPECT_EQ(via_int8, via_matmul);
    // A refused call must leave the output as it was; the fill of 7 shows any write.
    std::vector<float> untouched(rows, 7.0f);
    EXPECT_EQ(engine.matvec_int8(std::span<const uint8_t>(q4).first(q4.size() - 1), GgmlType::Q4_0, rows, cols, x,
                                 untouched)
                  .error(),
              ComputeError::invalid_buffer_size("ComputeEngine::matvec_int8 weight_bytes", q4.size(), q4.size() - 1));
    EXPECT_EQ(untouched, std::vector<float>(rows, 7.0f));
    // The input is short by a whole block, so its length is still a multiple of 32 and only the
    // comparison with cols can catch it.
    EXPECT_EQ(engine.matvec_int8(q4, GgmlType::Q4_0, rows, cols, std::span<const float>(x).first(cols - 32), y).error(),
              ComputeError::dimension_mismatch("ComputeEngine::matvec_int8 input x", cols, cols - 32));
    std::vector<float> bench_out(rows);
    ASSERT_TRUE(bench_batched_matmul(engine, q4, GgmlType::Q4_0, rows, cols, x, bench_out));
    std::vector<float> ref(rows);
    ASSERT_TRUE(engine.matmul(q4, GgmlType::Q4_0, rows, cols, x, 1, ref));
    // The bench helper must match matmul, which takes x as floats, rather than the int8 result in
    // y.
    EXPECT_EQ(bench_out, ref);
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// One thread per physical core, never more than the processors this process may use; small
// models get fewer, down to one, and a model of unknown size gets them all.
TEST(ComputeEngine, DefaultThreadCount) {
    const uint64_t logical = platform::logical_processor_count();
    const uint64_t cores = platform::physical_core_count();
    ASSERT_GE(logical, 1u);
    EXPECT_LE(cores, logical);
    const uint64_t all = default_compute_threads(0);
    // A core count of 0 means it could not be found, and the logical processor count is used in
    // its place.
    EXPECT_EQ(all, cores != 0 ? cores : logical);
    constexpr uint64_t MiB = uint64_t{1} << 20;
    EXPECT_EQ(default_compute_threads(1 * MiB), 1u);
    // Two threads would be the choice for 20 MiB, but a machine with a single core still gets one.
    EXPECT_EQ(default_compute_threads(20 * MiB), std::min<uint64_t>(2, all));
    EXPECT_EQ(default_compute_threads(uint64_t{4} << 30), all);
    // A thread count of 0 asks the engine to choose from the model size in the last field, and 3
    // MiB is small enough for one thread.
    EXPECT_EQ(ComputeEngine(ComputeConfig{0, 0, 0, false, 3 * MiB}).threads(), 1u);
    EXPECT_EQ(ComputeEngine(ComputeConfig{5, 0, 0, false, 3 * MiB}).threads(), 5u);  // an asked count holds
}

}  // namespace
}  // namespace halvoren
