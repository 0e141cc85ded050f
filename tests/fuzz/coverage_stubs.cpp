// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer's runtime does not
// take; they carry nothing it uses, so they are dropped here.
#include <cstdint>

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
