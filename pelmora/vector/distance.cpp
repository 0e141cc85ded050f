#include "pelmora/vector/distance.h"

#include <algorithm>
#include <cmath>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmora {

namespace {

// Sixteen components per step in independent partial sums (lane j of the step adds into
// sum j), then 8-, 4- and 1-component tails. The SSE2 form (baseline x86-64) keeps the
// sixteen sums in four registers and reduces them in lane order, so its result is the
// scalar loop's, bit for bit.
struct CosineSums {
    float dot = 0, na = 0, nb = 0;
};

CosineSums cosine_sums(const float* a, const float* b, size_t n) {
    float dot[16] = {}, na[16] = {}, nb[16] = {};
    size_t i = 0;
#if defined(__SSE2__)
    {
        __m128 d0 = _mm_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
        __m128 p0 = d0, p1 = d0, p2 = d0, p3 = d0, q0 = d0, q1 = d0, q2 = d0, q3 = d0;
        for (; i + 16 <= n; i += 16) {
            const __m128 x0 = _mm_loadu_ps(a + i), y0 = _mm_loadu_ps(b + i);
            const __m128 x1 = _mm_loadu_ps(a + i + 4), y1 = _mm_loadu_ps(b + i + 4);
            const __m128 x2 = _mm_loadu_ps(a + i + 8), y2 = _mm_loadu_ps(b + i + 8);
            const __m128 x3 = _mm_loadu_ps(a + i + 12), y3 = _mm_loadu_ps(b + i + 12);
            d0 = _mm_add_ps(d0, _mm_mul_ps(x0, y0));
            d1 = _mm_add_ps(d1, _mm_mul_ps(x1, y1));
            d2 = _mm_add_ps(d2, _mm_mul_ps(x2, y2));
            d3 = _mm_add_ps(d3, _mm_mul_ps(x3, y3));
            p0 = _mm_add_ps(p0, _mm_mul_ps(x0, x0));
            p1 = _mm_add_ps(p1, _mm_mul_ps(x1, x1));
            p2 = _mm_add_ps(p2, _mm_mul_ps(x2, x2));
            p3 = _mm_add_ps(p3, _mm_mul_ps(x3, x3));
            q0 = _mm_add_ps(q0, _mm_mul_ps(y0, y0));
            q1 = _mm_add_ps(q1, _mm_mul_ps(y1, y1));
            q2 = _mm_add_ps(q2, _mm_mul_ps(y2, y2));
            q3 = _mm_add_ps(q3, _mm_mul_ps(y3, y3));
        }
        _mm_storeu_ps(dot, d0);
        _mm_storeu_ps(dot + 4, d1);
        _mm_storeu_ps(dot + 8, d2);
        _mm_storeu_ps(dot + 12, d3);
        _mm_storeu_ps(na, p0);
        _mm_storeu_ps(na + 4, p1);
        _mm_storeu_ps(na + 8, p2);
        _mm_storeu_ps(na + 12, p3);
        _mm_storeu_ps(nb, q0);
        _mm_storeu_ps(nb + 4, q1);
        _mm_storeu_ps(nb + 8, q2);
        _mm_storeu_ps(nb + 12, q3);
    }
#else
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            const float x = a[i + j], y = b[i + j];
            dot[j] += x * y;
            na[j] += x * x;
            nb[j] += y * y;
        }
    }
#endif
    CosineSums s;
    for (int j = 0; j < 16; ++j) {
        s.dot += dot[j];
        s.na += na[j];
        s.nb += nb[j];
    }
    if (i + 8 <= n) {
        float d8[8] = {}, a8[8] = {}, b8[8] = {};
        for (int j = 0; j < 8; ++j) {
            const float x = a[i + j], y = b[i + j];
            d8[j] = x * y;
            a8[j] = x * x;
            b8[j] = y * y;
        }
        for (int j = 0; j < 8; ++j) {
            s.dot += d8[j];
            s.na += a8[j];
            s.nb += b8[j];
        }
        i += 8;
    }
    if (i + 4 <= n) {
        float d4[4] = {}, a4[4] = {}, b4[4] = {};
        for (int j = 0; j < 4; ++j) {
            const float x = a[i + j], y = b[i + j];
            d4[j] = x * y;
            a4[j] = x * x;
            b4[j] = y * y;
        }
        for (int j = 0; j < 4; ++j) {
            s.dot += d4[j];
            s.na += a4[j];
            s.nb += b4[j];
        }
        i += 4;
    }
    for (; i < n; ++i) {
        s.dot += a[i] * b[i];
        s.na += a[i] * a[i];
        s.nb += b[i] * b[i];
    }
    return s;
}

// The sixteen-lane main walk of l2_sum. With `stop_sq` >= 0 it may give up early, returning
// false, once the lanes already prove the final sum reaches stop_sq (every lane only grows,
// and f32 addition is monotone, so a lower bound of the lanes' sum bounds the result).
bool l2_lanes(const float* a, const float* b, size_t n, float acc[16], size_t& i, double stop_sq) {
    i = 0;
#if defined(__SSE2__)
    // Named registers: an indexed array of accumulators ends up in memory.
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t block = 1; i + 16 <= n; i += 16, ++block) {
        const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
        const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8));
        const __m128 d3 = _mm_sub_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12));
        s0 = _mm_add_ps(s0, _mm_mul_ps(d0, d0));
        s1 = _mm_add_ps(s1, _mm_mul_ps(d1, d1));
        s2 = _mm_add_ps(s2, _mm_mul_ps(d2, d2));
        s3 = _mm_add_ps(s3, _mm_mul_ps(d3, d3));
        if (stop_sq >= 0 && (block & 3) == 0) {
            // Any summation order of 16 non-negative terms is within 1e-6 of the exact sum,
            // so this quick sum, lowered by 1e-5, is below the walk's own reduction.
            __m128 t = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
            t = _mm_add_ps(t, _mm_movehl_ps(t, t));
            t = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
            const float quick = _mm_cvtss_f32(t);
            if (std::isfinite(quick) && static_cast<double>(quick) * (1.0 - 1e-5) >= stop_sq) return false;
        }
    }
    _mm_storeu_ps(acc, s0);
    _mm_storeu_ps(acc + 4, s1);
    _mm_storeu_ps(acc + 8, s2);
    _mm_storeu_ps(acc + 12, s3);
#else
    (void)stop_sq;
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            const float d = a[i + j] - b[i + j];
            acc[j] += d * d;
        }
    }
#endif
    return true;
}

float l2_finish(const float* a, const float* b, size_t n, const float acc[16], size_t i) {
    float s = 0;
    for (int j = 0; j < 16; ++j) s += acc[j];
    if (i + 8 <= n) {
        float t[8];
        for (int j = 0; j < 8; ++j) {
            const float d = a[i + j] - b[i + j];
            t[j] = d * d;
        }
        for (int j = 0; j < 8; ++j) s += t[j];
        i += 8;
    }
    if (i + 4 <= n) {
        float t[4];
        for (int j = 0; j < 4; ++j) {
            const float d = a[i + j] - b[i + j];
            t[j] = d * d;
        }
        for (int j = 0; j < 4; ++j) s += t[j];
        i += 4;
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

float l2_sum(const float* a, const float* b, size_t n) {
    float acc[16] = {};
    size_t i = 0;
    l2_lanes(a, b, n, acc, i, -1.0);
    return l2_finish(a, b, n, acc, i);
}

float plain_dot(const float* a, const float* b, size_t n) {
    float acc[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    size_t i = 0;
#if defined(__SSE2__)
    {
        __m128 s4 = _mm_set1_ps(-0.0f);
        for (; i + 4 <= n; i += 4) s4 = _mm_add_ps(s4, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        _mm_storeu_ps(acc, s4);
    }
#else
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) acc[j] += a[i + j] * b[i + j];
    }
#endif
    float s = -0.0f;
    for (int j = 0; j < 4; ++j) s += acc[j];
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

inline float decode_code(const QuantizedVector8& q, size_t i) {
    return static_cast<float>(q.quantized[i]) * q.step + q.min_val;
}

float sq8_cosine(std::span<const float> query, const QuantizedVector8& q) {
    const size_t n = q.quantized.size();
    if (query.size() != n || n == 0) return 1.0f;
    float dot[2] = {0, 0}, nw[2] = {0, 0}, nq[2] = {0, 0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        for (int j = 0; j < 2; ++j) {
            const float w = decode_code(q, i + j), x = query[i + j];
            dot[j] += x * w;
            nw[j] += w * w;
            nq[j] += x * x;
        }
    }
    float d = dot[0] + dot[1], w2 = nw[0] + nw[1], q2 = nq[0] + nq[1];
    for (; i < n; ++i) {
        const float w = decode_code(q, i), x = query[i];
        d += x * w;
        w2 += w * w;
        q2 += x * x;
    }
    const float denom = std::sqrt(w2 * q2);
    if (!(denom > 1e-9f)) return 1.0f;
    float r = 1.0f - d / denom;
    r = std::max(r, 0.0f);
    r = std::min(r, 2.0f);
    return r;
}

float sq8_euclidean(std::span<const float> query, const QuantizedVector8& q) {
    const size_t n = q.quantized.size();
    if (query.size() != n) return std::sqrt(kFarDistance);
    if (n == 0) return 0.0f;
    float acc[2] = {0, 0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        for (int j = 0; j < 2; ++j) {
            const float d = decode_code(q, i + j) - query[i + j];
            acc[j] += d * d;
        }
    }
    float s = acc[0] + acc[1];
    for (; i < n; ++i) {
        const float d = decode_code(q, i) - query[i];
        s += d * d;
    }
    return std::sqrt(s);
}

float sq8_dot(std::span<const float> query, const QuantizedVector8& q) {
    const size_t n = q.quantized.size();
    if (query.size() != n || n == 0) return -0.0f;
    float acc[2] = {0, 0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        for (int j = 0; j < 2; ++j) acc[j] += decode_code(q, i + j) * query[i + j];
    }
    float s = acc[0] + acc[1];
    for (; i < n; ++i) s += decode_code(q, i) * query[i];
    return std::isfinite(s) ? -s : kFarDistance;
}

}  // namespace

float cosine_distance(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 1.0f;
    const CosineSums s = cosine_sums(a.data(), b.data(), a.size());
    if (!(s.na > 0 && std::isfinite(s.na)) || !(s.nb > 0 && std::isfinite(s.nb)) || !std::isfinite(s.dot)) {
        return 1.0f;
    }
    const float denom = std::sqrt(s.na) * std::sqrt(s.nb);
    if (!(denom > 0 && std::isfinite(denom))) return 1.0f;
    const float sim = std::clamp(s.dot / denom, -1.0f, 1.0f);
    return 1.0f - sim;
}

float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return kFarDistance;
    return l2_sum(a.data(), b.data(), a.size());
}

float vector_distance(std::span<const float> query, std::span<const float> stored, DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine:
            return cosine_distance(query, stored);
        case DistanceMetric::Euclidean: {
            const float s = l2_distance_squared(query, stored);
            if (!std::isfinite(s)) return kFarDistance;
            return std::sqrt(s);
        }
        case DistanceMetric::DotProduct: {
            const float s = plain_dot(query.data(), stored.data(), std::min(query.size(), stored.size()));
            return std::isfinite(s) ? -s : kFarDistance;
        }
    }
    return kFarDistance;
}

bool euclidean_distance_below(std::span<const float> a, std::span<const float> b, float bound) {
    if (a.size() != b.size() || !(bound > 0) || !std::isfinite(bound)) {
        return vector_distance(a, b, DistanceMetric::Euclidean) < bound;
    }
    float acc[16] = {};
    size_t i = 0;
    const double b2 = static_cast<double>(bound) * static_cast<double>(bound);
    if (!l2_lanes(a.data(), b.data(), a.size(), acc, i, b2)) return false;
    const float s = l2_finish(a.data(), b.data(), a.size(), acc, i);
    const float d = std::isfinite(s) ? std::sqrt(s) : kFarDistance;
    return d < bound;
}

float vector_distance(std::span<const float> query, const QuantizedVector8& stored, DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine: return sq8_cosine(query, stored);
        case DistanceMetric::Euclidean: return sq8_euclidean(query, stored);
        case DistanceMetric::DotProduct: return sq8_dot(query, stored);
    }
    return kFarDistance;
}

float vector_distance(std::span<const float> query, std::span<const float> stored,
                      const QuantizedVector8* quantized, DistanceMetric metric) {
    if (quantized) return vector_distance(query, *quantized, metric);
    return vector_distance(query, stored, metric);
}

QuantizedVector8 sq8_quantize(std::span<const float> values) {
    QuantizedVector8 q;
    if (values.empty()) return q;
    float lo = kFarDistance, hi = -kFarDistance;
    for (float x : values) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const float range = hi - lo;
    q.quantized.resize(values.size());
    q.min_val = lo;
    q.max_val = hi;
    if (range > 1e-9f) {
        q.step = range / 255.0f;
        for (size_t i = 0; i < values.size(); ++i) {
            const float c = std::round((values[i] - lo) / q.step);
            // Written so that a NaN component gives code 0 rather than an undefined cast.
            q.quantized[i] = c > 255.0f ? uint8_t{255} : (c >= 0.0f ? static_cast<uint8_t>(c) : uint8_t{0});
        }
    } else {
        q.step = 1.0f;
    }
    return q;
}

uint8_t distance_metric_code(DistanceMetric metric) { return static_cast<uint8_t>(metric); }

DbResult<DistanceMetric> decode_distance_metric(uint8_t code) {
    switch (code) {
        case 0: return DistanceMetric::Cosine;
        case 1: return DistanceMetric::Euclidean;
        case 2: return DistanceMetric::DotProduct;
        default: break;
    }
    return std::unexpected(DbError::corrupted("Unknown HNSW distance metric " + std::to_string(code)));
}

const char* distance_metric_name(DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine: return "Cosine";
        case DistanceMetric::Euclidean: return "Euclidean";
        case DistanceMetric::DotProduct: return "DotProduct";
    }
    return "Cosine";
}

}  // namespace pelmora
