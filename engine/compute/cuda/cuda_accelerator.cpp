/*
 * Runs matrix products and single-position attention on the first CUDA device through driver entry
 * points bound at run time. load() brings up the driver, context, kernel module and stream in that
 * order, and the destructor gives them back through release_all. An operation checks its sizes
 * first, then takes the mutex, makes the context current on the calling thread, queues copies,
 * launches and read-backs on one stream, and waits for that stream before it reports success.
 * Weight uploads go through a cache keyed by length and fingerprint, with a single scratch buffer
 * as the fallback. The staging buffers, cache and counters are shared state, so the helpers that
 * touch them rely on the caller holding the mutex.
 */
#include "engine/compute/cuda/cuda_accelerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/compute/cuda/weight_fingerprint.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/tensors/kv_cache.h"
#include "platform/unicode.h"

namespace halvoren::cuda {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1024 * 1024;
// Upper limit on the memory load() keeps out of the weight cache's budget, so that staging buffers
// still find room.
constexpr uint64_t kLoadReserveCap = 320 * kMiB;

// Clamps instead of wrapping, so an overflowing size can't come out small and pass a comparison
// with a real buffer length.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
// Rounds up to a multiple of granule, which must not be zero. With granule 4096, 5000 leaves a
// remainder of 904, so 3192 is added to give 8192; 8192 itself is returned unchanged.
uint64_t round_up(uint64_t v, uint64_t granule) {
    const uint64_t rem = v % granule;
    return rem == 0 ? v : sat_add(v, granule - rem);
}
// Ceiling division with a floor of one, because a launch needs a grid of at least one block. With
// four per block, 10 rows give 13 / 4 = 3 blocks, and 0 rows give 1.
unsigned blocks_of(uint64_t n, uint64_t per_block) {
    return static_cast<unsigned>(std::max<uint64_t>(1, (n + per_block - 1) / per_block));
}

// Driver texts: the bytes before the first zero, invalid UTF-8 replaced by U+FFFD.
std::string decode_driver_text(const char* buf, size_t cap) {
    // strnlen stops at cap, so a text that fills the buffer without a terminating zero isn't read
    // past its end.
    const size_t len = strnlen(buf, cap);
    const std::string_view raw(buf, len);
    std::string out;
    // The loop has no increment of its own: decode_utf8 moves pos forward as it consumes bytes.
    for (size_t pos = 0; pos < raw.size();) platform::append_utf8(out, platform::decode_utf8(raw, pos));
    return out;
}

ComputeError cfg(std::string_view text) { return ComputeError::invalid_config(text); }

}  // namespace

// Converting a double outside the target range to an integer is undefined in C++, so both ends are
// handled before the cast. The negated comparison also sends NaN to 0, and the upper bound is
// 2^64, the first value that no longer fits.
uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kMax;
    return static_cast<uint64_t>(v);
}

// Holds back a fifth of the free memory, at most reserve_cap, then takes 95% of the rest. With a
// 320 MiB cap, 1000 MiB free reserves 200 and yields 760 MiB; 8192 MiB free hits the cap and
// yields about 7478 MiB. The reserve never exceeds free_bytes, so the subtraction can't wrap.
uint64_t cache_budget_from_free(uint64_t free_bytes, uint64_t reserve_cap) {
    const uint64_t reserve = std::min(free_bytes / 5, reserve_cap);
    return saturating_u64(0.95 * static_cast<double>(free_bytes - reserve));
}

// Folds in the length and both fingerprint words one after the other, so exchanging the two words
// normally changes the hash.
size_t CudaAccelerator::CacheKeyHash::operator()(const CacheKey& k) const noexcept {
    uint64_t h = k.length * 0x9E3779B97F4A7C15ull;
    h ^= k.word0 + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= k.word1 + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

std::expected<std::unique_ptr<CudaAccelerator>, std::string> CudaAccelerator::load() {
    auto drv = bind_cuda_driver();
    if (!drv) return std::unexpected(std::move(drv.error()));
    // Owned from the start, so each early return below runs the destructor on whatever has been
    // acquired by then.
    std::unique_ptr<CudaAccelerator> acc(new CudaAccelerator());
    acc->drv_ = *drv;
    const CudaDriver& d = acc->drv_;
    // From here on a failure returns through the destructor, which releases a retained
    // context and a loaded module (nothing else exists yet).
    if (const CuResult rc = d.cuInit(0); rc != 0) return std::unexpected(fmt::format("cuInit failed: {}", rc));
    int count = 0;
    // A call that succeeds but reports no device is also a failure, which is why the message
    // carries both rc and count.
    if (const CuResult rc = d.cuDeviceGetCount(&count); rc != 0 || count < 1) {
        return std::unexpected(fmt::format("cuDeviceGetCount failed: rc={}, count={}", rc, count));
    }
    if (const CuResult rc = d.cuDeviceGet(&acc->device_, 0); rc != 0) {
        return std::unexpected(fmt::format("cuDeviceGet failed: {}", rc));
    }
    // Zero-filled because the result of cuDeviceGetName is ignored: if the call writes nothing,
    // the device name is simply empty.
    char name[128] = {};
    (void)d.cuDeviceGetName(name, sizeof name, acc->device_);
    acc->device_name_ = std::string(platform::trim_white_space(decode_driver_text(name, sizeof name)));
    size_t total = 0;
    // Failure is tolerated here. The total is needed below only when the free memory can't be
    // read.
    if (d.cuDeviceTotalMem(&total, acc->device_) == 0) acc->vram_total_bytes_ = total;
    CuContext ctx = nullptr;
    if (const CuResult rc = d.cuDevicePrimaryCtxRetain(&ctx, acc->device_); rc != 0 || ctx == nullptr) {
        if (rc == 0) acc->context_retained_ = true;  // a null context was still retained
        return std::unexpected(fmt::format("cuDevicePrimaryCtxRetain failed: {}", rc));
    }
    // Stored before cuCtxSetCurrent is tried, so a failure there still lets release_all use and
    // release the context.
    acc->context_ = ctx;
    acc->context_retained_ = true;
    if (const CuResult rc = d.cuCtxSetCurrent(ctx); rc != 0) {
        return std::unexpected(fmt::format("cuCtxSetCurrent failed: {}", rc));
    }
    // Receives the driver's messages from compiling the kernel program. It starts zeroed, so an
    // untouched log decodes to empty text.
    char log[2048] = {};
    int options[2] = {kJitErrorLogBuffer, kJitErrorLogBufferSizeBytes};
    // The driver takes option values as void pointers: the log buffer goes in as an address, but
    // its size is the number itself cast to a pointer.
    void* values[2] = {log, reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof log))};
    CuModule module = nullptr;
    const CuResult load_rc = d.cuModuleLoadDataEx(&module, cuda_kernel_program(), 2, options, values);
    if (load_rc != 0 || module == nullptr) {
        // Kept even on failure, so that a module handle returned along with an error is still
        // unloaded by the destructor.
        acc->module_ = module;
        return std::unexpected(
            fmt::format("cuModuleLoadDataEx failed: rc={}, log={}", load_rc, decode_driver_text(log, sizeof log)));
    }
    acc->module_ = module;
    // kernels_ is filled in table order and launch_raw indexes it by the Kernel value, so
    // kKernelTable and the enum must list the kernels in the same order.
    for (size_t i = 0; i < kKernelCount; ++i) {
        // Copied into a std::string because the driver needs a zero-terminated name.
        const std::string kname(kKernelTable[i].name);
        if (const CuResult rc = d.cuModuleGetFunction(&acc->kernels_[i], module, kname.c_str()); rc != 0) {
            return std::unexpected(fmt::format("cuModuleGetFunction {} failed: {}", kKernelTable[i].short_name, rc));
        }
    }
    CuStream stream = nullptr;
    // Without a stream of our own the default stream serves; that is not a failure.
    acc->state_.stream = d.cuStreamCreate(&stream, kStreamNonBlocking) == 0 ? stream : nullptr;
    size_t free_bytes = 0, total_bytes = 0;
    // cuMemGetInfo is an optional entry point, hence the null test before the call.
    if (d.cuMemGetInfo != nullptr && d.cuMemGetInfo(&free_bytes, &total_bytes) == 0 && free_bytes > 0) {
        acc->state_.cache_budget = cache_budget_from_free(free_bytes, kLoadReserveCap);
    } else {
        // Without a free-memory figure, 72% of the total is used: 8192 MiB gives about 5898 MiB. A
        // total of 0 gives a budget of 0, and upload_weight then sends every non-empty weight it
        // doesn't find cached to scratch.
        acc->state_.cache_budget = saturating_u64(0.72 * static_cast<double>(acc->vram_total_bytes_));
    }
    return acc;
}

// Resetting the whole record clears the capacity with the pointer, so a second call does nothing
// and grow_staging sees an empty buffer.
void CudaAccelerator::free_buffer(DeviceBuffer& buf) {
    if (buf.ptr != 0) (void)drv_.cuMemFree(buf.ptr);
    buf = {};
}

// Order matters here. The context is made current because the destroying thread may not be the one
// that loaded it, and the stream is drained before any memory its kernels may use is freed.
// Buffers, stream and module go before the context they belong to. Results are ignored, since
// teardown has no way to report them.
void CudaAccelerator::release_all() {
    State& s = state_;
    if (context_ != nullptr) (void)drv_.cuCtxSetCurrent(context_);
    if (s.stream != nullptr) (void)drv_.cuStreamSynchronize(s.stream);
    for (CuDevicePtr p : s.kv_k) {
        if (p != 0) (void)drv_.cuMemFree(p);
    }
    for (CuDevicePtr p : s.kv_v) {
        if (p != 0) (void)drv_.cuMemFree(p);
    }
    s.kv_k.clear();
    s.kv_v.clear();
    for (DeviceBuffer* b : {&s.d_hidden, &s.d_norm, &s.d_q, &s.d_k, &s.d_v, &s.d_attn, &s.d_out, &s.d_gate, &s.d_up,
                            &s.d_logits}) {
        free_buffer(*b);
    }
    for (auto& [key, ptr] : s.weight_cache) (void)drv_.cuMemFree(ptr);
    s.weight_cache.clear();
    s.vram_cache_bytes = 0;
    for (DeviceBuffer* b : {&s.d_w_scratch, &s.d_x, &s.d_y, &s.d_kv_k, &s.d_kv_v}) free_buffer(*b);
    if (s.stream != nullptr) {
        (void)drv_.cuStreamDestroy(s.stream);
        s.stream = nullptr;
    }
    if (module_ != nullptr && drv_.cuModuleUnload != nullptr) (void)drv_.cuModuleUnload(module_);
    module_ = nullptr;
    // The primary context is shared within the process, so this gives back only the reference
    // taken in load(), and only if one was taken.
    if (context_retained_ && drv_.cuDevicePrimaryCtxRelease != nullptr) (void)drv_.cuDevicePrimaryCtxRelease(device_);
    context_retained_ = false;
}

CudaAccelerator::~CudaAccelerator() {
    // No bound driver means there are no entry points to call and nothing to release.
    if (drv_.cuInit == nullptr) return;
    // A load that failed before the context was retained owns nothing on the device.
    if (!context_retained_ && module_ == nullptr) return;
    std::lock_guard lock(mutex_);
    release_all();
}

uint64_t CudaAccelerator::cache_budget() const {
    std::lock_guard lock(mutex_);
    return state_.cache_budget;
}

// All three values are read under one lock, so they belong to the same moment.
CudaCacheStats CudaAccelerator::cache_stats() {
    std::lock_guard lock(mutex_);
    return {state_.vram_cache_hits, state_.vram_cache_misses, state_.vram_cache_bytes};
}

// A plain increment that stops at the maximum rather than wrapping to 0. It isn't atomic, so
// mutex_ must be held, as it is for count_miss.
void CudaAccelerator::count_hit() {
    if (state_.vram_cache_hits != kMax) ++state_.vram_cache_hits;
}
void CudaAccelerator::count_miss() {
    if (state_.vram_cache_misses != kMax) ++state_.vram_cache_misses;
}

// Queues one kernel with a two-dimensional grid and one-dimensional blocks, without dynamic shared
// memory. A zero result means only that the launch was accepted; a fault while the kernel runs
// appears at the later stream synchronize.
CuResult CudaAccelerator::launch_raw(Kernel kernel, unsigned grid_x, unsigned grid_y, unsigned block_x,
                                     void** params) {
    return drv_.cuLaunchKernel(kernels_[static_cast<size_t>(kernel)], grid_x, grid_y, 1, block_x, 1, 1, 0,
                               state_.stream, params, nullptr);
}

// Makes buf at least `bytes` long, without keeping its contents when it grows. Rounding to the
// granule spares reallocations: a request for 5000 with granule 4096 allocates 8192, and later
// requests up to 8192 reuse it.
bool CudaAccelerator::grow_staging(DeviceBuffer& buf, uint64_t bytes, uint64_t granule) {
    if (buf.capacity >= bytes && buf.ptr != 0) return true;
    // The old buffer is freed first so that both never occupy device memory together. If the
    // allocation then fails, buf is left empty and a later call can try again.
    free_buffer(buf);
    const uint64_t size = round_up(bytes, granule);
    CuDevicePtr p = 0;
    if (drv_.cuMemAlloc(&p, size) != 0) return false;
    buf = {p, size};
    return true;
}

// Puts a weight that isn't cached into the one scratch buffer. The next scratch upload overwrites
// it, so kernels using the returned pointer must be queued before that upload; stream order then
// keeps each kernel on its own weight. It counts as a miss, so a weight that stays uncached adds
// one on every use.
std::expected<CuDevicePtr, ComputeError> CudaAccelerator::upload_scratch(std::span<const uint8_t> data) {
    DeviceBuffer& s = state_.d_w_scratch;
    if (s.capacity < data.size() || s.ptr == 0) {
        // Kernels queued earlier may still read the old scratch weight.
        if (s.ptr != 0) (void)drv_.cuStreamSynchronize(state_.stream);
        if (!grow_staging(s, data.size(), 65536)) return std::unexpected(cfg("CUDA cuMemAlloc d_w_scratch failed"));
    }
    if (drv_.cuMemcpyHtoDAsync(s.ptr, data.data(), data.size(), state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyHtoDAsync d_w_scratch failed"));
    }
    count_miss();
    return s.ptr;
}

// Returns the device address of a matrix, copying it only when its key isn't cached. The caller
// holds mutex_ and has made the context current. copy_failure is the error text for a failed copy
// into a new cache entry; the scratch path reports its own.
std::expected<CuDevicePtr, ComputeError> CudaAccelerator::upload_weight(std::span<const uint8_t> bytes,
                                                                        std::string_view copy_failure) {
    const auto fp = weight_fingerprint(bytes);
    const CacheKey key{bytes.size(), fp[0], fp[1]};
    if (auto it = state_.weight_cache.find(key); it != state_.weight_cache.end()) {
        count_hit();
        return it->second;
    }
    // Nothing is evicted to make room. With a budget of 100 and 90 in use, a weight of 10 is still
    // cached, while one of 20 goes to scratch. A failed allocation below takes the same route, so
    // a full device slows the product rather than failing it.
    if (sat_add(state_.vram_cache_bytes, bytes.size()) > state_.cache_budget) return upload_scratch(bytes);
    CuDevicePtr p = 0;
    if (drv_.cuMemAlloc(&p, bytes.size()) != 0) return upload_scratch(bytes);
    if (drv_.cuMemcpyHtoDAsync(p, bytes.data(), bytes.size(), state_.stream) != 0) {
        (void)drv_.cuMemFree(p);
        return std::unexpected(cfg(copy_failure));
    }
    // Entered only after the copy was queued, so a failed copy leaves no entry that a later lookup
    // could hit.
    state_.weight_cache.emplace(key, p);
    state_.vram_cache_bytes = sat_add(state_.vram_cache_bytes, bytes.size());
    count_miss();
    return p;
}

std::expected<CuDevicePtr, ComputeError> CudaAccelerator::upload_resident_weight(std::span<const uint8_t> bytes) {
    return upload_weight(bytes, "CUDA cuMemcpyHtoDAsync resident weight failed");
}

// Uploads a vector as F32 whatever its stored type, expanding it on the CPU when needed. The key
// is built from the stored bytes, so a hit skips the expansion as well as the copy.
std::expected<CuDevicePtr, ComputeError> CudaAccelerator::upload_tensor_1d(const WeightView& view) {
    const auto fp = weight_fingerprint(view.bytes);
    // The tag keeps a vector apart from a matrix of the same bytes.
    const uint64_t tag = view.type == GgmlType::F32 ? 0xF321D1D100000001ull : 0xF321D1D100000002ull;
    const CacheKey key{view.bytes.size(), fp[0] ^ tag, fp[1]};
    if (auto it = state_.weight_cache.find(key); it != state_.weight_cache.end()) {
        count_hit();
        return it->second;
    }
    std::vector<float> values;
    std::span<const uint8_t> data = view.bytes;
    if (view.type != GgmlType::F32) {
        values.assign(view.elements, 0.0f);
        if (auto r = dequantize_row(view.bytes, view.type, values); !r) return std::unexpected(r.error());
        data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
    }
    CuDevicePtr p = 0;
    // Very short vectors still get an allocation of 16 bytes, though only data.size() bytes are
    // copied.
    if (drv_.cuMemAlloc(&p, std::max<uint64_t>(data.size(), 16)) != 0) return upload_scratch(data);
    if (drv_.cuMemcpyHtoDAsync(p, data.data(), data.size(), state_.stream) != 0) {
        (void)drv_.cuMemFree(p);
        return std::unexpected(cfg("CUDA cuMemcpyHtoDAsync 1D tensor failed"));
    }
    state_.weight_cache.emplace(key, p);
    // Counts the expanded size, not the stored one. These bytes share the total that upload_weight
    // compares with the budget, so cached vectors leave less room for matrices.
    state_.vram_cache_bytes = sat_add(state_.vram_cache_bytes, data.size());
    count_miss();
    return p;
}

namespace {

// Also the list of types the GPU accepts: a type without an entry makes matmul_group return
// unsupported_quant_type.
std::optional<Kernel> matvec_kernel(GgmlType type) {
    switch (type) {
        case GgmlType::F32: return Kernel::MatvecF32;
        case GgmlType::F16: return Kernel::MatvecF16;
        case GgmlType::Q8_0: return Kernel::MatvecQ8_0;
        case GgmlType::Q4_0: return Kernel::MatvecQ4_0;
        case GgmlType::Q5_0: return Kernel::MatvecQ5_0;
        case GgmlType::Q5_1: return Kernel::MatvecQ5_1;
        case GgmlType::Q4_K: return Kernel::MatvecQ4_K;
        case GgmlType::Q5_K: return Kernel::MatvecQ5_K;
        case GgmlType::Q6_K: return Kernel::MatvecQ6_K;
        default: return std::nullopt;
    }
}

// Types with a kernel that handles eight input vectors per launch; the others run one vector at a
// time.
std::optional<Kernel> matmul_b8_kernel(GgmlType type) {
    if (type == GgmlType::Q4_K) return Kernel::MatmulQ4_K_B8;
    if (type == GgmlType::Q6_K) return Kernel::MatmulQ6_K_B8;
    return std::nullopt;
}

}  // namespace

// Multiplies several weights by the same batch of vectors with one upload of x and one wait at the
// end. Every item is checked before the lock is taken, so a malformed item is reported before
// anything is queued or any output written. An empty batch or item list succeeds without touching
// the device.
std::expected<void, ComputeError> CudaAccelerator::matmul_group(uint64_t cols, std::span<const float> x,
                                                                uint64_t batch, std::span<const MatmulItem> items) {
    if (batch == 0 || items.empty()) return {};
    // Saturated, so a cols × batch that overflows can't wrap round to the length of x.
    const uint64_t x_len = sat_mul(cols, batch);
    if (x_len != x.size()) {
        return std::unexpected(ComputeError::dimension_mismatch("CudaAccelerator::matmul_group x_batch", x_len, x.size()));
    }
    uint64_t out_bytes = 0;
    for (const MatmulItem& it : items) {
        const uint64_t out_len = sat_mul(it.rows, batch);
        if (out_len != it.out.size()) {
            return std::unexpected(
                ComputeError::dimension_mismatch("CudaAccelerator::matmul_group out_batch", out_len, it.out.size()));
        }
        auto row_bytes = row_byte_size(it.type, cols);
        if (!row_bytes) return std::unexpected(row_bytes.error());
        const uint64_t weight_len = sat_mul(it.rows, *row_bytes);
        if (weight_len != it.weights.size()) {
            return std::unexpected(ComputeError::invalid_buffer_size("CudaAccelerator::matmul_group weight_bytes",
                                                                     weight_len, it.weights.size()));
        }
        // Checked here so that the launch loop can dereference the kernel lookup without testing
        // it again.
        if (!matvec_kernel(it.type)) return std::unexpected(ComputeError::unsupported_quant_type(it.type));
        // The outputs of all items lie one after another in d_y, so the staging buffer needs their
        // sum.
        out_bytes = sat_add(out_bytes, sat_mul(out_len, 4));
    }
    std::lock_guard lock(mutex_);
    // CUDA's current context belongs to the thread, and any thread may call, so it is set on each
    // operation.
    if (drv_.cuCtxSetCurrent(context_) != 0) return std::unexpected(cfg("CUDA cuCtxSetCurrent failed on current thread"));
    if (!grow_staging(state_.d_x, x_len * 4, 4096)) return std::unexpected(cfg("CUDA cuMemAlloc d_x failed"));
    if (!grow_staging(state_.d_y, out_bytes, 4096)) return std::unexpected(cfg("CUDA cuMemAlloc d_y failed"));
    if (drv_.cuMemcpyHtoDAsync(state_.d_x.ptr, x.data(), x_len * 4, state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyHtoDAsync d_x failed"));
    }
    // Byte offset of the current item in d_y. With batch 2 and items of 3 and 5 rows, the first
    // takes 3 × 2 × 4 = 24 bytes, so the second starts at 24 and its second vector at 24 + 5 × 4 =
    // 44.
    uint64_t o = 0;
    for (const MatmulItem& it : items) {
        const Kernel kernel = *matvec_kernel(it.type);
        auto w = upload_weight(it.weights, "CUDA cuMemcpyHtoDAsync d_w failed");
        if (!w) return std::unexpected(w.error());
        const auto rows = static_cast<uint32_t>(it.rows);
        const auto c32 = static_cast<uint32_t>(cols);
        // One block of 128 threads for every four rows.
        const unsigned grid = blocks_of(it.rows, 4);
        uint64_t v = 0;
        // Full groups of eight go to the wide kernel and v carries on into the single-vector loop.
        // A batch of 19 makes two wide launches, at v = 0 and 8, then single ones for 16, 17 and
        // 18.
        if (const auto b8 = matmul_b8_kernel(it.type); b8 && batch >= 8) {
            for (; v + 8 <= batch; v += 8) {
                const CuDevicePtr xv = state_.d_x.ptr + v * cols * 4;
                const CuDevicePtr yv = state_.d_y.ptr + o + v * it.rows * 4;
                if (launch(*b8, grid, 1, 128, *w, xv, yv, rows, c32) != 0) {
                    return std::unexpected(cfg("CUDA cuLaunchKernel matmul_b8 failed"));
                }
            }
        }
        for (; v < batch; ++v) {
            const CuDevicePtr xv = state_.d_x.ptr + v * cols * 4;
            const CuDevicePtr yv = state_.d_y.ptr + o + v * it.rows * 4;
            if (launch(kernel, grid, 1, 128, *w, xv, yv, rows, c32) != 0) {
                return std::unexpected(cfg("CUDA cuLaunchKernel failed"));
            }
        }
        const uint64_t item_bytes = it.rows * batch * 4;
        // Queued behind this item's kernels on the same stream. The host buffer holds the result
        // only once the synchronize after the loop has succeeded.
        if (drv_.cuMemcpyDtoHAsync(it.out.data(), state_.d_y.ptr + o, item_bytes, state_.stream) != 0) {
            return std::unexpected(cfg("CUDA cuMemcpyDtoHAsync d_y failed"));
        }
        o += item_bytes;
    }
    // A kernel that failed on the device shows only here; its output is not a result.
    if (drv_.cuStreamSynchronize(state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuStreamSynchronize failed in matmul_group"));
    }
    return {};
}

// Computes attention for one position from the host-side cache, copying this layer's keys and
// values to the device on each call. The caller chooses window_start; it goes to the kernel
// without a check here.
std::expected<void, ComputeError> CudaAccelerator::flash_attention(const KvCache& kv, uint64_t layer,
                                                                   uint64_t position, uint64_t window_start,
                                                                   std::span<const float> q, uint64_t n_heads,
                                                                   std::span<float> out) {
    const uint64_t n_kv = kv.n_kv_heads();
    const uint64_t head_dim = kv.head_dim();
    // The zero tests come first so that the remainder never divides by zero. Query heads must be a
    // whole multiple of key/value heads.
    if (n_kv == 0 || n_heads == 0 || head_dim == 0 || n_heads % n_kv != 0) {
        return std::unexpected(cfg("CudaAccelerator::flash_attention invalid dimensions"));
    }
    const uint64_t elem = kv.precision() == KvPrecision::F32 ? 4 : 2;
    // Size of the keys, and equally of the values, for positions 0 to position inclusive. Position
    // 9 with 4 heads of 64 F16 values needs 10 × 4 × 64 × 2 = 5120 bytes.
    const uint64_t kv_bytes = sat_mul(sat_mul(sat_mul(position + 1, n_kv), head_dim), elem);
    const uint64_t q_len = n_heads * head_dim;
    // The last test makes sure the cache's stride covers the bytes about to be copied from each
    // side.
    if (q.size() != q_len || out.size() != q_len || sat_mul(position + 1, kv.pos_stride()) < kv_bytes) {
        return std::unexpected(cfg("CudaAccelerator::flash_attention buffer size mismatch"));
    }
    std::lock_guard lock(mutex_);
    if (drv_.cuCtxSetCurrent(context_) != 0) {
        return std::unexpected(cfg("CUDA cuCtxSetCurrent failed for flash_attention_f32"));
    }
    if (!grow_staging(state_.d_x, q_len * 4, 4096)) return std::unexpected(cfg("CUDA cuMemAlloc d_x failed"));
    if (!grow_staging(state_.d_y, q_len * 4, 4096)) return std::unexpected(cfg("CUDA cuMemAlloc d_y failed"));
    // The key and value buffers grow with the position, hence the coarser granule. At 512 bytes
    // per position, 65536 bytes last for 128 positions before the next reallocation.
    if (!grow_staging(state_.d_kv_k, kv_bytes, 65536)) return std::unexpected(cfg("CUDA cuMemAlloc d_kv_k failed"));
    if (!grow_staging(state_.d_kv_v, kv_bytes, 65536)) return std::unexpected(cfg("CUDA cuMemAlloc d_kv_v failed"));
    // Start of this layer in both byte arrays. The copy begins at position 0 even when a window
    // applies, so window_start and position + 1 are passed to the kernel without shifting.
    const uint64_t base = layer * kv.layer_stride();
    if (drv_.cuMemcpyHtoDAsync(state_.d_x.ptr, q.data(), q_len * 4, state_.stream) != 0 ||
        drv_.cuMemcpyHtoDAsync(state_.d_kv_k.ptr, kv.k_bytes().data() + base, kv_bytes, state_.stream) != 0 ||
        drv_.cuMemcpyHtoDAsync(state_.d_kv_v.ptr, kv.v_bytes().data() + base, kv_bytes, state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyHtoDAsync failed for flash_attention_f32"));
    }
    const Kernel kernel = kv.precision() == KvPrecision::F32 ? Kernel::FlashAttnF32 : Kernel::FlashAttnF16;
    // The usual scaling of attention scores by the square root of the head size: 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    if (launch(kernel, static_cast<unsigned>(n_heads), 1, 32, state_.d_x.ptr, state_.d_kv_k.ptr, state_.d_kv_v.ptr,
               state_.d_y.ptr, static_cast<uint32_t>(n_heads), static_cast<uint32_t>(n_kv),
               static_cast<uint32_t>(head_dim), static_cast<uint32_t>(window_start),
               static_cast<uint32_t>(position + 1), scale) != 0) {
        return std::unexpected(cfg("CUDA cuLaunchKernel flash_attn_f32 failed"));
    }
    if (drv_.cuMemcpyDtoHAsync(out.data(), state_.d_y.ptr, q_len * 4, state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuMemcpyDtoHAsync failed for flash_attention_f32"));
    }
    if (drv_.cuStreamSynchronize(state_.stream) != 0) {
        return std::unexpected(cfg("CUDA cuStreamSynchronize failed for flash_attention_f32"));
    }
    return {};
}

}  // namespace halvoren::cuda

// Made here, beside the backend, so the engine's own folder never includes cuda/.
namespace halvoren {

// Hands the backend over as a plain Accelerator, so callers need no CUDA types. A failed load
// passes its text on unchanged, leaving the caller to decide whether to go on without a GPU.
std::expected<std::unique_ptr<Accelerator>, std::string> load_cuda_accelerator() {
    auto acc = cuda::CudaAccelerator::load();
    if (!acc) return std::unexpected(std::move(acc.error()));
    return std::unique_ptr<Accelerator>(std::move(*acc));
}

}  // namespace halvoren
