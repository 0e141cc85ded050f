// CudaAccelerator: the compute engine's optional GPU backend over the CUDA driver. It opens
// device 0 through its primary context, creates one non-blocking stream, loads the kernel
// program (cuda_kernels.h) as one module and owns every piece of device memory the engine
// uses: the VRAM weight cache with its scratch and staging buffers, the buffers of the
// GPU-resident layer path, the GPU KV cache and the staging buffers of GPU attention.
//
// Threads: every operation that touches the device holds `mutex_` from start to end and
// first makes the context current on the calling thread, so callers on any thread are
// serialised and all device work runs in order on the one stream. Validation of arguments
// runs before the mutex is taken. Copies and launches are queued without waiting; only the
// operations that hand results back to the host synchronise.
//
// Files: cuda_accelerator.cpp (load, drop, weight cache, grouped product, attention),
// cuda_resident.cpp (GPU KV cache and the GPU-resident layer path).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/compute/accelerator.h"
#include "engine/compute/cuda/cuda_driver.h"
#include "engine/compute/cuda/cuda_kernels.h"

namespace halvoren::cuda {

class CudaAccelerator final : public Accelerator {
public:
    // Binds the driver and prepares device 0, or the text of the first failing step.
    [[nodiscard]] static std::expected<std::unique_ptr<CudaAccelerator>, std::string> load();
    CudaAccelerator(const CudaAccelerator&) = delete;
    CudaAccelerator& operator=(const CudaAccelerator&) = delete;
    // Synchronises, frees all device memory, destroys the stream, unloads the module and
    // releases the primary context, in that order.
    ~CudaAccelerator() override;

    [[nodiscard]] std::expected<void, ComputeError> matmul_group(uint64_t cols, std::span<const float> x,
                                                                 uint64_t batch,
                                                                 std::span<const MatmulItem> items) override;
    [[nodiscard]] std::expected<void, ComputeError> flash_attention(const KvCache& kv, uint64_t layer,
                                                                    uint64_t position, uint64_t window_start,
                                                                    std::span<const float> q, uint64_t n_heads,
                                                                    std::span<float> out) override;
    [[nodiscard]] std::expected<void, ComputeError> gpu_begin_forward(std::span<const float> hidden,
                                                                      uint64_t n_rows, uint64_t dim) override;
    [[nodiscard]] std::expected<void, ComputeError> gpu_forward_dense_layer(const GpuDenseLayer& layer) override;
    [[nodiscard]] std::expected<void, ComputeError> gpu_finish_forward(uint64_t n_rows, uint64_t dim,
                                                                       std::span<float> hidden_out,
                                                                       const GpuLmHead* lm_head) override;
    [[nodiscard]] CudaCacheStats cache_stats() override;
    [[nodiscard]] bool alloc_gpu_kv_cache(uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                          uint64_t max_seq_len) override;
    [[nodiscard]] uint64_t gpu_resident_kv_bytes() const override;

    [[nodiscard]] std::string device_name() const override { return device_name_; }
    [[nodiscard]] uint64_t vram_total_bytes() const override { return vram_total_bytes_; }
    // The weight cache's byte budget (read under the mutex).
    [[nodiscard]] uint64_t cache_budget() const;

private:
    struct DeviceBuffer {
        CuDevicePtr ptr = 0;
        uint64_t capacity = 0;
    };
    struct CacheKey {
        uint64_t length = 0;
        uint64_t word0 = 0;
        uint64_t word1 = 0;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };
    struct CacheKeyHash {
        size_t operator()(const CacheKey& k) const noexcept;
    };
    // Everything below is guarded by mutex_.
    struct State {
        std::vector<CuDevicePtr> kv_k, kv_v;
        uint64_t kv_n_layers = 0, kv_n_kv_heads = 0, kv_head_dim = 0, kv_max_seq = 0;
        DeviceBuffer d_hidden, d_norm, d_q, d_k, d_v, d_attn, d_out, d_gate, d_up, d_logits;
        std::unordered_map<CacheKey, CuDevicePtr, CacheKeyHash> weight_cache;
        CuStream stream = nullptr;
        uint64_t vram_cache_bytes = 0;
        uint64_t cache_budget = 0;
        uint64_t vram_cache_hits = 0;
        uint64_t vram_cache_misses = 0;
        DeviceBuffer d_w_scratch, d_x, d_y, d_kv_k, d_kv_v;
        // The shape given to gpu_begin_forward; 0 before the first pass.
        uint64_t pass_rows = 0, pass_dim = 0;
    };

    CudaAccelerator() = default;

    // All of these expect the mutex held and the context current.
    [[nodiscard]] CuResult launch_raw(Kernel kernel, unsigned grid_x, unsigned grid_y, unsigned block_x,
                                      void** params);
    template <typename... Args>
    [[nodiscard]] CuResult launch(Kernel kernel, unsigned grid_x, unsigned grid_y, unsigned block_x, Args... args) {
        void* params[] = {static_cast<void*>(&args)...};
        return launch_raw(kernel, grid_x, grid_y, block_x, params);
    }
    // Grows a staging buffer to round_up(bytes, granule); never shrinks.
    [[nodiscard]] bool grow_staging(DeviceBuffer& buf, uint64_t bytes, uint64_t granule);
    [[nodiscard]] std::expected<CuDevicePtr, ComputeError> upload_scratch(std::span<const uint8_t> data);
    [[nodiscard]] std::expected<CuDevicePtr, ComputeError> upload_weight(std::span<const uint8_t> bytes,
                                                                         std::string_view copy_failure);
    [[nodiscard]] std::expected<CuDevicePtr, ComputeError> upload_resident_weight(std::span<const uint8_t> bytes);
    [[nodiscard]] std::expected<CuDevicePtr, ComputeError> upload_tensor_1d(const WeightView& view);
    [[nodiscard]] std::expected<void, ComputeError> ensure_device_buffer(DeviceBuffer& buf, uint64_t bytes);
    [[nodiscard]] std::expected<void, ComputeError> resident_matvec(CuDevicePtr w, GgmlType type, CuDevicePtr x,
                                                                    CuDevicePtr y, uint64_t rows, uint64_t cols,
                                                                    uint64_t count);
    [[nodiscard]] std::expected<void, ComputeError> run_dense_layer(const GpuDenseLayer& layer);
    void count_hit();
    void count_miss();
    void free_buffer(DeviceBuffer& buf);
    void release_all();

    CudaDriver drv_;
    CuContext context_ = nullptr;
    CuModule module_ = nullptr;
    std::array<CuFunction, kKernelCount> kernels_{};
    std::string device_name_;
    uint64_t vram_total_bytes_ = 0;
    CuDevice device_ = 0;
    bool context_retained_ = false;

    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
};

// The budget rule: factor × (free − min(free / 5, reserve)) converted with saturation.
[[nodiscard]] uint64_t cache_budget_from_free(uint64_t free_bytes, uint64_t reserve_cap);
// f64 → u64 with saturation: negative or not-a-number gives 0, beyond the range the maximum.
[[nodiscard]] uint64_t saturating_u64(double v);

}  // namespace halvoren::cuda
