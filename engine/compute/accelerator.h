// Accelerator: the port through which the compute engine reaches a GPU backend (the CUDA
// accelerator in engine/compute/cuda). Without a driver load_cuda_accelerator fails and the
// engine runs every product and every attention on the CPU. CPU results never depend on it.
// Implementations guard their own device state; the engine may call them from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/compute/kernels/compute_error.h"
#include "engine/compute/tensors/tensor_ops.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

class KvCache;

// One dense layer for the GPU-resident path: parameters, nine required weights and six
// optional ones. The device keeps the hidden rows of the positions itself.
struct GpuDenseLayer {
    uint64_t start_position = 0;
    uint64_t n_tokens = 0;
    uint64_t embedding_length = 0;
    uint64_t n_heads = 0;
    uint64_t n_kv_heads = 0;
    uint64_t head_dim = 0;
    uint64_t rope_dim = 0;
    float freq_base = 10000.0f;
    float rope_scale = 1.0f;
    bool split_half = false;
    float eps = 1e-5f;
    uint32_t layer_index = 0;
    WeightView attn_norm;
    MatrixView attn_q, attn_k, attn_v, attn_output;
    WeightView ffn_norm;
    MatrixView ffn_gate, ffn_up, ffn_down;
    std::optional<WeightView> q_bias, k_bias, v_bias, q_norm, k_norm, output_bias;
};

// The output head for the last GPU-resident step.
struct GpuLmHead {
    WeightView output_norm;
    MatrixView output;
    std::span<float> logits;
    float eps = 1e-5f;
};

// One weight of a grouped product: out[j × rows + r] = row r · x_j.
struct MatmulItem {
    std::span<const uint8_t> weights;
    std::span<float> out;
    uint64_t rows = 0;
    GgmlType type = GgmlType::F32;
};

struct CudaCacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t resident_bytes = 0;
    friend bool operator==(const CudaCacheStats&, const CudaCacheStats&) = default;
};

class Accelerator {
public:
    virtual ~Accelerator() = default;
    [[nodiscard]] virtual std::expected<void, ComputeError> matmul_group(uint64_t cols, std::span<const float> x,
                                                                         uint64_t batch,
                                                                         std::span<const MatmulItem> items) = 0;
    [[nodiscard]] virtual std::expected<void, ComputeError> flash_attention(const KvCache& kv, uint64_t layer,
                                                                            uint64_t position, uint64_t window_start,
                                                                            std::span<const float> q,
                                                                            uint64_t n_heads,
                                                                            std::span<float> out) = 0;
    // Uploads the hidden rows of one GPU-resident pass (n_rows × dim floats) and records the
    // pass's shape; the layer and finish calls of the pass must use the same shape.
    [[nodiscard]] virtual std::expected<void, ComputeError> gpu_begin_forward(std::span<const float> hidden,
                                                                              uint64_t n_rows, uint64_t dim) = 0;
    [[nodiscard]] virtual std::expected<void, ComputeError> gpu_forward_dense_layer(const GpuDenseLayer& layer) = 0;
    [[nodiscard]] virtual std::expected<void, ComputeError> gpu_finish_forward(uint64_t n_rows, uint64_t dim,
                                                                               std::span<float> hidden_out,
                                                                               const GpuLmHead* lm_head) = 0;
    [[nodiscard]] virtual CudaCacheStats cache_stats() = 0;
    // The device's name and total memory, as the driver reported them at load.
    [[nodiscard]] virtual std::string device_name() const = 0;
    [[nodiscard]] virtual uint64_t vram_total_bytes() const = 0;
    // The device KV cache of the GPU-resident path for the whole context; false when it does
    // not fit. Replaces any earlier one.
    [[nodiscard]] virtual bool alloc_gpu_kv_cache(uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                                  uint64_t max_seq_len) = 0;
    // Bytes of that cache, 0 when none is allocated.
    [[nodiscard]] virtual uint64_t gpu_resident_kv_bytes() const = 0;
};

// The CUDA backend, or the text of why it could not be loaded (for example
// "load_cuda_library failed" on a machine without the driver).
[[nodiscard]] std::expected<std::unique_ptr<Accelerator>, std::string> load_cuda_accelerator();

// Weight types with a GPU product kernel.
[[nodiscard]] bool gpu_matmul_type(GgmlType type);

}  // namespace halvoren
