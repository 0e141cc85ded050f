// A per-thread scratch buffer of the kernels' tiles (activations laid out for a tile, with
// their sums): grown on demand, never shrunk. Internal linkage, so each kernel translation
// unit keeps the copy its own flags produced.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace halvoren {
namespace {

struct TileBuffer {
    float* data = nullptr;
    size_t floats = 0;
    TileBuffer() = default;
    TileBuffer(const TileBuffer&) = delete;
    TileBuffer& operator=(const TileBuffer&) = delete;
    ~TileBuffer() { std::free(data); }
    // Room for n floats, 64-byte aligned; nullptr when memory is short.
    float* reserve(size_t n) {
        if (n <= floats) return data;
        std::free(data);
        floats = 0;
        data = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64));
        if (data != nullptr) floats = n;
        return data;
    }
};

}  // namespace
}  // namespace halvoren
