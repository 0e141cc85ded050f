/*
 * Computes how far apart two vectors are under one of three metrics, and packs a vector into 8-bit
 * codes that can stand in for it. vector_distance chooses by metric: a quantized vector goes to
 * the sq8 routines, which decode each component as they read it, and full components go to the f32
 * routines. There, cosine and Euclidean sums run through the active kernel table, while the dot
 * product uses a four-lane loop of its own. Dot products come back negated, so a smaller result
 * means closer under each metric.
 */
#include "pelmora/vector/distance.h"

#include "pelmora/vector/distance_kernels.h"

#include <algorithm>
#include <cmath>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmora {

namespace {

// Every f32 walk of more than four lanes runs through the kernel table
// (distance_kernels.h), whose routes all add in the same order.
float l2_sum(const float* a, const float* b, size_t n) {
    // A negative stop bound turns the early exit off, so the walk runs to the end and writes s,
    // and the returned flag carries nothing.
    float s = 0;
    (void)active_distance_kernels().lanes16_l2(a, b, n, -1.0, s);
    return s;
}

// Lane j sums components j, j + 4 and so on, in both branches, so they add in the same order. Sums
// start from -0.0 because adding it changes no value, not even a -0.0; an empty input therefore
// gives -0.0, which the caller negates to 0.0.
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

// For values -10, 92 and 500 sq8_quantize finds step 2 and codes 0, 51 and 255; code 51 decodes to
// 51 * 2 - 10 = 92.
inline float decode_code(const QuantizedVector8& q, size_t i) {
    return static_cast<float>(q.quantized[i]) * q.step + q.min_val;
}

// Gathers the dot product and both squared norms in one pass, in two lanes plus an odd last
// component, so no code is decoded twice.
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
    // Written as a negation so that a NaN denominator also takes this exit, along with zero and
    // near-zero vectors.
    if (!(denom > 1e-9f)) return 1.0f;
    float r = 1.0f - d / denom;
    // Rounding can push the ratio slightly past 1 or -1, so the result is held to 0..2.
    r = std::max(r, 0.0f);
    r = std::min(r, 2.0f);
    return r;
}

float sq8_euclidean(std::span<const float> query, const QuantizedVector8& q) {
    const size_t n = q.quantized.size();
    // About 1.84e19, the same answer the full-precision Euclidean path gives for a length
    // mismatch.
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
    // A length mismatch counts as a zero dot product here, while the full-precision path sums the
    // common prefix.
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
    const DistanceKernels& k = active_distance_kernels();
    const size_t n = a.size();
    // The norms are the same sums squared_norm makes, which is what lets a caller with kept norms
    // get identical bits.
    return cosine_distance_from_sums(k.lanes16_dot(a.data(), b.data(), n), k.lanes16_dot(a.data(), a.data(), n),
                                     k.lanes16_dot(b.data(), b.data(), n));
}

float cosine_distance_from_sums(float dot, float na, float nb) {
    // A zero vector, or a sum that overflowed or became NaN, has no usable direction and gets the
    // neutral distance 1.
    if (!(na > 0 && std::isfinite(na)) || !(nb > 0 && std::isfinite(nb)) || !std::isfinite(dot)) return 1.0f;
    // Each root is taken before multiplying: with both norms 1e30 the product would overflow a
    // float, while the roots give 1e15 * 1e15 = 1e30. For (3,4) and (4,3), dot is 24 and denom 5 *
    // 5 = 25, so the distance is about 0.04.
    const float denom = std::sqrt(na) * std::sqrt(nb);
    if (!(denom > 0 && std::isfinite(denom))) return 1.0f;
    const float sim = std::clamp(dot / denom, -1.0f, 1.0f);
    return 1.0f - sim;
}

float squared_norm(std::span<const float> v) {
    return active_distance_kernels().lanes16_dot(v.data(), v.data(), v.size());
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
            // Only an overflowed or NaN sum ends here. A length mismatch arrives as the finite
            // kFarDistance and leaves as its square root.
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
        // Bounds that are zero, negative, NaN or infinite have no square that could serve as a
        // stop value, so the plain comparison decides.
        return vector_distance(a, b, DistanceMetric::Euclidean) < bound;
    }
    // Squared in double, which holds the square of a float exactly; in float a bound above about
    // 1.8e19 would overflow.
    const double b2 = static_cast<double>(bound) * static_cast<double>(bound);
    float s = 0;
    if (!active_distance_kernels().lanes16_l2(a.data(), b.data(), a.size(), b2, s)) return false;
    // A completed walk gives the same sum as l2_sum, so taking the root and comparing unsquared
    // rounds exactly as vector_distance does, even right at the bound.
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
        // The argument order matters: with x second, a NaN loses the comparison and lo and hi keep
        // their values.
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
        // A constant vector has no range to divide by. A step of 1 keeps decoding well defined,
        // with code 0 giving min_val.
        q.step = 1.0f;
    }
    return q;
}

// Stored bytes depend on the enumerators' values, which must stay equal to the cases
// decode_distance_metric accepts.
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
