// The inner sums of the f32 distances, one kernel table per instruction set. Every route
// adds in the same order, so all give the same bits:
//   - `lanes16_dot`: sixteen partial sums (lane j takes components j, j + 16, ...), added
//     in lane order starting from 0.0, then the components left over one by one (the 8-
//     and 4-component tails of the walk add in that same order). The cosine dot product
//     and both squared norms are this sum; a squared norm is lanes16_dot(a, a).
//   - `lanes16_dot_x4`: four lanes16_dot sums against one shared vector at once. `ahead`
//     names the four rows a caller sums next: the wide routes fetch them into the cache
//     line by line while these four are summed (a hint only; it changes no bit).
//   - `lanes16_l2`: the same walk over squared differences; with a stop bound >= 0 it may
//     give up (false) once the lanes prove the sum reaches the bound.
//
// The scalar route is the reference and runs everywhere; the AVX2 and AVX-512 routes live
// in their own translation units and are chosen once from the CPU's features. No AVX
// instruction runs before that check.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace pelmora {

struct DistanceKernels {
    const char* name;
    float (*lanes16_dot)(const float* a, const float* b, size_t n);
    void (*lanes16_dot_x4)(const float* a, const float* const b[4], size_t n, float out[4],
                           const float* const ahead[4]);
    bool (*lanes16_l2)(const float* a, const float* b, size_t n, double stop_sq, float& sum);
};

enum class DistanceRoute { Scalar, Avx2, Avx512 };

// The routes this CPU can run, scalar first.
[[nodiscard]] std::span<const DistanceRoute> available_distance_routes();
// The table of one route; only for a route available_distance_routes() lists.
[[nodiscard]] const DistanceKernels& distance_kernels(DistanceRoute route);
// The table every distance uses: the widest available route, or the one chosen below.
[[nodiscard]] const DistanceKernels& active_distance_kernels();
// For tests and tools: makes every later distance use `route` (false, nothing changed, when
// the CPU cannot run it). Not to be called while another thread computes distances.
bool select_distance_route(DistanceRoute route);

namespace distance_detail {
// The routes' own entry points, for the table.
float lanes16_dot_scalar(const float* a, const float* b, size_t n);
void lanes16_dot_x4_scalar(const float* a, const float* const b[4], size_t n, float out[4], const float* const ahead[4]);
bool lanes16_l2_scalar(const float* a, const float* b, size_t n, double stop_sq, float& sum);
float lanes16_dot_avx2(const float* a, const float* b, size_t n);
void lanes16_dot_x4_avx2(const float* a, const float* const b[4], size_t n, float out[4], const float* const ahead[4]);
bool lanes16_l2_avx2(const float* a, const float* b, size_t n, double stop_sq, float& sum);
float lanes16_dot_avx512(const float* a, const float* b, size_t n);
void lanes16_dot_x4_avx512(const float* a, const float* const b[4], size_t n, float out[4], const float* const ahead[4]);
bool lanes16_l2_avx512(const float* a, const float* b, size_t n, double stop_sq, float& sum);

// The tail every route shares: lanes added in order from 0.0, then the products of the
// components from `i` on, one by one. Internal linkage: the AVX translation units get
// their own copies, so no copy built with their flags can stand in for the baseline's.
static inline float finish_dot(const float lanes[16], const float* a, const float* b, size_t i, size_t n) {
    float s = 0;
    for (int j = 0; j < 16; ++j) s += lanes[j];
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}
static inline float finish_l2(const float lanes[16], const float* a, const float* b, size_t i, size_t n) {
    float s = 0;
    for (int j = 0; j < 16; ++j) s += lanes[j];
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}
// Whether a lower estimate of the lanes' sum already proves the final sum reaches stop_sq:
// any summation order of sixteen non-negative terms is within 1e-6 of the exact sum, so the
// quick sum lowered by 1e-5 stays below the walk's own reduction, and every later term only
// adds.
static inline bool lanes_reach(float quick, double stop_sq) {
    return std::isfinite(quick) && static_cast<double>(quick) * (1.0 - 1e-5) >= stop_sq;
}
}  // namespace distance_detail

}  // namespace pelmora
