// A fake CUDA driver, built as "libcuda.so.1" for the GPU tests. Device memory is host memory
// (a device pointer is the host address), every call is logged, tests may set the memory
// figures or make a named call fail, kernels are found by the .entry names of the text the
// module is loaded from, and each launch runs a C++ model of that kernel, written from the
// kernel program's description. Copies and launches complete at once; the stream is a token.
//
// Variants (compile definitions): FAKE_CUDA_NO_HTOD_V2 (only the plain cuMemcpyHtoDAsync),
// FAKE_CUDA_NO_HTOD (neither form), FAKE_CUDA_NO_MEMINFO (no cuMemGetInfo at all),
// FAKE_CUDA_NO_DEVICE (cuDeviceGetCount reports 0 devices).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_cuda/fake_cuda_control.h"
#include "tests/support/fake_cuda/fake_cuda_kernels.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A plan for one call name: let `after` calls succeed, then return rc for `times` calls.
struct Failure {
    int rc = 0;
    int after = 0;
    int times = 0;  // 0: for ever
};

// Allocated by cuModuleLoadDataEx and owned by the caller through its handle until cuModuleUnload
// deletes it.
struct Module {
    std::set<std::string> entries;
};

// All driver state in one place, guarded by mu. The two tokens only lend their addresses, so that
// stream and context handles are not null.
struct Fake {
    std::mutex mu;
    std::vector<std::string> log;
    // Keeps the joined log alive after fake_cuda_log returns a pointer into it.
    std::string log_text;
    std::map<std::string, Failure> failures;
    std::map<uint64_t, uint64_t> allocations;  // address → bytes
    uint64_t free_bytes = 8ull << 30;
    uint64_t total_bytes = 8ull << 30;
    char name[128] = "Fake CUDA Device";
    std::string jit_log;
    int stream_token = 0;
    int context_token = 0;
};

Fake& fake() {
    static Fake f;
    return f;
}

// Takes no lock: the caller must already hold mu, and locking it again here would deadlock. The
// same goes for failing.
void note(const std::string& line) { fake().log.push_back(line); }

// 0 or the planned failure's code for `what`, counting this call.
int failing(const std::string& what) {
    auto& f = fake();
    auto it = f.failures.find(what);
    if (it == f.failures.end()) return 0;
    // With rc 2, after 1 and times 1, the first call succeeds and uses up `after`, the second
    // returns 2 and drops the plan, and the third succeeds again.
    if (it->second.after > 0) {
        --it->second.after;
        return 0;
    }
    // Copied first because the erase below destroys the entry. A plan with times 0 never reaches
    // the erase and lasts until a reset or a new plan for the same name.
    const int rc = it->second.rc;
    if (it->second.times > 0 && --it->second.times == 0) f.failures.erase(it);
    return rc;
}

}  // namespace

// Allocations are left alone, so blocks a test has not freed still show up in the live counts
// afterwards.
FAKE_EXPORT void fake_cuda_reset() {
    std::lock_guard l(fake().mu);
    fake().log.clear();
    fake().failures.clear();
    fake().free_bytes = fake().total_bytes = 8ull << 30;
    std::memset(fake().name, 0, sizeof fake().name);
    std::strcpy(fake().name, "Fake CUDA Device");
    fake().jit_log.clear();
}
FAKE_EXPORT void fake_cuda_set_memory(uint64_t free_bytes, uint64_t total_bytes) {
    std::lock_guard l(fake().mu);
    fake().free_bytes = free_bytes;
    fake().total_bytes = total_bytes;
}
FAKE_EXPORT void fake_cuda_set_name(const char* bytes, int len) {
    std::lock_guard l(fake().mu);
    std::memset(fake().name, 0, sizeof fake().name);
    // A name of 128 bytes fills the array and leaves no terminating zero.
    std::memcpy(fake().name, bytes, static_cast<size_t>(len < 128 ? len : 128));
}
FAKE_EXPORT void fake_cuda_fail(const char* what, int rc, int after, int times) {
    std::lock_guard l(fake().mu);
    // Replaces an earlier plan for the same name, including its remaining counts.
    fake().failures[what] = {rc, after, times};
}
FAKE_EXPORT void fake_cuda_set_jit_log(const char* text) {
    std::lock_guard l(fake().mu);
    fake().jit_log = text;
}
// The returned text stays valid until the next call of this function, which rebuilds it.
FAKE_EXPORT const char* fake_cuda_log() {
    std::lock_guard l(fake().mu);
    fake().log_text.clear();
    for (const auto& line : fake().log) fake().log_text += line + "\n";
    return fake().log_text.c_str();
}
FAKE_EXPORT uint64_t fake_cuda_live_allocations() {
    std::lock_guard l(fake().mu);
    return fake().allocations.size();
}
FAKE_EXPORT uint64_t fake_cuda_live_bytes() {
    std::lock_guard l(fake().mu);
    uint64_t n = 0;
    for (auto& [p, s] : fake().allocations) n += s;
    return n;
}

// ---- driver entry points -----------------------------------------------------------------

#define CALL(name)                        \
    std::lock_guard lock_(fake().mu);     \
    if (int rc_ = failing(name); rc_ != 0) { \
        note(std::string(name) + " -> " + std::to_string(rc_)); \
        return rc_;                       \
    }

FAKE_EXPORT int cuInit(unsigned flags) {
    // CALL holds the lock to the end of the function. When a failure is planned it logs "cuInit ->
    // rc" and returns before the body runs, so the plain line below appears only for calls that
    // went through.
    CALL("cuInit");
    note("cuInit " + std::to_string(flags));
    return 0;
}
FAKE_EXPORT int cuDeviceGetCount(int* count) {
    CALL("cuDeviceGetCount");
    note("cuDeviceGetCount");
#ifdef FAKE_CUDA_NO_DEVICE
    *count = 0;
#else
    *count = 1;
#endif
    return 0;
}
FAKE_EXPORT int cuDeviceGet(int* device, int ordinal) {
    CALL("cuDeviceGet");
    note("cuDeviceGet " + std::to_string(ordinal));
    *device = 0;
    return 0;
}
FAKE_EXPORT int cuDeviceGetName(char* name, int len, int device) {
    CALL("cuDeviceGetName");
    note("cuDeviceGetName " + std::to_string(len));
    std::memcpy(name, fake().name, static_cast<size_t>(len < 128 ? len : 128));
    return 0;
}
FAKE_EXPORT int cuDeviceTotalMem_v2(size_t* bytes, int device) {
    // Failures are planned under the name without its version suffix, while the log line carries
    // the suffix of the entry point actually used.
    CALL("cuDeviceTotalMem");
    note("cuDeviceTotalMem_v2");
    *bytes = fake().total_bytes;
    return 0;
}
// Retains and releases are logged but not counted, so a test checks their balance from the log.
FAKE_EXPORT int cuDevicePrimaryCtxRetain(void** ctx, int device) {
    CALL("cuDevicePrimaryCtxRetain");
    note("cuDevicePrimaryCtxRetain");
    *ctx = &fake().context_token;
    return 0;
}
FAKE_EXPORT int cuDevicePrimaryCtxRelease_v2(int device) {
    CALL("cuDevicePrimaryCtxRelease");
    note("cuDevicePrimaryCtxRelease_v2");
    return 0;
}
FAKE_EXPORT int cuCtxSetCurrent(void* ctx) {
    CALL("cuCtxSetCurrent");
    note("cuCtxSetCurrent");
    return 0;
}
#ifndef FAKE_CUDA_NO_MEMINFO
FAKE_EXPORT int cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
    CALL("cuMemGetInfo");
    note("cuMemGetInfo_v2");
    *free_bytes = fake().free_bytes;
    *total_bytes = fake().total_bytes;
    return 0;
}
#endif
// A planned failure returns before the delete, so the module then stays loaded.
FAKE_EXPORT int cuModuleUnload(void* module) {
    CALL("cuModuleUnload");
    note("cuModuleUnload");
    delete static_cast<Module*>(module);
    return 0;
}
FAKE_EXPORT int cuStreamCreate(void** stream, unsigned flags) {
    CALL("cuStreamCreate");
    note("cuStreamCreate " + std::to_string(flags));
    *stream = &fake().stream_token;
    return 0;
}
FAKE_EXPORT int cuStreamSynchronize(void* stream) {
    CALL("cuStreamSynchronize");
    // The log tells a wait on the null stream from one on a created stream.
    note(stream == nullptr ? "cuStreamSynchronize default" : "cuStreamSynchronize");
    return 0;
}
FAKE_EXPORT int cuStreamDestroy_v2(void* stream) {
    CALL("cuStreamDestroy");
    note("cuStreamDestroy_v2");
    return 0;
}
FAKE_EXPORT int cuModuleLoadDataEx(void** module, const void* image, unsigned n_options, int* options,
                                   void** values) {
    // Does not use CALL, because a planned failure must still fill the caller's log buffer before
    // returning.
    std::lock_guard lock_(fake().mu);
    note("cuModuleLoadDataEx " + std::to_string(n_options));
    char* log_buf = nullptr;
    size_t log_cap = 0;
    // Collects the buffer address and its capacity in whatever order they come. The capacity is
    // passed by value inside the pointer slot, hence the cast to an integer.
    for (unsigned i = 0; i < n_options; ++i) {
        if (options[i] == 5) log_buf = static_cast<char*>(values[i]);
        if (options[i] == 6) log_cap = reinterpret_cast<uintptr_t>(values[i]);
    }
    if (int rc = failing("cuModuleLoadDataEx"); rc != 0) {
        // Copies no more than the buffer holds and adds no terminating zero.
        if (log_buf != nullptr) std::memcpy(log_buf, fake().jit_log.data(), std::min(log_cap, fake().jit_log.size()));
        return rc;
    }
    auto* m = new Module;
    // The image must be zero-terminated text, since its length is found by scanning.
    const std::string text(static_cast<const char*>(image));
    for (size_t pos = 0; (pos = text.find(".entry ", pos)) != std::string::npos;) {
        // Steps over the 7 characters of ".entry ". The name then runs to the next "(", so ".entry
        // halvoren_rope_f32(" yields "halvoren_rope_f32"; a space before the bracket would become
        // part of the name.
        pos += 7;
        const size_t end = text.find('(', pos);
        m->entries.insert(text.substr(pos, end - pos));
    }
    *module = m;
    return 0;
}
FAKE_EXPORT int cuModuleGetFunction(void** function, void* module, const char* name) {
    std::lock_guard lock_(fake().mu);
    note(std::string("cuModuleGetFunction ") + name);
    // Planned per kernel, under "cuModuleGetFunction:" plus the kernel name. The call is already
    // logged by now, whatever the outcome.
    if (int rc = failing(std::string("cuModuleGetFunction:") + name); rc != 0) return rc;
    auto* m = static_cast<Module*>(module);
    const fake_cuda::KernelModel* model = fake_cuda::find_kernel_model(name);
    // A kernel must be both declared in the loaded text and modelled here. The handle given out is
    // the table entry itself, which cuLaunchKernel casts back.
    if (!m->entries.count(name) || model == nullptr) return 500;
    *function = const_cast<fake_cuda::KernelModel*>(model);
    return 0;
}
FAKE_EXPORT int cuMemAlloc_v2(uint64_t* pointer, size_t bytes) {
    CALL("cuMemAlloc");
    // A request for 0 bytes still gets a 1-byte block, so its address is real and distinct, but it
    // is recorded as 0 bytes. Allocating does not lower the free figure that cuMemGetInfo reports;
    // only fake_cuda_set_memory and a reset change it.
    note("cuMemAlloc_v2 " + std::to_string(bytes));
    // calloc maps large blocks lazily: untouched "device memory" costs nothing.
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) return 2;
    *pointer = reinterpret_cast<uintptr_t>(p);
    fake().allocations[*pointer] = bytes;
    return 0;
}
FAKE_EXPORT int cuMemFree_v2(uint64_t pointer) {
    CALL("cuMemFree");
    // The count check matters: operator[] on an unknown address would insert it, and the erase
    // below would then succeed and let free run on a pointer that was never allocated.
    note("cuMemFree_v2 " + std::to_string(fake().allocations.count(pointer) ? fake().allocations[pointer] : 0));
    // Erasing first makes a second free of the same address return 1 without touching the heap.
    if (fake().allocations.erase(pointer) == 0) return 1;  // not a live allocation
    std::free(reinterpret_cast<void*>(pointer));
    return 0;
}

namespace {

// A copy must stay inside one live allocation.
bool device_range_ok(uint64_t ptr, uint64_t bytes) {
    auto& a = fake().allocations;
    // Finds the first allocation starting beyond ptr, so the one before it is the only candidate.
    // With 64 bytes at 1000, a copy of 32 bytes at 1032 just fits and one of 33 does not.
    auto it = a.upper_bound(ptr);
    // No live allocation starts at or below ptr.
    if (it == a.begin()) return false;
    --it;
    return ptr >= it->first && ptr + bytes <= it->first + it->second;
}

int htod(const char* name, uint64_t dst, const void* src, size_t bytes) {
    // Both upload forms share this failure name, so one plan covers whichever the client resolves;
    // the log line shows which it was.
    CALL("cuMemcpyHtoDAsync");
    note(std::string(name) + " " + std::to_string(bytes));
    if (!device_range_ok(dst, bytes)) return 1;
    // The source is read before the call returns, so the host buffer may be reused at once, unlike
    // with a real asynchronous copy.
    std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
    return 0;
}

}  // namespace

#ifndef FAKE_CUDA_NO_HTOD
#ifndef FAKE_CUDA_NO_HTOD_V2
FAKE_EXPORT int cuMemcpyHtoDAsync_v2(uint64_t dst, const void* src, size_t bytes, void* stream) {
    return htod("cuMemcpyHtoDAsync_v2", dst, src, bytes);
}
#endif
FAKE_EXPORT int cuMemcpyHtoDAsync(uint64_t dst, const void* src, size_t bytes, void* stream) {
    return htod("cuMemcpyHtoDAsync", dst, src, bytes);
}
#endif
FAKE_EXPORT int cuMemcpyDtoHAsync_v2(void* dst, uint64_t src, size_t bytes, void* stream) {
    CALL("cuMemcpyDtoHAsync");
    note("cuMemcpyDtoHAsync_v2 " + std::to_string(bytes));
    if (!device_range_ok(src, bytes)) return 1;
    std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
    return 0;
}
FAKE_EXPORT int cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                               unsigned bz, unsigned shared, void* stream, void** params, void** extra) {
    std::lock_guard lock_(fake().mu);
    // The handle must come from cuModuleGetFunction; it is dereferenced unchecked. The lock is
    // held while the model runs, so launches never overlap.
    const auto* model = static_cast<const fake_cuda::KernelModel*>(function);
    note("cuLaunchKernel " + std::string(model->name) + " " + std::to_string(gx) + "x" + std::to_string(gy) + "x" +
         std::to_string(gz) + " " + std::to_string(bx) + "x" + std::to_string(by) + "x" + std::to_string(bz) + " " +
         std::to_string(shared));
    // The general plan is asked first. When it fires, the plan for this one kernel is not
    // consulted and its counts do not move.
    if (int rc = failing("cuLaunchKernel"); rc != 0) return rc;
    if (int rc = failing(std::string("cuLaunchKernel:") + model->name); rc != 0) return rc;
    // The models know a two-dimensional grid of one-dimensional blocks, with no dynamic shared
    // memory and no extra arguments. Other shapes are refused.
    if (shared != 0 || extra != nullptr || gz != 1 || by != 1 || bz != 1) return 1;
    // A model returns false when the grid or block size does not suit its arguments, so a wrong
    // launch shape surfaces as error 1.
    return model->run(fake_cuda::Launch{gx, gy, bx, params}) ? 0 : 1;
}
