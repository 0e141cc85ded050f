// ComputeEngine::flash_attention_rows: the attention of a prompt chunk's rows. Per row it is
// exactly flash_attention's CPU computation (the same heads, the same order, the same bits);
// only the threads differ. The rows are shared out over the engine's worker pool, chunk by
// chunk to whichever worker is free, so a worker the machine does not run in time costs the
// call nothing, and no thread is started per row or per call.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "engine/compute/compute_engine.h"
#include "engine/compute/tensors/kv_cache.h"
#include "engine/compute/worker_pool.h"

namespace halvoren {

std::expected<void, ComputeError> ComputeEngine::flash_attention_rows(const KvCache& kv, uint64_t layer,
                                                                      uint64_t first_position, uint64_t count,
                                                                      std::span<const float> q, uint64_t n_heads,
                                                                      std::optional<float> attn_softcap,
                                                                      std::optional<uint64_t> sliding_window,
                                                                      std::span<float> out) const {
    if (count == 0) return {};
    constexpr std::string_view kContext = "ComputeEngine::flash_attention_rows";
    const uint64_t width = n_heads * kv.head_dim();
    uint64_t total = 0;
    if (__builtin_mul_overflow(count, width, &total)) total = UINT64_MAX;
    if (q.size() != total) return std::unexpected(ComputeError::dimension_mismatch(kContext, total, q.size()));
    if (out.size() != total) return std::unexpected(ComputeError::dimension_mismatch(kContext, total, out.size()));
    auto row = [&](uint64_t i, uint64_t threads) {
        return kv.compute_flash_attention_gqa(layer, first_position + i, q.subspan(i * width, width), n_heads,
                                              attn_softcap, sliding_window, threads, out.subspan(i * width, width));
    };
    // An accelerator may take long rows: each row then goes through flash_attention's choice.
    if (cuda_ != nullptr || !pool_ || count < 2) {
        for (uint64_t i = 0; i < count; ++i) {
            if (auto r = flash_attention(kv, layer, first_position + i, q.subspan(i * width, width), n_heads,
                                         attn_softcap, sliding_window, out.subspan(i * width, width));
                !r) {
                return r;
            }
        }
        return {};
    }

    std::mutex failure_mutex;
    uint64_t failed_row = count;  // guarded by failure_mutex: the lowest row that failed
    std::optional<ComputeError> failure;
    auto rows = [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            if (auto r = row(i, 1); !r) {
                std::lock_guard lock(failure_mutex);
                if (i < failed_row) {
                    failed_row = i;
                    failure = r.error();
                }
            }
        }
    };
    // The pool's workers take the rows chunk by chunk, as they take a product's rows (an
    // engine with two threads or more has a pool).
    using Rows = decltype(rows);
    PoolJob job;
    job.rows = count;
    job.participants = pool_participants(count, threads_);
    job.task_context = &rows;
    job.task = [](const void* context, uint64_t first, uint64_t last) {
        (*static_cast<const Rows*>(context))(first, last);
    };
    pool_->run(job);
    // The rows before the first failure were computed, as a row-by-row loop would have.
    uint64_t calls = flash_attn_calls_.load(std::memory_order_relaxed);
    uint64_t sum = 0;
    do {
        sum = __builtin_add_overflow(calls, failed_row, &sum) ? UINT64_MAX : calls + failed_row;
    } while (!flash_attn_calls_.compare_exchange_weak(calls, sum, std::memory_order_relaxed));
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace halvoren
