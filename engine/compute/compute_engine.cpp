/*
 * Routes matrix products and attention to the CUDA accelerator, the worker pool or the calling
 * thread, and keeps the running totals of calls, work and time. A product is checked against its
 * buffer sizes, described as a PoolJob, and either cut into row ranges by the pool or computed in
 * one piece. The constructor settles the thread count, the pool and the accelerator, and the later
 * calls choose their road from those. The const methods still update the shared atomic counters,
 * which stick at their maximum instead of wrapping. A call that returns an error adds nothing for
 * itself to the counters.
 */
#include "engine/compute/compute_engine.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/quantized_activation_q8.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/compute/tensors/kv_cache.h"
#include "platform/system_info.h"

namespace halvoren {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturates at kMax, so a product too large for 64 bits still compares as large against the work
// thresholds instead of wrapping to a small number.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Adds without a lock and without wrapping. A failed exchange reloads cur, so the sum and its
// overflow test must be redone inside the loop; a plain fetch_add could not stop at kMax.
void sat_add(std::atomic<uint64_t>& counter, uint64_t v) {
    uint64_t cur = counter.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        next = __builtin_add_overflow(cur, v, &next) ? kMax : cur + v;
    } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

uint64_t elapsed_nanos(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A negative difference would turn into a huge unsigned value and saturate the time counter,
    // so it counts as 0.
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The types matvec_int8 multiplies against a quantised activation. Its block size choice depends
// on this list: a type added here also needs its byte count there.
bool int8_type(GgmlType type) {
    return type == GgmlType::Q4_0 || type == GgmlType::Q8_0 || type == GgmlType::IQ4_NL;
}

}  // namespace

std::string_view simd_level_text(SimdLevel level) {
    switch (level) {
        case SimdLevel::ScalarUnrolled: return "Scalar-Unrolled";
        case SimdLevel::Avx2Fma: return "x86_64 AVX2+FMA";
        case SimdLevel::Neon: return "ARM64 NEON";
        case SimdLevel::Avx512: return "x86_64 AVX-512";
    }
    // Reached only when level holds a value outside the enumerators; the switch has no default, so
    // the compiler can still warn about a missing case.
    return "Scalar-Unrolled";
}

SimdLevel active_simd_level() {
    const KernelTable& table = active_kernel_table();
    // The wide flag is tested first, so a table with both flags set is reported as AVX-512.
    if (table.wide) return SimdLevel::Avx512;
    return table.vector ? SimdLevel::Avx2Fma : SimdLevel::ScalarUnrolled;
}

// One thread for each full 8 MiB of weights read per token, at least one and at most the core
// count: 100 MiB gives 12 threads on a 16-core machine and 8 on an 8-core one. A size of 0 means
// unknown and takes every core.
uint64_t default_compute_threads(uint64_t weight_bytes_per_token) {
    constexpr uint64_t kBytesPerThread = uint64_t{8} << 20;
    // Asked of the platform once per process. The fallback to logical processors and then to 1
    // keeps the result above zero, which std::clamp needs because its upper bound must not be
    // below its lower bound of 1.
    static const uint64_t physical = [] {
        const uint64_t n = platform::physical_core_count();
        return n != 0 ? n : std::max<uint64_t>(platform::logical_processor_count(), 1);
    }();
    const uint64_t cores = physical;
    if (weight_bytes_per_token == 0) return cores;
    return std::clamp<uint64_t>(weight_bytes_per_token / kBytesPerThread, 1, cores);
}

ComputeEngine::ComputeEngine(const ComputeConfig& config)
    : min_parallel_work_(config.min_parallel_work), min_gpu_work_(config.min_gpu_work), use_gpu_(config.use_gpu) {
    // An explicit thread count is taken as given, even above the core count; only 0 asks for the
    // default. Either way threads_ is set before the pool is sized from it.
    threads_ = config.threads != 0 ? config.threads : default_compute_threads(config.weight_bytes_per_token);
    // With one thread pool_ stays null, and the methods below take that as the sign to compute on
    // the calling thread.
    if (threads_ >= 2) pool_ = std::make_unique<WorkerPool>(threads_);
    if (use_gpu_) {
        // A backend that fails to load leaves the engine on the CPU; its reason is not reported.
        if (auto acc = load_cuda_accelerator()) cuda_ = std::move(*acc);
        vulkan_ = probe_vulkan();
    }
    simd_level_ = active_simd_level();
}

// The four counters are loaded one after another, so a reading taken while other threads compute
// may show a call whose work or time is not yet added.
ComputeCounters ComputeEngine::counters() const {
    return {matvec_calls_.load(), flash_attn_calls_.load(), flops_.load(), compute_nanos_.load()};
}

// Records finished products. work is in multiply-adds and is doubled into floating-point
// operations, so a 100 × 200 product adds 40,000; from 2^63 upwards the doubling would overflow,
// so kMax is added instead.
void ComputeEngine::count(uint64_t calls, uint64_t work, uint64_t nanos) const {
    sat_add(matvec_calls_, calls);
    sat_add(flops_, work >= (uint64_t{1} << 63) ? kMax : 2 * work);
    sat_add(compute_nanos_, nanos);
}

// How many workers a job can use when its rows are cut into equal chunks, rounded up. With 10 rows
// and 8 threads a chunk is 2 rows, so 5 workers suffice; with 3 rows and 8 threads a chunk is 1
// row and 3 take part.
uint64_t ComputeEngine::pool_participants(uint64_t rows, uint64_t threads) {
    // Either zero would lead to a division by zero below: threads directly, rows through a chunk
    // of 0.
    if (rows == 0 || threads == 0) return 1;
    const uint64_t chunk = (rows + threads - 1) / threads;
    return std::min(threads, (rows + chunk - 1) / chunk);
}

// Checks the buffers of one product and returns the byte size of a weight row, which the caller
// needs for its job. The sizes must match exactly, not just suffice, and each expected length is
// computed with an overflow test so that a wrapped value cannot match a short buffer.
std::expected<uint64_t, ComputeError> ComputeEngine::check_product(std::span<const uint8_t> weights, GgmlType type,
                                                                    uint64_t rows, uint64_t cols, std::span<const float> x,
                                                                    uint64_t batch, std::span<float> out) const {
    uint64_t x_len = 0;
    if (__builtin_mul_overflow(cols, batch, &x_len)) {
        return std::unexpected(ComputeError::invalid_config("matmul x_batch length overflow"));
    }
    if (x.size() != x_len) {
        return std::unexpected(ComputeError::dimension_mismatch("ComputeEngine::matmul input x_batch", x_len, x.size()));
    }
    uint64_t out_len = 0;
    if (__builtin_mul_overflow(rows, batch, &out_len)) {
        return std::unexpected(ComputeError::invalid_config("matmul out_batch length overflow"));
    }
    if (out.size() != out_len) {
        return std::unexpected(ComputeError::dimension_mismatch("ComputeEngine::matmul output", out_len, out.size()));
    }
    // The type decides which column counts are possible; its error is passed on unchanged.
    auto row_bytes = row_byte_size(type, cols);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    uint64_t weight_len = 0;
    if (__builtin_mul_overflow(*row_bytes, rows, &weight_len)) {
        return std::unexpected(ComputeError::invalid_config("matmul weight byte size overflow"));
    }
    if (weights.size() != weight_len) {
        return std::unexpected(
            ComputeError::invalid_buffer_size("ComputeEngine::matmul weight_bytes", weight_len, weights.size()));
    }
    return *row_bytes;
}

// Below 8 rows or min_parallel_work_ multiply-adds a product stays on the calling thread. The work
// includes the batch, so a small matrix can still reach the pool with a long prompt.
bool ComputeEngine::pooled(uint64_t rows, uint64_t work) const {
    return rows >= 8 && pool_ && work >= min_parallel_work_;
}

std::expected<void, ComputeError> ComputeEngine::matmul(std::span<const uint8_t> weights, GgmlType type,
                                                        uint64_t rows, uint64_t cols, std::span<const float> x,
                                                        uint64_t batch, std::span<float> out) const {
    // An empty batch succeeds before any check, so mismatched buffers are not reported for it.
    if (batch == 0) return {};
    auto row_bytes = check_product(weights, type, rows, cols, x, batch, out);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    const auto start = std::chrono::steady_clock::now();
    const uint64_t work = sat_mul(sat_mul(rows, cols), batch);
    // The GPU threshold looks at the matrix alone, without the batch, while the pool threshold and
    // the counters use the full work. A 64 × 64 matrix has area 4,096 whether the batch is 1 or
    // 1,000.
    const uint64_t area = sat_mul(rows, cols);
    if (use_gpu_ && area >= min_gpu_work_ && cuda_ && gpu_matmul_type(type)) {
        const MatmulItem item{weights, out, rows, type};
        // A failed GPU product is returned as it is and not counted; no CPU retry.
        if (auto r = cuda_->matmul_group(cols, x, batch, std::span<const MatmulItem>(&item, 1)); !r) return r;
        count(1, work, elapsed_nanos(start));
        return {};
    }
    // The null fourth field is the place of the quantised activation that matvec_int8 fills; here
    // the rows are computed from the float x.
    PoolJob job{weights.data(), *row_bytes, x.data(), nullptr, cols, out.data(), rows, batch, 0, 1, type};
    if (pooled(rows, work)) {
        job.participants = pool_participants(rows, threads_);
        pool_->run(job);
    } else {
        compute_job_rows(job, 0, rows);
    }
    count(1, work, elapsed_nanos(start));
    return {};
}

namespace {

// The items of a grouped product laid end to end: rows [first[i], first[i + 1]) of the job
// are item i's rows, so one pooled job covers every item and each chunk is cut at the items'
// borders. At most kMaxItems items, so posting allocates nothing.
struct GroupedRows {
    // Sizes the arrays below; first needs one entry more, because item i ends where item i + 1
    // begins.
    static constexpr size_t kMaxItems = 8;
    const MatmulItem* items = nullptr;
    size_t count = 0;
    uint64_t first[kMaxItems + 1] = {};
    uint64_t row_bytes[kMaxItems] = {};
    const float* x = nullptr;
    uint64_t cols = 0;
    uint64_t batch = 0;

    // Computes a chunk of the joined rows by splitting it at the item borders. With items of 10
    // and 20 rows, first is 0, 10, 30, and the chunk [8, 14) becomes rows [8, 10) of item 0 and
    // rows [0, 4) of item 1.
    static void compute(const void* context, uint64_t first_row, uint64_t last_row) {
        const GroupedRows& g = *static_cast<const GroupedRows*>(context);
        for (size_t i = 0; i < g.count && first_row < last_row; ++i) {
            // The chunk starts past this item. Since first_row moves up to each border in turn,
            // the first item not skipped is the one that holds it.
            if (first_row >= g.first[i + 1]) continue;
            const uint64_t end = std::min(last_row, g.first[i + 1]);
            const MatmulItem& it = g.items[i];
            const PoolJob rows{it.weights.data(), g.row_bytes[i], g.x, nullptr, g.cols, it.out.data(), it.rows,
                               g.batch, 0, 1, it.type};
            // compute_job_rows counts rows from the start of the item's own weights and output, so
            // the item's offset is taken off both ends.
            compute_job_rows(rows, first_row - g.first[i], end - g.first[i]);
            first_row = end;
        }
    }
};

}  // namespace

// Multiplies several weights by the same x. The group goes whole to the GPU, whole to the pool as
// one job, or item by item through matmul.
std::expected<void, ComputeError> ComputeEngine::matmul_group(uint64_t cols, std::span<const float> x,
                                                              uint64_t batch,
                                                              std::span<const MatmulItem> items) const {
    if (batch == 0 || items.empty()) return {};
    if (use_gpu_ && cuda_) {
        // The GPU takes the group only if every item qualifies by area and type. An area that
        // overflows is certainly above the threshold and counts as big.
        const bool all = std::all_of(items.begin(), items.end(), [&](const MatmulItem& it) {
            uint64_t area = 0;
            const bool big = __builtin_mul_overflow(it.rows, cols, &area) || area >= min_gpu_work_;
            return big && gpu_matmul_type(it.type);
        });
        if (all) {
            const auto start = std::chrono::steady_clock::now();
            if (auto r = cuda_->matmul_group(cols, x, batch, items); !r) return r;
            uint64_t work = 0;
            for (const auto& it : items) {
                const uint64_t w = sat_mul(sat_mul(it.rows, cols), batch);
                work = __builtin_add_overflow(work, w, &work) ? kMax : work;
            }
            count(items.size(), work, elapsed_nanos(start));
            return {};
        }
    }
    // When every item would take the pool on its own, the items go to it as one job: the
    // workers start once for the group, and none waits at an item's end while others still
    // have rows. Each row is computed exactly as its own product computes it.
    GroupedRows group;
    // With an accelerator present the items go through matmul instead, where each one that
    // qualifies can still reach the GPU by itself. A single item gains nothing from joining.
    bool one_job = items.size() > 1 && items.size() <= GroupedRows::kMaxItems && !(use_gpu_ && cuda_);
    uint64_t work = 0;
    for (size_t i = 0; one_job && i < items.size(); ++i) {
        const MatmulItem& it = items[i];
        auto row_bytes = check_product(it.weights, it.type, it.rows, cols, x, batch, it.out);
        const uint64_t w = sat_mul(sat_mul(it.rows, cols), batch);
        // A failing item leaves the group to the product-by-product road, which computes the
        // items before it and reports its error.
        one_job = row_bytes.has_value() && pooled(it.rows, w) && !__builtin_add_overflow(group.first[i], it.rows, &group.first[i + 1]);
        if (!one_job) break;
        group.row_bytes[i] = *row_bytes;
        work = __builtin_add_overflow(work, w, &work) ? kMax : work;
    }
    if (!one_job) {
        // Stops at the first error. The items before it are already written and counted by matmul,
        // so a failed group can leave part of its outputs filled.
        for (const auto& it : items) {
            if (auto r = matmul(it.weights, it.type, it.rows, cols, x, batch, it.out); !r) return r;
        }
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    group.items = items.data();
    group.count = items.size();
    group.x = x.data();
    group.cols = cols;
    group.batch = batch;
    const uint64_t rows = group.first[items.size()];
    PoolJob job;
    job.rows = rows;
    job.batch = batch;  // not read by the task; it cuts a prompt's rows finer
    job.participants = pool_participants(rows, threads_);
    // The job holds bare pointers to this frame's group and to the caller's items, so both must
    // stay alive and unchanged until run returns.
    job.task_context = &group;
    job.task = GroupedRows::compute;
    pool_->run(job);
    count(items.size(), work, elapsed_nanos(start));
    return {};
}

// Attention for one query position over the cached keys and values. It tries the GPU for long
// spans, then the pool, then the cache's own routine; a call is counted once, on whichever road
// succeeds.
std::expected<void, ComputeError> ComputeEngine::flash_attention(const KvCache& kv, uint64_t layer,
                                                                 uint64_t position, std::span<const float> q,
                                                                 uint64_t n_heads, std::optional<float> attn_softcap,
                                                                 std::optional<uint64_t> sliding_window,
                                                                 std::span<float> out) const {
    uint64_t window_start = 0;
    // The window includes the position itself: a window of 4 at position 10 starts at 7, and at
    // position 2 it starts at 0. Comparing with window - 1 keeps the subtraction from going below
    // zero; a window of 0 means no limit.
    if (sliding_window && *sliding_window != 0 && position >= *sliding_window - 1) {
        window_start = position - *sliding_window + 1;
    }
    const uint64_t span = position + 1 - window_start;
    // Tests that the cache buffers reach the end of this position's entry in this layer, so that
    // the device is not given a range past the keys or the values.
    auto kv_range_fits = [&] {
        uint64_t a = 0, b = 0, end = 0;
        if (__builtin_mul_overflow(layer, kv.layer_stride(), &a) ||
            __builtin_mul_overflow(position + 1, kv.pos_stride(), &b) || __builtin_add_overflow(a, b, &end)) {
            return false;
        }
        return end <= kv.k_bytes().size() && end <= kv.v_bytes().size();
    };
    // The accelerator's call has no softcap parameter, so a softcap always stays on the CPU. The
    // layer and position bounds come before kv_range_fits, which relies on them for a meaningful
    // offset.
    if (kv.precision() != KvPrecision::Q8 && !attn_softcap && use_gpu_ && kv.head_dim() <= 256 && span >= 8192 &&
        cuda_ && layer < kv.n_layers() && position < kv.max_seq_len() && kv_range_fits()) {
        // Every GPU problem falls back to the CPU attention below.
        if (cuda_->flash_attention(kv, layer, position, window_start, q, n_heads, out)) {
            sat_add(flash_attn_calls_, 1);
            return {};
        }
    }
    if (pool_) {
        // A long span shares its heads out over the pool's workers, which are awake between
        // the step's products anyway, instead of over threads started for the call.
        auto checked = kv.attention_span_start(layer, position, q, n_heads, sliding_window, out);
        if (!checked) return std::unexpected(checked.error());
        if (!kv.attention_fans_out(*checked, position, n_heads, threads_)) {
            // Too little work to share: the calling thread computes all heads, as the range from 0
            // to n_heads.
            kv.attend_heads(layer, *checked, position, q, n_heads, attn_softcap, 0, n_heads, out);
        } else {
            // A job's task is a plain function pointer and cannot capture, so the arguments travel
            // in this struct through task_context. It lives on this stack until run returns.
            struct Heads {
                const KvCache& kv;
                uint64_t layer, start, position;
                std::span<const float> q;
                uint64_t n_heads;
                std::optional<float> softcap;
                std::span<float> out;
            };
            const Heads heads{kv, layer, *checked, position, q, n_heads, attn_softcap, out};
            PoolJob job;
            // The rows of this job are heads: each worker gets a range of them and the same whole
            // out span.
            job.rows = n_heads;
            job.participants = pool_participants(n_heads, threads_);
            job.task_context = &heads;
            job.task = [](const void* context, uint64_t first, uint64_t last) {
                const Heads& h = *static_cast<const Heads*>(context);
                h.kv.attend_heads(h.layer, h.start, h.position, h.q, h.n_heads, h.softcap, first, last, h.out);
            };
            pool_->run(job);
        }
        sat_add(flash_attn_calls_, 1);
        return {};
    }
    // Without a pool threads_ is 1 unless the platform default says otherwise, so the routine
    // starts from the engine's own thread count.
    auto r = kv.compute_flash_attention_gqa(layer, position, q, n_heads, attn_softcap, sliding_window, threads_, out);
    if (r) sat_add(flash_attn_calls_, 1);
    return r;
}

// Lends the pool to a caller's own loop over [0, count). Ranges may run at the same time on
// different threads, so the task must not write shared state unguarded. It returns nothing, so
// failures have to be recorded through the context.
void ComputeEngine::share_rows(uint64_t count, void (*task)(const void* context, uint64_t first, uint64_t last),
                               const void* context) const {
    if (count == 0) return;
    if (!pool_ || count < 2) {
        task(context, 0, count);
        return;
    }
    PoolJob job;
    job.rows = count;
    job.participants = pool_participants(count, threads_);
    job.task_context = context;
    job.task = task;
    pool_->run(job);
}

// Runs one layer on the device and adds its cost afterwards. The seven matrices count as seven
// calls however many tokens there are, while attention counts once per token. With 4 tokens and a
// total area of 1,000 the work is 2 × 4 × 1,000 = 8,000.
std::expected<void, ComputeError> ComputeEngine::gpu_forward_dense_layer(const GpuDenseLayer& layer) const {
    if (!cuda_) {
        return std::unexpected(ComputeError::invalid_config("GPU-resident forward requires active CUDA accelerator"));
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto r = cuda_->gpu_forward_dense_layer(layer); !r) return r;
    uint64_t area = 0;
    for (const MatrixView* m : {&layer.attn_q, &layer.attn_k, &layer.attn_v, &layer.attn_output, &layer.ffn_gate,
                                &layer.ffn_up, &layer.ffn_down}) {
        const uint64_t a = sat_mul(m->rows, m->cols);
        area = __builtin_add_overflow(area, a, &area) ? kMax : area;
    }
    sat_add(matvec_calls_, 7);
    sat_add(flash_attn_calls_, layer.n_tokens);
    sat_add(flops_, sat_mul(2, sat_mul(layer.n_tokens, area)));
    sat_add(compute_nanos_, elapsed_nanos(start));
    return {};
}

std::expected<void, ComputeError> ComputeEngine::gpu_finish_forward(uint64_t n_rows, uint64_t dim,
                                                                    std::span<float> hidden_out,
                                                                    const GpuLmHead* lm_head) const {
    if (!cuda_) {
        return std::unexpected(ComputeError::invalid_config("GPU-resident forward requires active CUDA accelerator"));
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto r = cuda_->gpu_finish_forward(n_rows, dim, hidden_out, lm_head); !r) return r;
    // The head counts as one product over a single row, whatever n_rows is; without a head only
    // the time is added.
    if (lm_head != nullptr) {
        sat_add(matvec_calls_, 1);
        sat_add(flops_, sat_mul(2, sat_mul(lm_head->output.rows, lm_head->output.cols)));
    }
    sat_add(compute_nanos_, elapsed_nanos(start));
    return {};
}

// Multiplies by an activation quantised once per call and shared by all rows. Other types, and
// column counts that do not fill whole blocks of 32, go to matmul with a batch of 1.
std::expected<void, ComputeError> ComputeEngine::matvec_int8(std::span<const uint8_t> weights, GgmlType type,
                                                             uint64_t rows, uint64_t cols, std::span<const float> x,
                                                             std::span<float> y) const {
    if (!int8_type(type) || cols % 32 != 0) return matmul(weights, type, rows, cols, x, 1, y);
    if (x.size() != cols) {
        return std::unexpected(ComputeError::dimension_mismatch("ComputeEngine::matvec_int8 input x", cols, x.size()));
    }
    if (y.size() != rows) {
        return std::unexpected(ComputeError::dimension_mismatch("ComputeEngine::matvec_int8 output", rows, y.size()));
    }
    // Zero passes the multiple-of-32 test above, so it needs its own refusal; it is reported under
    // the row size context.
    if (cols == 0) return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 0));
    // Bytes per block of 32 weights: 64 columns make 2 blocks, which is 68 bytes per row for Q8_0
    // and 36 for the two 4-bit types.
    const uint64_t block_bytes = type == GgmlType::Q8_0 ? 34 : 18;
    const uint64_t row_bytes = cols / 32 * block_bytes;
    uint64_t weight_len = 0;
    if (__builtin_mul_overflow(rows, row_bytes, &weight_len)) {
        return std::unexpected(ComputeError::invalid_config("matvec_int8 weight byte size overflow"));
    }
    if (weights.size() != weight_len) {
        return std::unexpected(
            ComputeError::invalid_buffer_size("ComputeEngine::matvec_int8 weight_bytes", weight_len, weights.size()));
    }
    // The clock starts before the quantisation, so its cost is part of the counted time.
    const auto start = std::chrono::steady_clock::now();
    // One activation per calling thread, reused: the product allocates nothing once the
    // thread has quantised an activation this long. The pool's workers only read it, and
    // only during this call.
    thread_local QuantizedActivationQ8 act;
    if (auto q = QuantizedActivationQ8::quantize_into(x, act); !q) return std::unexpected(q.error());
    const uint64_t work = sat_mul(rows, cols);
    PoolJob job{weights.data(), row_bytes, x.data(), &act, cols, y.data(), rows, 1, 0, 1, type};
    if (rows > 7 && pool_ && work >= min_parallel_work_) {
        job.participants = pool_participants(rows, threads_);
        pool_->run(job);
    } else {
        compute_job_rows(job, 0, rows);
    }
    count(1, work, elapsed_nanos(start));
    return {};
}

// Sends a product straight to the accelerator whatever min_gpu_work_ says, so even a small matrix
// is measured there. Without an accelerator, or for a type it does not take, the usual matmul runs
// instead.
std::expected<void, ComputeError> bench_batched_matmul(const ComputeEngine& engine, std::span<const uint8_t> weights,
                                                       GgmlType type, uint64_t rows, uint64_t cols,
                                                       std::span<const float> x, std::span<float> y) {
    if (!engine.cuda_ || !gpu_matmul_type(type)) return engine.matmul(weights, type, rows, cols, x, 1, y);
    const auto start = std::chrono::steady_clock::now();
    const MatmulItem item{weights, y, rows, type};
    if (auto r = engine.cuda_->matmul_group(cols, x, 1, std::span<const MatmulItem>(&item, 1)); !r) return r;
    engine.count(1, sat_mul(rows, cols), elapsed_nanos(start));
    return {};
}

// An empty result means there is no accelerator, which differs from one whose cache has not been
// used yet and reports zeros.
std::optional<CudaCacheStats> cuda_stats_snapshot(const ComputeEngine& engine) {
    if (engine.cuda() == nullptr) return std::nullopt;
    return engine.cuda()->cache_stats();
}

}  // namespace halvoren
