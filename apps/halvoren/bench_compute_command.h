// The `bench-compute` command: the engine's matrix-vector kernels on synthetic weights of
// ten element types, the 16-vector batched product, the int8 product and, with a CUDA
// accelerator, the GPU products. Each product runs once untimed, then `iters` times under a
// monotonic timer. Report lines go to `out` as they are measured.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace halvoren {

struct BenchComputeOptions {
    uint64_t rows = 2048;     // below 256 becomes 256, with a note
    uint64_t cols = 2048;     // up to 256 becomes 256, else rounded up to a multiple of 256, with a note
    bool cols_overflow = false;  // rounding up went past 64 bits
    uint64_t iters = 10;
    uint64_t threads = 0;     // 0: the processor count
    std::vector<std::string> unknown_options;
    std::optional<std::string> option_error;  // the first bad numeric value
    std::vector<std::string> notes;           // values that were changed, and why
};

[[nodiscard]] BenchComputeOptions parse_bench_compute_options(std::span<const std::string> options);

// Bytes the run needs at its peak (the largest matrix with its row, and every vector), and
// the largest matrix; none when a size passes 64 bits.
struct BenchComputeSizes {
    uint64_t largest_matrix_bytes = 0;
    uint64_t peak_bytes = 0;
};
[[nodiscard]] std::expected<BenchComputeSizes, std::string> bench_compute_sizes(const BenchComputeOptions& options);

// The checked sizes against `available_bytes`, then the measurements. The error is the
// display text after "error: ".
[[nodiscard]] std::expected<void, std::string> run_bench_compute_report(const BenchComputeOptions& options,
                                                                        uint64_t available_bytes, std::ostream& out,
                                                                        std::ostream& err, bool show_progress);

// Scans the options, bounds --threads, measures; status 0, or 1 after "error: ...".
[[nodiscard]] int run_bench_compute(std::span<const std::string> options, std::ostream& out, std::ostream& err);

}  // namespace halvoren
