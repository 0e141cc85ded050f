// Control calls of the fake CUDA driver (fake_cuda.cpp), reached by tests through the
// already-opened "libcuda.so.1" (FakeCuda in fake_cuda_client.h resolves them with dlsym).
#pragma once

#include <cstdint>

extern "C" {
// Forgets the call log and every planned failure; memory figures back to 8 GiB free of 8 GiB.
void fake_cuda_reset();
// What cuMemGetInfo and cuDeviceTotalMem report.
void fake_cuda_set_memory(uint64_t free_bytes, uint64_t total_bytes);
// The 128 name bytes cuDeviceGetName writes (len ≤ 128; the rest stays zero).
void fake_cuda_set_name(const char* bytes, int len);
// The next calls of `what` ("cuMemAlloc", "cuLaunchKernel:halvoren_rope_f32", …) succeed
// `after` more times, then fail with `rc`: `times` times, or every time when `times` is 0.
void fake_cuda_fail(const char* what, int rc, int after, int times);
// The text cuModuleLoadDataEx writes into the error log buffer when it is made to fail.
void fake_cuda_set_jit_log(const char* text);
// Every driver call so far, one line each: the entry point's name and its main arguments.
const char* fake_cuda_log();
// Device allocations not yet freed, and their bytes.
uint64_t fake_cuda_live_allocations();
uint64_t fake_cuda_live_bytes();
}
