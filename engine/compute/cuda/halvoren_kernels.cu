// Source of halvoren_kernels.ptx, the GPU kernel program. The build embeds the PTX text, not
// this file; scripts/cuda_ptx regenerates the text from it where the CUDA compiler exists
// (it fixes the header to PTX 7.0 / sm_75 and names the parameters "param_<name>").
//
// Conventions: pointers are device addresses, counts u32, scalars f32; every offset is
// widened to 64 bits before it is scaled, so rows past 4 GiB are reached. Lanes combine
// through the butterfly reduction (distances 16, 8, 4, 2, 1). The compiler runs with
// -fmad=false: every fused multiply-add here is written out.
//
// Sections: helpers; matrix-vector kernels (nine types); eight-vector kernels (Q4_K, Q6_K);
// single-position attention (f32, f16); batched causal attention on the f16 cache; row and
// head RMS norms; rotary embedding; KV append; element-wise kernels.

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef unsigned long long u64;

#define KERNEL extern "C" __global__ void

// ---- helpers ---------------------------------------------------------------------------

__device__ __forceinline__ float warp_sum(float v) {
    v += __shfl_xor_sync(0xffffffffu, v, 16);
    v += __shfl_xor_sync(0xffffffffu, v, 8);
    v += __shfl_xor_sync(0xffffffffu, v, 4);
    v += __shfl_xor_sync(0xffffffffu, v, 2);
    v += __shfl_xor_sync(0xffffffffu, v, 1);
    return v;
}

__device__ __forceinline__ float fma_f(float a, float b, float c) { return __fmaf_rn(a, b, c); }

// Hardware binary16 → f32.
__device__ __forceinline__ float h2f_hw(u16 h) {
    float f;
    asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(h));
    return f;
}

// Arithmetic binary16 → f32: exact for finite values; the all-ones exponent is not special.
__device__ __forceinline__ float h2f_sw(u16 h) {
    const u32 sign = (u32)(h & 0x8000u) << 16;
    const u32 mag = h & 0x7FFFu;
    if (mag < 0x0400u) {
        const float v = (float)mag * 5.9604644775390625e-8f;
        return __uint_as_float(__float_as_uint(v) | sign);
    }
    return __uint_as_float(sign | ((mag + 0x1C000u) << 13));
}

__device__ __forceinline__ u16 f2h_rn(float f) {
    u16 h;
    asm("cvt.rn.f16.f32 %0, %1;" : "=h"(h) : "f"(f));
    return h;
}

__device__ __forceinline__ float ex2_approx(float x) {
    float y;
    asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
__device__ __forceinline__ float rsqrt_approx(float x) {
    float y;
    asm("rsqrt.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
__device__ __forceinline__ float sin_approx(float x) {
    float y;
    asm("sin.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}
__device__ __forceinline__ float cos_approx(float x) {
    float y;
    asm("cos.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
}

#define LOG2E __uint_as_float(0x3FB8AA3Bu)
#define NEG_BIG __uint_as_float(0xF1800000u)

__device__ __forceinline__ u16 ld_u16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
__device__ __forceinline__ u32 ld_u32_bytes(const u8* p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// Scale and min of sub-block `is` (0..7) from the 12 packed scale bytes of Q4_K and Q5_K.
__device__ __forceinline__ void scale_min_k4(int is, const u8* q, u32& sc, u32& m) {
    if (is < 4) {
        sc = q[is] & 63u;
        m = q[is + 4] & 63u;
    } else {
        sc = (q[is + 4] & 0xFu) | ((q[is - 4] >> 6) << 4);
        m = (q[is + 4] >> 4) | ((q[is] >> 6) << 4);
    }
}

// Row `row` of a matrix whose rows are `row_bytes` apart.
__device__ __forceinline__ const u8* row_ptr(const u8* w, u32 row, u64 row_bytes) {
    return w + (u64)row * row_bytes;
}

// ---- matrix-vector kernels: warp w of block b computes row 4b + w ------------------------

#define MATVEC_PROLOGUE                                  \
    const u32 lane = threadIdx.x & 31u;                  \
    const u32 row = blockIdx.x * 4u + (threadIdx.x >> 5); \
    if (row >= rows) return;

KERNEL halvoren_matvec_f32(const float* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const float* r = w + (u64)row * cols;
    float acc = 0.0f;
    for (u32 c = lane; c < cols; c += 32u) acc = fma_f(r[c], x[c], acc);
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_f16(const u16* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u16* r = w + (u64)row * cols;
    float acc = 0.0f;
    for (u32 c = lane; c < cols; c += 32u) acc = fma_f(h2f_sw(r[c]), x[c], acc);
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_q8_0(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 32u;
    const u8* r = row_ptr(w, row, (u64)nb * 34u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 34u;
        const float d = h2f_sw(ld_u16(blk));
        const float q = (float)(signed char)blk[2 + lane];
        acc = fma_f(q * x[b * 32u + lane], d, acc);
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

__device__ __forceinline__ u32 nibble_of(const u8* qs, u32 lane) {
    return lane < 16u ? (qs[lane] & 0xFu) : (qs[lane - 16u] >> 4);
}

KERNEL halvoren_matvec_q4_0(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 32u;
    const u8* r = row_ptr(w, row, (u64)nb * 18u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 18u;
        const float d = h2f_sw(ld_u16(blk));
        const float q = (float)((int)nibble_of(blk + 2, lane) - 8);
        acc = fma_f(q * x[b * 32u + lane], d, acc);
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_q5_0(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 32u;
    const u8* r = row_ptr(w, row, (u64)nb * 22u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 22u;
        const float d = h2f_sw(ld_u16(blk));
        const u32 qh = ld_u32_bytes(blk + 2);
        const u32 code = nibble_of(blk + 6, lane) | (((qh >> lane) & 1u) << 4);
        const float q = (float)((int)code - 16);
        acc = fma_f(q * x[b * 32u + lane], d, acc);
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_q5_1(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 32u;
    const u8* r = row_ptr(w, row, (u64)nb * 24u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 24u;
        const float d = h2f_sw(ld_u16(blk));
        const float m = h2f_sw(ld_u16(blk + 2));
        const u32 qh = ld_u32_bytes(blk + 4);
        const u32 code = nibble_of(blk + 8, lane) | (((qh >> lane) & 1u) << 4);
        acc = fma_f(fma_f((float)code, d, m), x[b * 32u + lane], acc);
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_q4_k(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 256u;
    const u8* r = row_ptr(w, row, (u64)nb * 144u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 144u;
        const float d = h2f_hw(ld_u16(blk));
        const float dmin = h2f_hw(ld_u16(blk + 2));
        const float* xb = x + (u64)b * 256u;
        for (u32 j = 0; j < 4u; ++j) {
            const u32 byte = blk[16 + 32 * j + lane];
            u32 sc, m;
            scale_min_k4(2 * j, blk + 4, sc, m);
            float v = (d * (float)sc) * (float)(byte & 0xFu) - dmin * (float)m;
            acc = fma_f(xb[64 * j + lane], v, acc);
            scale_min_k4(2 * j + 1, blk + 4, sc, m);
            v = (d * (float)sc) * (float)(byte >> 4) - dmin * (float)m;
            acc = fma_f(xb[64 * j + 32 + lane], v, acc);
        }
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

KERNEL halvoren_matvec_q5_k(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 256u;
    const u8* r = row_ptr(w, row, (u64)nb * 176u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 176u;
        const float d = h2f_sw(ld_u16(blk));
        const float dmin = h2f_sw(ld_u16(blk + 2));
        const u32 hb = blk[16 + lane];
        const float* xb = x + (u64)b * 256u;
        for (u32 j = 0; j < 4u; ++j) {
            const u32 byte = blk[48 + 32 * j + lane];
            u32 sc, m;
            scale_min_k4(2 * j, blk + 4, sc, m);
            const u32 lo = (byte & 0xFu) + (((hb >> (2 * j)) & 1u) << 4);
            float v = (d * (float)sc) * (float)lo - dmin * (float)m;
            acc = fma_f(xb[64 * j + lane], v, acc);
            scale_min_k4(2 * j + 1, blk + 4, sc, m);
            const u32 hi = (byte >> 4) + (((hb >> (2 * j + 1)) & 1u) << 4);
            v = (d * (float)sc) * (float)hi - dmin * (float)m;
            acc = fma_f(xb[64 * j + 32 + lane], v, acc);
        }
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

// The four Q6_K values of lane `lane` in half h: elements 128h + lane + {0, 32, 64, 96}.
__device__ __forceinline__ void q6_k_values(const u8* blk, u32 h, u32 lane, float v[4]) {
    const u32 l0 = blk[64 * h + lane];
    const u32 l1 = blk[64 * h + 32 + lane];
    const u32 hb = blk[128 + 32 * h + lane];
    const signed char* sc = (const signed char*)(blk + 192 + 8 * h + lane / 16);
    const int c0 = (int)((l0 & 0xFu) | ((hb & 3u) << 4)) - 32;
    const int c1 = (int)((l1 & 0xFu) | (((hb >> 2) & 3u) << 4)) - 32;
    const int c2 = (int)((l0 >> 4) | (((hb >> 4) & 3u) << 4)) - 32;
    const int c3 = (int)((l1 >> 4) | (((hb >> 6) & 3u) << 4)) - 32;
    v[0] = (float)(sc[0] * c0);
    v[1] = (float)(sc[2] * c1);
    v[2] = (float)(sc[4] * c2);
    v[3] = (float)(sc[6] * c3);
}

KERNEL halvoren_matvec_q6_k(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 256u;
    const u8* r = row_ptr(w, row, (u64)nb * 210u);
    float acc = 0.0f;
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 210u;
        const float d = h2f_hw(ld_u16(blk + 208));
        const float* xb = x + (u64)b * 256u;
        float sum = 0.0f;
        for (u32 h = 0; h < 2u; ++h) {
            float v[4];
            q6_k_values(blk, h, lane, v);
            for (u32 k = 0; k < 4u; ++k) sum = fma_f(v[k], xb[128 * h + lane + 32 * k], sum);
        }
        acc = fma_f(d, sum, acc);
    }
    acc = warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

// ---- eight-vector kernels: each weight value decoded once for eight inputs ---------------

KERNEL halvoren_matmul_q4_k_b8(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 256u;
    const u8* r = row_ptr(w, row, (u64)nb * 144u);
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 144u;
        const float d = h2f_sw(ld_u16(blk));
        const float dmin = h2f_sw(ld_u16(blk + 2));
        for (u32 j = 0; j < 4u; ++j) {
            const u32 byte = blk[16 + 32 * j + lane];
            u32 sc, m;
            scale_min_k4(2 * j, blk + 4, sc, m);
            const float lo = (d * (float)sc) * (float)(byte & 0xFu) - dmin * (float)m;
            scale_min_k4(2 * j + 1, blk + 4, sc, m);
            const float hi = (d * (float)sc) * (float)(byte >> 4) - dmin * (float)m;
            const u64 c = (u64)b * 256u + 64 * j + lane;
#pragma unroll
            for (u32 v = 0; v < 8u; ++v) {
                const float* xv = x + (u64)v * cols;
                acc[v] = fma_f(xv[c], lo, acc[v]);
                acc[v] = fma_f(xv[c + 32], hi, acc[v]);
            }
        }
    }
#pragma unroll
    for (u32 v = 0; v < 8u; ++v) {
        const float s = warp_sum(acc[v]);
        if (lane == 0) y[(u64)v * rows + row] = s;
    }
}

KERNEL halvoren_matmul_q6_k_b8(const u8* w, const float* x, float* y, u32 rows, u32 cols) {
    MATVEC_PROLOGUE
    const u32 nb = cols / 256u;
    const u8* r = row_ptr(w, row, (u64)nb * 210u);
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (u32 b = 0; b < nb; ++b) {
        const u8* blk = r + (u64)b * 210u;
        const float d = h2f_sw(ld_u16(blk + 208));
        float sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (u32 h = 0; h < 2u; ++h) {
            float vals[4];
            q6_k_values(blk, h, lane, vals);
            const u64 c = (u64)b * 256u + 128 * h + lane;
#pragma unroll
            for (u32 v = 0; v < 8u; ++v) {
                const float* xv = x + (u64)v * cols;
                for (u32 k = 0; k < 4u; ++k) sum[v] = fma_f(vals[k], xv[c + 32 * k], sum[v]);
            }
        }
#pragma unroll
        for (u32 v = 0; v < 8u; ++v) acc[v] = fma_f(d, sum[v], acc[v]);
    }
#pragma unroll
    for (u32 v = 0; v < 8u; ++v) {
        const float s = warp_sum(acc[v]);
        if (lane == 0) y[(u64)v * rows + row] = s;
    }
}

// ---- single-position attention: block h is query head h, one warp ------------------------

template <bool F16>
__device__ __forceinline__ float kv_load(const void* base, u64 index) {
    if (F16) return h2f_hw(((const u16*)base)[index]);
    return ((const float*)base)[index];
}

template <bool F16>
__device__ __forceinline__ void flash_attn_one(const float* q, const void* k, const void* v, float* out, u32 n_heads,
                                               u32 n_kv_heads, u32 head_dim, u32 start_t, u32 attend_len,
                                               float scale, float* s_q, float* s_o) {
    const u32 h = blockIdx.x;
    if (h >= n_heads) return;
    const u32 lane = threadIdx.x & 31u;
    const u32 g = h / (n_heads / n_kv_heads);
    const float* qh = q + (u64)h * head_dim;
    for (u32 d = lane; d < head_dim; d += 32u) {
        s_q[d] = qh[d];
        s_o[d] = 0.0f;
    }
    __syncwarp();
    float m = NEG_BIG;
    float l = 0.0f;
    for (u32 pos = start_t; pos < attend_len; ++pos) {
        const u64 base = ((u64)pos * n_kv_heads + g) * head_dim;
        float dot = 0.0f;
        for (u32 d = lane; d < head_dim; d += 32u) dot = fma_f(s_q[d], kv_load<F16>(k, base + d), dot);
        dot = warp_sum(dot);
        const float score = dot * scale;
        const float m_new = fmaxf(m, score);
        const float alpha = ex2_approx((m - m_new) * LOG2E);
        const float p = ex2_approx((score - m_new) * LOG2E);
        l = l * alpha + p;
        m = m_new;
        for (u32 d = lane; d < head_dim; d += 32u) s_o[d] = s_o[d] * alpha + p * kv_load<F16>(v, base + d);
    }
    float* oh = out + (u64)h * head_dim;
    for (u32 d = lane; d < head_dim; d += 32u) oh[d] = l > 0.0f ? s_o[d] * (1.0f / l) : 0.0f;
}

KERNEL halvoren_flash_attn_f32(const float* q, const float* k, const float* v, float* out, u32 n_heads,
                               u32 n_kv_heads, u32 head_dim, u32 start_t, u32 attend_len, float scale) {
    __shared__ float s_q[256];
    __shared__ float s_o[256];
    flash_attn_one<false>(q, k, v, out, n_heads, n_kv_heads, head_dim, start_t, attend_len, scale, s_q, s_o);
}

KERNEL halvoren_flash_attn_f16(const float* q, const u16* k, const u16* v, float* out, u32 n_heads,
                               u32 n_kv_heads, u32 head_dim, u32 start_t, u32 attend_len, float scale) {
    __shared__ float s_q[256];
    __shared__ float s_o[256];
    flash_attn_one<true>(q, k, v, out, n_heads, n_kv_heads, head_dim, start_t, attend_len, scale, s_q, s_o);
}

// ---- batched causal attention: block (h, b), eight warps split the positions --------------

KERNEL halvoren_flash_attn_f16_batch(const float* q, const u16* k, const u16* v, float* out, u32 n_heads,
                                     u32 n_kv_heads, u32 head_dim, u32 start_pos, u32 batch_size, float scale) {
    __shared__ float s_m[8];
    __shared__ float s_l[8];
    __shared__ float s_o[8 * 256];
    const u32 h = blockIdx.x;
    const u32 b = blockIdx.y;
    if (h >= n_heads || b >= batch_size) return;
    const u32 lane = threadIdx.x & 31u;
    const u32 warp = threadIdx.x >> 5;
    const u32 g = h / (n_heads / n_kv_heads);
    const u64 qo = ((u64)b * n_heads + h) * head_dim;
    const u32 slots = head_dim > 128u ? 8u : 4u;
    float qr[8], o[8];
#pragma unroll
    for (u32 s = 0; s < 8u; ++s) {
        const u32 d = lane + 32u * s;
        qr[s] = (s < slots && d < head_dim) ? q[qo + d] : 0.0f;
        o[s] = 0.0f;
    }
    const u32 attend_len = start_pos + b + 1u;
    float m = NEG_BIG;
    float l = 0.0f;
    for (u32 pos = warp; pos < attend_len; pos += 8u) {
        const u64 base = ((u64)pos * n_kv_heads + g) * head_dim;
        float dot = 0.0f;
#pragma unroll
        for (u32 s = 0; s < 8u; ++s) {
            const u32 d = lane + 32u * s;
            if (s < slots && d < head_dim) dot = fma_f(qr[s], h2f_hw(k[base + d]), dot);
        }
        dot = warp_sum(dot);
        const float score = dot * scale;
        const float m_new = fmaxf(m, score);
        const float alpha = ex2_approx((m - m_new) * LOG2E);
        const float p = ex2_approx((score - m_new) * LOG2E);
        l = l * alpha + p;
        m = m_new;
#pragma unroll
        for (u32 s = 0; s < 8u; ++s) {
            const u32 d = lane + 32u * s;
            if (s < slots && d < head_dim) o[s] = o[s] * alpha + p * h2f_hw(v[base + d]);
        }
    }
    if (lane == 0) {
        s_m[warp] = m;
        s_l[warp] = l;
    }
#pragma unroll
    for (u32 s = 0; s < 8u; ++s) s_o[warp * 256u + lane + 32u * s] = o[s];
    __syncthreads();
    const u32 d = threadIdx.x;
    if (d >= head_dim) return;
    float m_max = NEG_BIG;
    for (u32 w = 0; w < 8u; ++w) {
        if (s_l[w] > 0.0f) m_max = fmaxf(m_max, s_m[w]);
    }
    float l_tot = 0.0f, o_tot = 0.0f;
    for (u32 w = 0; w < 8u; ++w) {
        if (s_l[w] > 0.0f) {
            const float f = ex2_approx((s_m[w] - m_max) * LOG2E);
            l_tot = l_tot + s_l[w] * f;
            o_tot = o_tot + s_o[w * 256u + d] * f;
        }
    }
    out[qo + d] = l_tot > 0.0f ? o_tot * (1.0f / l_tot) : 0.0f;
}

// ---- RMS norms ------------------------------------------------------------------------------

KERNEL halvoren_rmsnorm_f32(float* out, const float* x, const float* w, u32 rows, u32 dim, float eps) {
    __shared__ float s_sum[8];
    const u32 row = blockIdx.x;
    if (row >= rows) return;
    const float* xr = x + (u64)row * dim;
    float* outr = out + (u64)row * dim;
    float sum = 0.0f;
    for (u32 i = threadIdx.x; i < dim; i += 256u) sum = fma_f(xr[i], xr[i], sum);
    sum = warp_sum(sum);
    if ((threadIdx.x & 31u) == 0) s_sum[threadIdx.x >> 5] = sum;
    __syncthreads();
    if (threadIdx.x == 0) {
        float total = 0.0f;
        for (u32 k = 0; k < 8u; ++k) total = total + s_sum[k];
        s_sum[0] = rsqrt_approx(total / (float)dim + eps);
    }
    __syncthreads();
    const float inv = s_sum[0];
    for (u32 i = threadIdx.x; i < dim; i += 256u) outr[i] = (xr[i] * inv) * w[i];
}

KERNEL halvoren_rmsnorm_heads_f32(float* x, const float* w, u32 total_heads, u32 head_dim, float eps) {
    const u32 k = blockIdx.x;
    if (k >= total_heads) return;
    const u32 lane = threadIdx.x & 31u;
    float* xh = x + (u64)k * head_dim;
    float sum = 0.0f;
    for (u32 d = lane; d < head_dim; d += 32u) sum = fma_f(xh[d], xh[d], sum);
    sum = warp_sum(sum);
    const float inv = rsqrt_approx(sum / (float)head_dim + eps);
    for (u32 d = lane; d < head_dim; d += 32u) xh[d] = (xh[d] * inv) * w[d];
}

// ---- rotary embedding: block k is row k / n_heads, head k mod n_heads ---------------------

KERNEL halvoren_rope_f32(float* x, u32 rows, u32 n_heads, u32 head_dim, u32 half_rope, u32 start_pos,
                         float inv_freq_scale, float inv_dim_log2_base, u32 is_neox) {
    const u32 k = blockIdx.x;
    const u32 row = k / n_heads;
    if (row >= rows) return;
    const u32 i = threadIdx.x;
    if (i >= half_rope) return;
    float* xh = x + (u64)k * head_dim;
    const float pos = (float)(start_pos + row);
    const float angle = (pos * inv_freq_scale) * ex2_approx((float)i * inv_dim_log2_base);
    const float c = cos_approx(angle);
    const float s = sin_approx(angle);
    const u32 i0 = is_neox ? i : 2u * i;
    const u32 i1 = is_neox ? i + half_rope : 2u * i + 1u;
    const float x0 = xh[i0];
    const float x1 = xh[i1];
    xh[i0] = x0 * c - x1 * s;
    xh[i1] = fma_f(x1, c, x0 * s);
}

// ---- append rows to the resident f16 cache ------------------------------------------------

KERNEL halvoren_kv_append_f16(u16* k_cache, u16* v_cache, const float* k_in, const float* v_in, u32 kv_dim,
                              u32 start_pos, u32 batch_size) {
    const u64 i = (u64)blockIdx.x * 256u + threadIdx.x;
    if (i >= (u64)batch_size * kv_dim) return;
    const u64 b = i / kv_dim;
    const u64 d = i % kv_dim;
    const u64 at = ((u64)start_pos + b) * kv_dim + d;
    k_cache[at] = f2h_rn(k_in[i]);
    v_cache[at] = f2h_rn(v_in[i]);
}

// ---- element-wise ------------------------------------------------------------------------

KERNEL halvoren_add_inplace_f32(float* dst, const float* src, u32 n) {
    const u32 i = blockIdx.x * 256u + threadIdx.x;
    if (i < n) dst[i] = dst[i] + src[i];
}

KERNEL halvoren_add_bias_f32(float* y, const float* bias, u32 total, u32 dim) {
    const u32 i = blockIdx.x * 256u + threadIdx.x;
    if (i < total) y[i] = y[i] + bias[i % dim];
}

KERNEL halvoren_swiglu_inplace_f32(float* gate, const float* up, u32 n) {
    const u32 i = blockIdx.x * 256u + threadIdx.x;
    if (i >= n) return;
    const float g = gate[i];
    gate[i] = (g / (1.0f + ex2_approx(-g * LOG2E))) * up[i];
}
