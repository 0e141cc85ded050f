// CudaDriver: the entry points of the NVIDIA CUDA driver interface ("libcuda.so.1"), bound at
// run time. The signatures below are ours, written from the published driver interface; no
// toolkit header is used and nothing is linked at build time. Every call returns a result
// code, 0 on success. Handles are opaque pointers, device memory a 64-bit address.
//
// Filled once by bind_cuda_driver and only read afterwards; any thread may call through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace halvoren::cuda {

using CuResult = int;
using CuDevice = int;
using CuContext = void*;
using CuModule = void*;
using CuFunction = void*;
using CuStream = void*;
using CuDevicePtr = uint64_t;

// Just-in-time options of cuModuleLoadDataEx.
inline constexpr int kJitErrorLogBuffer = 5;
inline constexpr int kJitErrorLogBufferSizeBytes = 6;
inline constexpr unsigned kStreamNonBlocking = 1;

struct CudaDriver {
    CuResult (*cuInit)(unsigned flags) = nullptr;
    CuResult (*cuDeviceGetCount)(int* count) = nullptr;
    CuResult (*cuDeviceGet)(CuDevice* device, int ordinal) = nullptr;
    CuResult (*cuDeviceGetName)(char* name, int len, CuDevice device) = nullptr;
    CuResult (*cuDeviceTotalMem)(size_t* bytes, CuDevice device) = nullptr;
    CuResult (*cuDevicePrimaryCtxRetain)(CuContext* context, CuDevice device) = nullptr;
    CuResult (*cuDevicePrimaryCtxRelease)(CuDevice device) = nullptr;  // may be missing
    CuResult (*cuCtxSetCurrent)(CuContext context) = nullptr;
    CuResult (*cuMemGetInfo)(size_t* free_bytes, size_t* total_bytes) = nullptr;  // may be missing
    CuResult (*cuModuleUnload)(CuModule module) = nullptr;                        // may be missing
    CuResult (*cuStreamCreate)(CuStream* stream, unsigned flags) = nullptr;
    CuResult (*cuStreamSynchronize)(CuStream stream) = nullptr;
    CuResult (*cuStreamDestroy)(CuStream stream) = nullptr;
    CuResult (*cuModuleLoadDataEx)(CuModule* module, const void* image, unsigned n_options, int* options,
                                   void** option_values) = nullptr;
    CuResult (*cuModuleGetFunction)(CuFunction* function, CuModule module, const char* name) = nullptr;
    CuResult (*cuMemAlloc)(CuDevicePtr* pointer, size_t bytes) = nullptr;
    CuResult (*cuMemFree)(CuDevicePtr pointer) = nullptr;
    CuResult (*cuMemcpyHtoDAsync)(CuDevicePtr dst, const void* src, size_t bytes, CuStream stream) = nullptr;
    CuResult (*cuMemcpyDtoHAsync)(void* dst, CuDevicePtr src, size_t bytes, CuStream stream) = nullptr;
    CuResult (*cuLaunchKernel)(CuFunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                               unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                               CuStream stream, void** params, void** extra) = nullptr;
};

// Opens "libcuda.so.1" (kept open for the life of the process) and resolves the 20 entry
// points in their fixed order, the "_v2" names first where the driver has them. Fails with
// "load_cuda_library failed" or "missing <name>" for the first required one absent.
[[nodiscard]] std::expected<CudaDriver, std::string> bind_cuda_driver();

}  // namespace halvoren::cuda
