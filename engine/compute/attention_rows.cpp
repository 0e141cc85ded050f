// ComputeEngine::flash_attention_rows: the attention of a prompt chunk's rows. Per row it is
// exactly flash_attention's CPU computation (the same heads, the same order, the same bits);
// only the threads differ. A row at a time, the CPU attention starts threads of its own for
// every long-enough row, hundreds of starts per layer on a long prompt; here the rows are
// shared out instead, over threads started once per call, each row taken by whichever thread
// is free, so a thread the machine does not run in time costs the call nothing.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kv_cache.h"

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
    if (cuda_ != nullptr || threads_ < 2 || count < 2) {
        for (uint64_t i = 0; i < count; ++i) {
            if (auto r = flash_attention(kv, layer, first_position + i, q.subspan(i * width, width), n_heads,
                                         attn_softcap, sliding_window, out.subspan(i * width, width));
                !r) {
                return r;
            }
        }
        return {};
    }

    std::atomic<uint64_t> next{0};
    std::mutex failure_mutex;
    uint64_t failed_row = count;  // guarded by failure_mutex: the lowest row that failed
    std::optional<ComputeError> failure;
    auto take_rows = [&] {
        for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            if (auto r = row(i, 1); !r) {
                std::lock_guard lock(failure_mutex);
                if (i < failed_row) {
                    failed_row = i;
                    failure = r.error();
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    const uint64_t wanted = std::min(threads_, count) - 1;
    for (uint64_t t = 0; t < wanted; ++t) {
        try {
            helpers.emplace_back(take_rows);
        } catch (const std::system_error&) {
            break;  // the threads that did start, and this one, take every row
        }
    }
    take_rows();
    for (auto& h : helpers) h.join();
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
