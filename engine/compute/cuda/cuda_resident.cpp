// The GPU KV cache and the GPU-resident layer path of CudaAccelerator. One pass is
// gpu_begin_forward (upload the rows), gpu_forward_dense_layer per layer (all queued on the
// stream, nothing synchronised), gpu_finish_forward (copy back, optional logits, one sync).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/compute/cuda/cuda_accelerator.h"
#include "engine/compute/kernels/dequantize.h"

namespace halvoren::cuda {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1024 * 1024;
// Upper limit of the memory alloc_gpu_kv_cache leaves unused: with 1000 MiB available it keeps
// back a fifth, 200 MiB, with 8000 MiB it keeps back 320 MiB rather than 1600.
constexpr uint64_t kKvReserveCap = 320 * kMiB;
constexpr uint64_t kBudgetReserveCap = 288 * kMiB;

// Products of caller-supplied sizes stick at the maximum instead of wrapping, so an overflowing
// shape fails the check that follows rather than matching a small buffer by accident.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
// Rounds up, so a partly filled last block is still launched: 10 items at 4 per block give 13 / 4
// = 3. The floor of 1 keeps the grid valid for a zero count.
unsigned blocks_of(uint64_t n, uint64_t per_block) {
    return static_cast<unsigned>(std::max<uint64_t>(1, (n + per_block - 1) / per_block));
}
ComputeError cfg(std::string_view text) { return ComputeError::invalid_config(text); }

constexpr std::string_view kLayerDims = "CudaAccelerator::gpu_forward_dense_layer invalid dimensions";
constexpr std::string_view kLayerShapes = "CudaAccelerator::gpu_forward_dense_layer weight dimension mismatch";

// The kernels read rows × row size bytes of a matrix and `elements` values of a vector, so
// a view shorter than its shape would be read past its end on the device.
std::optional<ComputeError> matrix_bytes_mismatch(const MatrixView& m, std::string_view context) {
    auto rb = row_byte_size(m.type, m.cols);
    if (!rb) return std::nullopt;  // a type without a row size fails at its product
    const uint64_t want = sat_mul(*rb, m.rows);
    // The match is exact, so a buffer that is too long is refused as well as one too short.
    if (want == m.bytes.size()) return std::nullopt;
    return ComputeError::invalid_buffer_size(context, want, m.bytes.size());
}
bool vector_fits(const WeightView& v, uint64_t elements) {
    if (v.elements != elements) return false;
    return v.type != GgmlType::F32 || v.bytes.size() == sat_mul(elements, 4);
}

}  // namespace

// Replaces any earlier GPU KV cache with one key and one value buffer per layer. The old cache is
// freed before free memory is measured, so its space counts for the new one. A false return after
// that point leaves no cache: the stored shape is already zero and gpu_forward_dense_layer refuses
// layers until a later call succeeds.
bool CudaAccelerator::alloc_gpu_kv_cache(uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                         uint64_t max_seq) {
    if (max_seq == 0 || n_layers == 0 || n_kv_heads == 0 || head_dim == 0 || head_dim > 256) return false;
    // per_layer is the size of one buffer at two bytes per value; total doubles it for keys plus
    // values and multiplies by the layers. With 8 KV heads, 4096 positions, head_dim 128 and 32
    // layers, per_layer is 8 MiB and total 512 MiB. An overflow is refused before the existing
    // cache is touched.
    uint64_t per_layer = 0, total = 0;
    if (__builtin_mul_overflow(n_kv_heads, max_seq, &per_layer) ||
        __builtin_mul_overflow(per_layer, head_dim, &per_layer) || __builtin_mul_overflow(per_layer, 2, &per_layer) ||
        __builtin_mul_overflow(per_layer, 2, &total) || __builtin_mul_overflow(total, n_layers, &total)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (drv_.cuCtxSetCurrent(context_) != 0) return false;
    (void)drv_.cuStreamSynchronize(s.stream);
    // Layers already queued may still use these buffers, hence the synchronise before the first
    // free.
    for (CuDevicePtr p : s.kv_k) (void)drv_.cuMemFree(p);
    for (CuDevicePtr p : s.kv_v) (void)drv_.cuMemFree(p);
    s.kv_k.clear();
    s.kv_v.clear();
    s.kv_n_layers = s.kv_n_kv_heads = s.kv_head_dim = s.kv_max_seq = 0;
    size_t free_bytes = 0, total_bytes = 0;
    const bool known = drv_.cuMemGetInfo != nullptr && drv_.cuMemGetInfo(&free_bytes, &total_bytes) == 0 &&
                       free_bytes > 0;
    // Without a usable figure from the driver, and a reported zero counts as none, 72% of the
    // card's total memory is taken as available.
    const uint64_t available = known ? free_bytes : saturating_u64(0.72 * static_cast<double>(vram_total_bytes_));
    const uint64_t reserve = std::min(available / 5, kKvReserveCap);
    // With 1000 MiB available the reserve is 200 MiB, so a 512 MiB cache passes at 712 MiB and a
    // 900 MiB one is refused.
    if (available < sat_add(reserve, total)) return false;
    std::vector<CuDevicePtr> k, v;
    // k can hold one buffer more than v when a value allocation fails, so the two lists are walked
    // separately. The members are assigned only after the loop, so a partial cache never shows in
    // state_.
    auto undo = [&] {
        for (CuDevicePtr p : k) (void)drv_.cuMemFree(p);
        for (CuDevicePtr p : v) (void)drv_.cuMemFree(p);
        return false;
    };
    for (uint64_t i = 0; i < n_layers; ++i) {
        CuDevicePtr pk = 0, pv = 0;
        if (drv_.cuMemAlloc(&pk, per_layer) != 0) return undo();
        k.push_back(pk);
        if (drv_.cuMemAlloc(&pv, per_layer) != 0) return undo();
        v.push_back(pv);
    }
    s.kv_k = std::move(k);
    s.kv_v = std::move(v);
    s.kv_n_layers = n_layers;
    s.kv_n_kv_heads = n_kv_heads;
    s.kv_head_dim = head_dim;
    s.kv_max_seq = max_seq;
    // The cache now holds part of the memory the weight budget was made from.
    if (drv_.cuMemGetInfo != nullptr && drv_.cuMemGetInfo(&free_bytes, &total_bytes) == 0 && free_bytes > 0) {
        // The free figure already excludes the cached weights, so their bytes are added back: the
        // budget covers what the cache holds plus its share of what is left.
        s.cache_budget = sat_add(s.vram_cache_bytes, cache_budget_from_free(free_bytes, kBudgetReserveCap));
    } else {
        // With no fresh figure the budget is lowered by the new cache's size, stopping at 0
        // because the subtraction is unsigned.
        s.cache_budget = s.cache_budget > total ? s.cache_budget - total : 0;
    }
    return true;
}

// Recomputes the size from the stored shape, keys plus values at two bytes each. It is 0 while no
// cache is allocated, as the shape is then zero.
uint64_t CudaAccelerator::gpu_resident_kv_bytes() const {
    std::lock_guard lock(mutex_);
    const State& s = state_;
    return sat_mul(sat_mul(sat_mul(sat_mul(sat_mul(2, s.kv_n_layers), s.kv_max_seq), s.kv_n_kv_heads), s.kv_head_dim),
                   2);
}

// Makes buf hold at least `bytes`, keeping it when it is already large enough. Nothing is copied
// over from a replaced buffer, so a caller must size a buffer before queuing the work that fills
// it.
std::expected<void, ComputeError> CudaAccelerator::ensure_device_buffer(DeviceBuffer& buf, uint64_t bytes) {
    if (buf.ptr != 0 && buf.capacity >= bytes) return {};
    // Queued kernels may still use the old buffer.
    (void)drv_.cuStreamSynchronize(state_.stream);
    free_buffer(buf);
    // Rounding up to a multiple of 4096 lets slightly larger requests reuse the buffer later: 5000
    // bytes become 8192. The next line turns a request for zero bytes into 4096.
    uint64_t size = bytes % 4096 == 0 ? bytes : sat_add(bytes, 4096 - bytes % 4096);
    size = std::max<uint64_t>(size, 4096);
    CuDevicePtr p = 0;
    if (drv_.cuMemAlloc(&p, size) != 0) return std::unexpected(cfg("CUDA cuMemAlloc resident scratch buffer failed"));
    buf = {p, size};
    return {};
}

// Multiplies one matrix by `count` vectors packed end to end: vector v starts v * cols floats into
// x and its result v * rows floats into y. Success means that the launches were accepted, not that
// y is ready. An unsupported type is refused before anything is launched.
std::expected<void, ComputeError> CudaAccelerator::resident_matvec(CuDevicePtr w, GgmlType type, CuDevicePtr x,
                                                                   CuDevicePtr y, uint64_t rows, uint64_t cols,
                                                                   uint64_t count) {
    Kernel kernel{};
    switch (type) {
        case GgmlType::F32: kernel = Kernel::MatvecF32; break;
        case GgmlType::F16: kernel = Kernel::MatvecF16; break;
        case GgmlType::Q8_0: kernel = Kernel::MatvecQ8_0; break;
        case GgmlType::Q4_0: kernel = Kernel::MatvecQ4_0; break;
        case GgmlType::Q5_0: kernel = Kernel::MatvecQ5_0; break;
        case GgmlType::Q5_1: kernel = Kernel::MatvecQ5_1; break;
        case GgmlType::Q4_K: kernel = Kernel::MatvecQ4_K; break;
        case GgmlType::Q5_K: kernel = Kernel::MatvecQ5_K; break;
        case GgmlType::Q6_K: kernel = Kernel::MatvecQ6_K; break;
        default: return std::unexpected(ComputeError::unsupported_quant_type(type));
    }
    // One block per four matrix rows, so 4096 rows give 1024 blocks.
    const unsigned grid = blocks_of(rows, 4);
    const auto r32 = static_cast<uint32_t>(rows);
    const auto c32 = static_cast<uint32_t>(cols);
    uint64_t v = 0;
    // Only these two types have a kernel taking eight vectors at a time. For 19 vectors, two such
    // launches start at v = 0 and 8, and the loop below handles 16, 17 and 18 singly; the other
    // types go through that loop from 0.
    if ((type == GgmlType::Q4_K || type == GgmlType::Q6_K) && count >= 8) {
        const Kernel b8 = type == GgmlType::Q4_K ? Kernel::MatmulQ4_K_B8 : Kernel::MatmulQ6_K_B8;
        for (; v + 8 <= count; v += 8) {
            if (launch(b8, grid, 1, 128, w, x + v * cols * 4, y + v * rows * 4, r32, c32) != 0) {
                return std::unexpected(cfg("CUDA cuLaunchKernel resident matmul_b8 failed"));
            }
        }
    }
    for (; v < count; ++v) {
        if (launch(kernel, grid, 1, 128, w, x + v * cols * 4, y + v * rows * 4, r32, c32) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel resident matvec failed"));
        }
    }
    return {};
}

// Starts a pass by putting the rows into d_hidden, the buffer that each layer then updates in
// place.
std::expected<void, ComputeError> CudaAccelerator::gpu_begin_forward(std::span<const float> hidden, uint64_t n_rows,
                                                                     uint64_t dim) {
    const uint64_t want = sat_mul(n_rows, dim);
    if (n_rows == 0 || dim == 0 || want != hidden.size()) {
        return std::unexpected(ComputeError::dimension_mismatch("CudaAccelerator::gpu_begin_forward", want, hidden.size()));
    }
    std::lock_guard lock(mutex_);
    if (drv_.cuCtxSetCurrent(context_) != 0) return std::unexpected(cfg("CUDA cuCtxSetCurrent failed in gpu_begin_forward"));
    // Cleared until the upload is queued, so that after a failure here gpu_forward_dense_layer and
    // gpu_finish_forward turn away a pass whose d_hidden was not filled.
    state_.pass_rows = state_.pass_dim = 0;
    if (auto r = ensure_device_buffer(state_.d_hidden, hidden.size() * 4); !r) return r;
    if (drv_.cuMemcpyHtoDAsync(state_.d_hidden.ptr, hidden.data(), hidden.size() * 4, state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyHtoDAsync d_hidden failed"));
    }
    state_.pass_rows = n_rows;
    state_.pass_dim = dim;
    return {};
}

// Checks shapes and byte sizes, then hands over to run_dense_layer with the mutex held and the
// context current. Checks that need only the arguments come first; those against the KV cache and
// the current pass read state_ and so wait for the lock.
std::expected<void, ComputeError> CudaAccelerator::gpu_forward_dense_layer(const GpuDenseLayer& l) {
    // The kernels map query head h to KV head h / (n_heads / n_kv_heads).
    if (l.head_dim == 0 || l.head_dim > 256 || l.head_dim % 2 != 0 || l.n_tokens == 0 || l.embedding_length == 0 ||
        l.n_heads == 0 || l.n_kv_heads == 0 || l.ffn_gate.rows == 0 || l.n_heads % l.n_kv_heads != 0) {
        return std::unexpected(cfg(kLayerDims));
    }
    const uint64_t q_dim = sat_mul(l.n_heads, l.head_dim);
    const uint64_t kv_dim = sat_mul(l.n_kv_heads, l.head_dim);
    const uint64_t ffn = l.ffn_gate.rows;
    const uint64_t e = l.embedding_length;
    auto shape = [](const MatrixView& m, uint64_t rows, uint64_t cols) { return m.rows == rows && m.cols == cols; };
    // A matrix has one row per output and one column per input. With embedding length 4096, 32
    // heads, 8 KV heads and head_dim 128, attn_q is 4096 x 4096 while attn_k and attn_v are 1024 x
    // 4096.
    if (!shape(l.attn_q, q_dim, e) || !shape(l.attn_k, kv_dim, e) || !shape(l.attn_v, kv_dim, e) ||
        !shape(l.attn_output, e, q_dim) || !shape(l.ffn_gate, ffn, e) || !shape(l.ffn_up, ffn, e) ||
        !shape(l.ffn_down, e, ffn)) {
        return std::unexpected(cfg(kLayerShapes));
    }
    // An absent optional tensor passes; run_dense_layer skips its step.
    auto opt_fits = [](const std::optional<WeightView>& v, uint64_t n) { return !v || vector_fits(*v, n); };
    if (!vector_fits(l.attn_norm, e) || !vector_fits(l.ffn_norm, e) || !opt_fits(l.q_bias, q_dim) ||
        !opt_fits(l.k_bias, kv_dim) || !opt_fits(l.v_bias, kv_dim) || !opt_fits(l.q_norm, l.head_dim) ||
        !opt_fits(l.k_norm, l.head_dim) || !opt_fits(l.output_bias, e)) {
        return std::unexpected(cfg(kLayerShapes));
    }
    for (const MatrixView* m : {&l.attn_q, &l.attn_k, &l.attn_v, &l.attn_output, &l.ffn_gate, &l.ffn_up, &l.ffn_down}) {
        if (auto bad = matrix_bytes_mismatch(*m, "CudaAccelerator::gpu_forward_dense_layer weight_bytes")) {
            return std::unexpected(*bad);
        }
    }
    std::lock_guard lock(mutex_);
    const State& s = state_;
    // Ending exactly at the limit is allowed: with kv_max_seq 4096, 6 tokens from position 4090
    // fit and 7 do not. While no cache exists kv_n_layers is 0, so every layer index fails here.
    if (l.layer_index >= s.kv_n_layers || l.n_kv_heads != s.kv_n_kv_heads || l.head_dim != s.kv_head_dim ||
        sat_add(l.start_position, l.n_tokens) > s.kv_max_seq) {
        return std::unexpected(cfg("CudaAccelerator::gpu_forward_dense_layer KV-cache not initialized or out of bounds"));
    }
    // d_hidden holds the rows of gpu_begin_forward; another shape would read past them.
    if (l.n_tokens != s.pass_rows || e != s.pass_dim) return std::unexpected(cfg(kLayerDims));
    if (drv_.cuCtxSetCurrent(context_) != 0) {
        return std::unexpected(cfg("CUDA cuCtxSetCurrent failed in gpu_forward_dense_layer"));
    }
    return run_dense_layer(l);
}

// Queues one layer in two halves, attention then feed-forward, each normalising d_hidden into
// d_norm and adding its result back into d_hidden. Both halves reuse d_norm and d_out, so the
// result depends on the launches keeping this order on the stream.
std::expected<void, ComputeError> CudaAccelerator::run_dense_layer(const GpuDenseLayer& l) {
    State& s = state_;
    const uint64_t n = l.n_tokens;
    const uint64_t e = l.embedding_length;
    const uint64_t hd = l.head_dim;
    const uint64_t q_dim = l.n_heads * hd;
    const uint64_t kv_dim = l.n_kv_heads * hd;
    const uint64_t ffn = l.ffn_gate.rows;
    // The working buffers are sized before the first launch, because growing one drops its
    // contents and waits for the stream. d_hidden is left out, as it already holds the rows of
    // this pass. For 16 tokens of width 4096, d_norm needs 4096 * 16 * 4 = 262144 bytes.
    for (auto [buf, width] : {std::pair{&s.d_norm, e}, {&s.d_q, q_dim}, {&s.d_k, kv_dim}, {&s.d_v, kv_dim},
                              {&s.d_attn, q_dim}, {&s.d_out, e}, {&s.d_gate, ffn}, {&s.d_up, ffn}}) {
        if (auto r = ensure_device_buffer(*buf, sat_mul(sat_mul(width, n), 4)); !r) return r;
    }
    // launch passes the address of each argument and the driver reads as many bytes there as the
    // kernel parameter has, so an argument's type must have the parameter's width.
    const auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
    auto rmsnorm = [&](CuDevicePtr out, CuDevicePtr x, const WeightView& w, uint64_t rows,
                       uint64_t dim) -> std::expected<void, ComputeError> {
        auto wp = upload_tensor_1d(w);
        if (!wp) return std::unexpected(wp.error());
        if (launch(Kernel::RmsnormF32, u32(rows), 1, 256, out, x, *wp, u32(rows), u32(dim), l.eps) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel rmsnorm_f32 failed"));
        }
        return {};
    };
    // Each token's row is one vector, so n is the vector count given to resident_matvec.
    auto matvec = [&](const MatrixView& m, CuDevicePtr x, CuDevicePtr y) -> std::expected<void, ComputeError> {
        auto wp = upload_resident_weight(m.bytes);
        if (!wp) return std::unexpected(wp.error());
        return resident_matvec(*wp, m.type, x, y, m.rows, m.cols, n);
    };
    // The same dim values apply to each of the n rows. With dim 1024 and 3 tokens, 3072 values
    // take 12 blocks of 256.
    auto bias = [&](const std::optional<WeightView>& b, CuDevicePtr y,
                    uint64_t dim) -> std::expected<void, ComputeError> {
        if (!b) return {};
        auto bp = upload_tensor_1d(*b);
        if (!bp) return std::unexpected(bp.error());
        const uint64_t total = dim * n;
        if (launch(Kernel::AddBiasF32, blocks_of(total, 256), 1, 256, y, *bp, u32(total), u32(dim)) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel add_bias_f32 failed"));
        }
        return {};
    };
    // Works in place and treats each head of each token as its own row of hd values, so 32 heads
    // and 3 tokens make 96 blocks. The weight has only head_dim entries, which the heads share.
    auto head_norm = [&](const std::optional<WeightView>& w, CuDevicePtr x,
                         uint64_t heads) -> std::expected<void, ComputeError> {
        if (!w) return {};
        auto wp = upload_tensor_1d(*w);
        if (!wp) return std::unexpected(wp.error());
        const uint64_t total = heads * n;
        if (launch(Kernel::RmsnormHeadsF32, u32(total), 1, 32, x, *wp, u32(total), u32(hd), l.eps) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel rmsnorm_heads_f32 failed"));
        }
        return {};
    };
    // dst is both an operand and the result, so this must be queued after the last step that needs
    // the old dst.
    auto residual = [&](CuDevicePtr dst, CuDevicePtr src) -> std::expected<void, ComputeError> {
        const uint64_t total = e * n;
        if (launch(Kernel::AddInplaceF32, blocks_of(total, 256), 1, 256, dst, src, u32(total)) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel add_inplace_f32 failed"));
        }
        return {};
    };
    // The rotated width is brought into 2..hd, made even and halved into pairs: with hd 128, a
    // rope_dim of 65 gives 32 pairs, 0 gives one and 500 gives 64. The clamp needs hd >= 2, which
    // the caller ensures by refusing a zero or odd head_dim.
    const uint64_t rope_pairs = (std::clamp<uint64_t>(l.rope_dim, 2, hd) & ~uint64_t{1}) / 2;
    // A zero, negative or not-a-number scale means no scaling; a scale of 2 gives 0.5.
    const float inv_freq_scale = l.rope_scale > 0.0f ? 1.0f / l.rope_scale : 1.0f;
    // Two raised to this value is freq_base^(-2 / width), the ratio between the frequencies of
    // neighbouring pairs in rotary embedding. Base 10000 and width 128 give about -0.208.
    const float inv_dim_log2_base = std::log2(l.freq_base) * (-2.0f / static_cast<float>(2 * rope_pairs));
    // The pair count rounded up to a multiple of 32, and at least 32: 40 pairs give a block of 64.
    const unsigned rope_block = static_cast<unsigned>(std::max<uint64_t>(32, (rope_pairs + 31) / 32 * 32));
    // Rotates x in place with one block per token and head. start_position goes along because the
    // first row of a pass is not position 0 when the cache already holds earlier tokens.
    auto rope = [&](CuDevicePtr x, uint64_t heads) -> std::expected<void, ComputeError> {
        if (launch(Kernel::RopeF32, u32(n * heads), 1, rope_block, x, u32(n), u32(heads), u32(hd), u32(rope_pairs),
                   u32(l.start_position), inv_freq_scale, inv_dim_log2_base, uint32_t{l.split_half ? 1u : 0u}) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel rope_f32 failed"));
        }
        return {};
    };

    std::expected<void, ComputeError> r;
    // Biases and head norms act on the projections before the rotation. Only queries and keys are
    // rotated; values get no more than their bias.
    if (r = rmsnorm(s.d_norm.ptr, s.d_hidden.ptr, l.attn_norm, n, e); !r) return r;
    if (r = matvec(l.attn_q, s.d_norm.ptr, s.d_q.ptr); !r) return r;
    if (r = matvec(l.attn_k, s.d_norm.ptr, s.d_k.ptr); !r) return r;
    if (r = matvec(l.attn_v, s.d_norm.ptr, s.d_v.ptr); !r) return r;
    if (r = bias(l.q_bias, s.d_q.ptr, q_dim); !r) return r;
    if (r = bias(l.k_bias, s.d_k.ptr, kv_dim); !r) return r;
    if (r = bias(l.v_bias, s.d_v.ptr, kv_dim); !r) return r;
    if (r = head_norm(l.q_norm, s.d_q.ptr, l.n_heads); !r) return r;
    if (r = head_norm(l.k_norm, s.d_k.ptr, l.n_kv_heads); !r) return r;
    if (r = rope(s.d_q.ptr, l.n_heads); !r) return r;
    if (r = rope(s.d_k.ptr, l.n_kv_heads); !r) return r;
    const CuDevicePtr kc = s.kv_k[l.layer_index];
    const CuDevicePtr vc = s.kv_v[l.layer_index];
    // The new keys and values go into the cache before attention is queued, because attention is
    // given kc and vc rather than d_k and d_v. The other way round it would miss this pass's own
    // tokens.
    if (launch(Kernel::KvAppendF16, blocks_of(n * kv_dim, 256), 1, 256, kc, vc, s.d_k.ptr, s.d_v.ptr, u32(kv_dim),
               u32(l.start_position), u32(n)) != 0) {
        return std::unexpected(cfg("CUDA cuLaunchKernel kv_append_f16 failed"));
    }
    // The usual scaling of dot-product attention: head_dim 64 gives 1 / 8 = 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (launch(Kernel::FlashAttnF16Batch, u32(l.n_heads), u32(n), 256, s.d_q.ptr, kc, vc, s.d_attn.ptr,
               u32(l.n_heads), u32(l.n_kv_heads), u32(hd), u32(l.start_position), u32(n), scale) != 0) {
        return std::unexpected(cfg("CUDA cuLaunchKernel flash_attn_f16_batch failed"));
    }
    if (r = matvec(l.attn_output, s.d_attn.ptr, s.d_out.ptr); !r) return r;
    if (r = bias(l.output_bias, s.d_out.ptr, e); !r) return r;
    // The attention result has to be in d_hidden before ffn_norm reads it on the next line.
    if (r = residual(s.d_hidden.ptr, s.d_out.ptr); !r) return r;
    if (r = rmsnorm(s.d_norm.ptr, s.d_hidden.ptr, l.ffn_norm, n, e); !r) return r;
    if (r = matvec(l.ffn_gate, s.d_norm.ptr, s.d_gate.ptr); !r) return r;
    if (r = matvec(l.ffn_up, s.d_norm.ptr, s.d_up.ptr); !r) return r;
    const uint64_t gate_n = ffn * n;
    // The combined gate and up projections end in d_gate, which ffn_down reads next.
    if (launch(Kernel::SwigluInplaceF32, blocks_of(gate_n, 256), 1, 256, s.d_gate.ptr, s.d_up.ptr, u32(gate_n)) != 0) {
        return std::unexpected(cfg("CUDA cuLaunchKernel swiglu_inplace_f32 failed"));
    }
    if (r = matvec(l.ffn_down, s.d_gate.ptr, s.d_out.ptr); !r) return r;
    return residual(s.d_hidden.ptr, s.d_out.ptr);
}

// Ends a pass by copying hidden rows back to the host and, when lm_head is given, computing logits
// for the last row only. Both outputs are written by queued copies, so the caller's spans can be
// relied on only after a successful return.
std::expected<void, ComputeError> CudaAccelerator::gpu_finish_forward(uint64_t n_rows, uint64_t dim,
                                                                      std::span<float> hidden_out,
                                                                      const GpuLmHead* lm_head) {
    constexpr std::string_view kDims = "CudaAccelerator::gpu_finish_forward invalid dimensions";
    if (n_rows == 0 || dim == 0) return std::unexpected(cfg(kDims));
    const uint64_t all = sat_mul(n_rows, dim);
    // The size of hidden_out selects what is copied: for 3 rows of 4096, 12288 floats mean all
    // rows and 4096 the last alone. With a single row the two coincide.
    if (hidden_out.size() != all && hidden_out.size() != dim) {
        return std::unexpected(
            ComputeError::dimension_mismatch("CudaAccelerator::gpu_finish_forward hidden_out", dim, hidden_out.size()));
    }
    if (lm_head != nullptr) {
        if (!vector_fits(lm_head->output_norm, dim)) {
            return std::unexpected(ComputeError::dimension_mismatch("CudaAccelerator::gpu_finish_forward output_norm", dim,
                                                                    lm_head->output_norm.elements));
        }
        if (auto bad = matrix_bytes_mismatch(lm_head->output, "CudaAccelerator::gpu_finish_forward weight_bytes")) {
            return std::unexpected(*bad);
        }
    }
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (drv_.cuCtxSetCurrent(context_) != 0) return std::unexpected(cfg("CUDA cuCtxSetCurrent failed in gpu_finish_forward"));
    // Another shape would address the wrong part of d_hidden. After a failed gpu_begin_forward the
    // stored shape is 0, which no n_rows accepted above equals.
    if (n_rows != s.pass_rows || dim != s.pass_dim) return std::unexpected(cfg(kDims));
    // Byte offset of the last row: for 3 rows of 4096 floats, 2 * 4096 * 4 = 32768.
    const uint64_t last = (n_rows - 1) * dim * 4;
    if (hidden_out.size() == all) {
        if (drv_.cuMemcpyDtoHAsync(hidden_out.data(), s.d_hidden.ptr, all * 4, s.stream) != 0) {
            return std::unexpected(cfg("CUDA cuMemcpyDtoHAsync d_hidden (all) failed"));
        }
    } else if (drv_.cuMemcpyDtoHAsync(hidden_out.data(), s.d_hidden.ptr + last, dim * 4, s.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyDtoHAsync d_hidden (last) failed"));
    }
    if (lm_head != nullptr) {
        const MatrixView& out = lm_head->output;
        if (out.cols != dim || out.rows != lm_head->logits.size()) {
            return std::unexpected(ComputeError::dimension_mismatch("CudaAccelerator::gpu_finish_forward logits_out",
                                                                    out.rows, lm_head->logits.size()));
        }
        // d_norm may not exist yet if no layer has run, so it is sized here; its old contents are
        // no longer needed.
        if (auto r = ensure_device_buffer(s.d_norm, dim * 4); !r) return r;
        if (auto r = ensure_device_buffer(s.d_logits, out.rows * 4); !r) return r;
        auto np = upload_tensor_1d(lm_head->output_norm);
        if (!np) return std::unexpected(np.error());
        if (launch(Kernel::RmsnormF32, 1, 1, 256, s.d_norm.ptr, s.d_hidden.ptr + last, *np, uint32_t{1},
                   static_cast<uint32_t>(dim), lm_head->eps) != 0) {
            return std::unexpected(cfg("CUDA cuLaunchKernel rmsnorm_f32 failed"));
        }
        auto wp = upload_resident_weight(out.bytes);
        if (!wp) return std::unexpected(wp.error());
        // A count of 1 keeps to the single-vector kernels, also for the types that have an
        // eight-vector one.
        if (auto r = resident_matvec(*wp, out.type, s.d_norm.ptr, s.d_logits.ptr, out.rows, dim, 1); !r) return r;
        if (drv_.cuMemcpyDtoHAsync(lm_head->logits.data(), s.d_logits.ptr, out.rows * 4, s.stream) != 0) {
            return std::unexpected(cfg("CUDA cuMemcpyDtoHAsync d_logits failed"));
        }
    }
    // The launches and copies of the pass were only queued, so a fault while they run may first be
    // reported here.
    if (drv_.cuStreamSynchronize(s.stream) != 0) {
        return std::unexpected(cfg("CUDA cuStreamSynchronize failed in gpu_finish_forward"));
    }
    return {};
}

}  // namespace halvoren::cuda
