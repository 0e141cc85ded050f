/*
 * Resolves CUDA driver functions at run time and hands them back as one filled table of function
 * pointers. A single binder takes the names in order against the opened library and remembers the
 * first required one it cannot find. The table is returned only if nothing was recorded, so a
 * caller holding one can use the required slots without testing them.
 */
#include "engine/compute/cuda/cuda_driver.h"

#include <string_view>

#include "platform/dynamic_library.h"

namespace halvoren::cuda {
namespace {

struct Binder {
    const platform::DynamicLibrary& lib;
    std::string missing;  // the first required entry point not found

    // `versioned`: the driver's "_v2" form is tried first, the plain name only without it.
    template <typename Fn>
    void bind(Fn& slot, std::string_view name, bool versioned, bool required) {
        // After the first failure later calls do nothing, so the error names the earliest missing
        // entry point.
        if (!missing.empty()) return;
        void* p = nullptr;
        const std::string plain(name);
        if (versioned) p = lib.symbol((plain + "_v2").c_str());
        if (p == nullptr) p = lib.symbol(plain.c_str());
        // The message carries the plain name even when the versioned form was looked up first.
        if (p == nullptr && required) missing = "missing " + plain;
        slot = reinterpret_cast<Fn>(p);
    }
};

}  // namespace

std::expected<CudaDriver, std::string> bind_cuda_driver() {
    auto lib = platform::DynamicLibrary::open("libcuda.so.1");
    if (!lib) return std::unexpected(std::string("load_cuda_library failed"));
    CudaDriver d;
    Binder b{*lib, {}};
    b.bind(d.cuInit, "cuInit", false, true);
    b.bind(d.cuDeviceGetCount, "cuDeviceGetCount", false, true);
    b.bind(d.cuDeviceGet, "cuDeviceGet", false, true);
    b.bind(d.cuDeviceGetName, "cuDeviceGetName", false, true);
    b.bind(d.cuDeviceTotalMem, "cuDeviceTotalMem", true, true);
    b.bind(d.cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain", false, true);
    // An optional name that is absent leaves its slot null without failing the bind; callers test
    // it first, as alloc_gpu_kv_cache does with cuMemGetInfo.
    b.bind(d.cuDevicePrimaryCtxRelease, "cuDevicePrimaryCtxRelease", true, false);
    b.bind(d.cuCtxSetCurrent, "cuCtxSetCurrent", false, true);
    b.bind(d.cuMemGetInfo, "cuMemGetInfo", true, false);
    b.bind(d.cuModuleUnload, "cuModuleUnload", false, false);
    b.bind(d.cuStreamCreate, "cuStreamCreate", false, true);
    b.bind(d.cuStreamSynchronize, "cuStreamSynchronize", false, true);
    b.bind(d.cuStreamDestroy, "cuStreamDestroy", true, true);
    b.bind(d.cuModuleLoadDataEx, "cuModuleLoadDataEx", false, true);
    b.bind(d.cuModuleGetFunction, "cuModuleGetFunction", false, true);
    b.bind(d.cuMemAlloc, "cuMemAlloc", true, true);
    b.bind(d.cuMemFree, "cuMemFree", true, true);
    b.bind(d.cuMemcpyHtoDAsync, "cuMemcpyHtoDAsync", true, true);
    b.bind(d.cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync", true, true);
    b.bind(d.cuLaunchKernel, "cuLaunchKernel", false, true);
    if (!b.missing.empty()) return std::unexpected(std::move(b.missing));
    return d;
}

}  // namespace halvoren::cuda
