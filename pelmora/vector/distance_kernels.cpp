// The scalar route (the reference for the others) and the choice of route.
#include "pelmora/vector/distance_kernels.h"

#include <array>
#include <atomic>

#include "platform/system_info.h"

namespace pelmora {

namespace distance_detail {

// With n = 35, two blocks cover components 0 to 31, lane j taking j and j + 16, and finish_dot
// adds 32, 33 and 34. Below 16 components only the tail does any work.
float lanes16_dot_scalar(const float* a, const float* b, size_t n) {
    float lanes[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) lanes[j] += a[i + j] * b[i + j];
    }
    return finish_dot(lanes, a, b, i, n);
}

// The rows to fetch ahead are ignored, so this route never reads that pointer.
void lanes16_dot_x4_scalar(const float* a, const float* const b[4], size_t n, float out[4], const float* const*) {
    for (int k = 0; k < 4; ++k) out[k] = lanes16_dot_scalar(a, b[k], n);
}

// Returning false leaves sum unwritten, so callers may read it only after true.
bool lanes16_l2_scalar(const float* a, const float* b, size_t n, double stop_sq, float& sum) {
    float lanes[16] = {};
    size_t i = 0;
    for (size_t block = 1; i + 16 <= n; i += 16, ++block) {
        for (int j = 0; j < 16; ++j) {
            const float d = a[i + j] - b[i + j];
            lanes[j] += d * d;
        }
        // Checked every fourth block, that is every 64 components, to keep the cost of adding up
        // the lanes small. With n = 100 there is one check, after component 63.
        if (stop_sq >= 0 && (block & 3) == 0) {
            float quick = 0;
            for (float x : lanes) quick += x;
            if (lanes_reach(quick, stop_sq)) return false;
        }
    }
    sum = finish_l2(lanes, a, b, i, n);
    return true;
}

}  // namespace distance_detail

namespace {

using namespace distance_detail;

constexpr DistanceKernels kScalar{"scalar", lanes16_dot_scalar, lanes16_dot_x4_scalar, lanes16_l2_scalar};
constexpr DistanceKernels kAvx2{"avx2", lanes16_dot_avx2, lanes16_dot_x4_avx2, lanes16_l2_avx2};
constexpr DistanceKernels kAvx512{"avx512", lanes16_dot_avx512, lanes16_dot_x4_avx512, lanes16_l2_avx512};

struct Routes {
    std::array<DistanceRoute, 3> list{};
    size_t count = 0;
};

// The CPU is asked once, on first use. Scalar is always listed, so count is at least 1, and wider
// routes follow narrower ones, which active_slot relies on when it takes the last entry.
const Routes& routes() {
    static const Routes r = [] {
        Routes out;
        const platform::CpuFeatures f = platform::cpu_features();
        out.list[out.count++] = DistanceRoute::Scalar;
        if (f.avx2) out.list[out.count++] = DistanceRoute::Avx2;
        if (f.avx512) out.list[out.count++] = DistanceRoute::Avx512;
        return out;
    }();
    return r;
}

std::atomic<const DistanceKernels*>& active_slot() {
    static std::atomic<const DistanceKernels*> slot{&distance_kernels(routes().list[routes().count - 1])};
    return slot;
}

}  // namespace

std::span<const DistanceRoute> available_distance_routes() {
    const Routes& r = routes();
    return {r.list.data(), r.count};
}

// Does not check the CPU; select_distance_route and active_slot pass only listed routes.
const DistanceKernels& distance_kernels(DistanceRoute route) {
    switch (route) {
        case DistanceRoute::Avx2: return kAvx2;
        case DistanceRoute::Avx512: return kAvx512;
        case DistanceRoute::Scalar: break;
    }
    return kScalar;
}

// Relaxed order is enough because the pointer leads to constant tables, so no other data has to
// become visible with it.
const DistanceKernels& active_distance_kernels() { return *active_slot().load(std::memory_order_relaxed); }

// Searching the listed routes first keeps a table the CPU cannot run from becoming active.
bool select_distance_route(DistanceRoute route) {
    for (DistanceRoute r : available_distance_routes()) {
        if (r == route) {
            active_slot().store(&distance_kernels(route), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

}  // namespace pelmora
