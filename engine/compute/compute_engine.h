// ComputeEngine: the one object through which inference code multiplies weight matrices,
// runs attention for one position and enters the GPU-resident layer path. It decides per
// product where it runs: the GPU (when an accelerator is active, the product is large and
// its type has a kernel), the worker pool (large enough), or the calling thread.
//
// Shared by reference: any thread may call any operation at once; pooled jobs run one
// after another. The counters are atomic, only ever increased, saturating.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/compute/accelerator.h"
#include "engine/compute/kernels/compute_error.h"
#include "engine/compute/vulkan/vulkan_probe.h"
#include "engine/compute/worker_pool.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

class KvCache;

struct ComputeConfig {
    uint64_t threads = 0;  // 0: default_compute_threads(weight_bytes_per_token)
    uint64_t min_parallel_work = 32768;
    uint64_t min_gpu_work = 32768;
    bool use_gpu = false;
    uint64_t weight_bytes_per_token = 0;  // what one decode step reads; 0 when unknown
};

// The thread count when none is asked for: one per physical core this process may run on
// (a second thread on a core shares its load ports and gains a memory-bound product nothing),
// and fewer for a model whose products are too small to repay waking the workers (about
// 8 MiB of weights per token per thread). Unknown weight bytes count as a large model.
[[nodiscard]] uint64_t default_compute_threads(uint64_t weight_bytes_per_token);

enum class SimdLevel : uint8_t { ScalarUnrolled = 0, Avx2Fma = 1, Neon = 2, Avx512 = 3 };

[[nodiscard]] std::string_view simd_level_text(SimdLevel level);
// The level of the kernels this process runs (the active kernel table, after the switches
// that force the scalar or AVX2 table), so a log names the path taken, not the processor.
[[nodiscard]] SimdLevel active_simd_level();

struct ComputeCounters {
    uint64_t matvec_calls = 0;
    uint64_t flash_attn_calls = 0;
    uint64_t flops = 0;
    uint64_t compute_nanos = 0;
};

class ComputeEngine {
public:
    explicit ComputeEngine(const ComputeConfig& config);
    ComputeEngine(const ComputeEngine&) = delete;
    ComputeEngine& operator=(const ComputeEngine&) = delete;

    // out[j × rows + r] = vec_dot(row r, type, x_j) for r < rows, j < batch.
    [[nodiscard]] std::expected<void, ComputeError> matmul(std::span<const uint8_t> weights, GgmlType type,
                                                           uint64_t rows, uint64_t cols, std::span<const float> x,
                                                           uint64_t batch, std::span<float> out) const;
    // Several weights over the same activations. On the CPU, items that would each be split
    // across the pool run as one pooled job; the results are those of matmul per item.
    [[nodiscard]] std::expected<void, ComputeError> matmul_group(uint64_t cols, std::span<const float> x,
                                                                 uint64_t batch,
                                                                 std::span<const MatmulItem> items) const;
    [[nodiscard]] std::expected<void, ComputeError> flash_attention(const KvCache& kv, uint64_t layer,
                                                                    uint64_t position, std::span<const float> q,
                                                                    uint64_t n_heads,
                                                                    std::optional<float> attn_softcap,
                                                                    std::optional<uint64_t> sliding_window,
                                                                    std::span<float> out) const;
    // flash_attention for `count` consecutive positions from `first_position`, row i of q
    // (n_heads × head_dim values) into row i of out; every row's keys and values must be in
    // the cache already. Each row's result is flash_attention's; the rows share the engine's
    // threads. On a failure the lowest failing row's error is returned.
    [[nodiscard]] std::expected<void, ComputeError> flash_attention_rows(const KvCache& kv, uint64_t layer,
                                                                         uint64_t first_position, uint64_t count,
                                                                         std::span<const float> q, uint64_t n_heads,
                                                                         std::optional<float> attn_softcap,
                                                                         std::optional<uint64_t> sliding_window,
                                                                         std::span<float> out) const;
    // task(context, first, last) over the rows [0, count), in ranges: on the pool's workers
    // and the calling thread when the engine has a pool and there are two rows or more, else
    // on the calling thread in one call. Returns when every row is done; the task must give
    // the same results however the rows are split.
    void share_rows(uint64_t count, void (*task)(const void* context, uint64_t first, uint64_t last),
                    const void* context) const;
    [[nodiscard]] std::expected<void, ComputeError> gpu_forward_dense_layer(const GpuDenseLayer& layer) const;
    [[nodiscard]] std::expected<void, ComputeError> gpu_finish_forward(uint64_t n_rows, uint64_t dim,
                                                                       std::span<float> hidden_out,
                                                                       const GpuLmHead* lm_head) const;

    // The console benchmark's int8 product: x quantised once, integer row dots for Q4_0,
    // Q8_0 and IQ4_NL; other types (or cols not a multiple of 32) go through matmul.
    [[nodiscard]] std::expected<void, ComputeError> matvec_int8(std::span<const uint8_t> weights, GgmlType type,
                                                                uint64_t rows, uint64_t cols,
                                                                std::span<const float> x, std::span<float> y) const;

    [[nodiscard]] uint64_t threads() const { return threads_; }
    [[nodiscard]] bool has_pool() const { return pool_ != nullptr; }
    // Jobs posted to the worker pool so far; 0 without a pool.
    [[nodiscard]] uint64_t pool_jobs() const { return pool_ ? pool_->generation() : 0; }
    [[nodiscard]] Accelerator* cuda() const { return cuda_.get(); }
    // The Vulkan probe's devices; none when GPU use is off or nothing usable was found.
    [[nodiscard]] const std::optional<std::vector<VulkanDeviceInfo>>& vulkan() const { return vulkan_; }
    [[nodiscard]] bool use_gpu() const { return use_gpu_; }
    [[nodiscard]] uint64_t min_parallel_work() const { return min_parallel_work_; }
    [[nodiscard]] uint64_t min_gpu_work() const { return min_gpu_work_; }
    [[nodiscard]] SimdLevel simd_level() const { return simd_level_; }
    [[nodiscard]] ComputeCounters counters() const;

    // Participants of a pooled product of `rows` rows: every participant's range non-empty.
    [[nodiscard]] static uint64_t pool_participants(uint64_t rows, uint64_t threads);

private:
    friend std::expected<void, ComputeError> bench_batched_matmul(const ComputeEngine&, std::span<const uint8_t>,
                                                                  GgmlType, uint64_t, uint64_t,
                                                                  std::span<const float>, std::span<float>);
    void count(uint64_t calls, uint64_t work, uint64_t nanos) const;
    // matmul's checks in its order; the row bytes when they pass.
    [[nodiscard]] std::expected<uint64_t, ComputeError> check_product(std::span<const uint8_t> weights, GgmlType type,
                                                                      uint64_t rows, uint64_t cols,
                                                                      std::span<const float> x, uint64_t batch,
                                                                      std::span<float> out) const;
    // Whether a CPU product of this size is split across the pool.
    [[nodiscard]] bool pooled(uint64_t rows, uint64_t work) const;

    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<Accelerator> cuda_;
    std::optional<std::vector<VulkanDeviceInfo>> vulkan_;
    uint64_t threads_ = 1;
    uint64_t min_parallel_work_ = 0;
    uint64_t min_gpu_work_ = 0;
    mutable std::atomic<uint64_t> matvec_calls_{0};
    mutable std::atomic<uint64_t> flash_attn_calls_{0};
    mutable std::atomic<uint64_t> flops_{0};
    mutable std::atomic<uint64_t> compute_nanos_{0};
    bool use_gpu_ = false;
    SimdLevel simd_level_ = SimdLevel::ScalarUnrolled;
};

// The benchmark's single-weight product: on the GPU when one is active and the type has a
// kernel, else ComputeEngine::matmul with one input vector.
[[nodiscard]] std::expected<void, ComputeError> bench_batched_matmul(const ComputeEngine& engine,
                                                                     std::span<const uint8_t> weights, GgmlType type,
                                                                     uint64_t rows, uint64_t cols,
                                                                     std::span<const float> x, std::span<float> y);

// Weight-cache counters of the engine's accelerator; none without one.
[[nodiscard]] std::optional<CudaCacheStats> cuda_stats_snapshot(const ComputeEngine& engine);

}  // namespace halvoren
