// Hooks for the libFuzzer build of scripts/fuzz, which g++ compiles.
#include <cstdint>

// g++'s comparison tracing also reports floating-point compares, which libFuzzer's runtime
// does not take; they carry nothing it uses.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// libFuzzer's edge coverage needs clang. With g++ the code is built with
// -finstrument-functions, and every (caller site, callee) pair bumps one of libFuzzer's
// extra counters, which it treats as coverage features.
__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t g_counters[1 << 16];
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
    uintptr_t h = reinterpret_cast<uintptr_t>(fn) * 31 ^ reinterpret_cast<uintptr_t>(site);
    g_counters[(h ^ (h >> 16)) & 0xFFFF]++;
}
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
