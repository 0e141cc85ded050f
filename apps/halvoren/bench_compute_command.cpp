/*
 * Times the engine's matrix products on synthetic weights and prints one result line per product.
 * Options become a plain struct, the sizes are worked out with overflow-checked arithmetic and
 * held against the available memory, and only then are the engine and the matrices created. The
 * single-vector products share one input x and one output y, so the checksum y[0] belongs to the
 * product just timed. The Q8_0 matrix built after the main loop serves the batched, int8 and first
 * CUDA steps in turn. Failures travel up as text and become exit status 1 in the outermost
 * function.
 */
#include "apps/halvoren/bench_compute_command.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "apps/halvoren/bench_compute_rows.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/gpu_texts.h"
#include "apps/halvoren/option_ranges.h"
#include "apps/halvoren/option_scan.h"
#include "apps/halvoren/progress_line.h"
#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "platform/system_info.h"
#include "platform/terminal.h"

namespace halvoren {

namespace {

// Vectors in the batched product. The memory estimate uses this constant too, so it follows a
// change here, but the batched GFLOP/s formula has 2 × 16 written out as 32.0 and must be changed
// by hand.
constexpr uint64_t kBatch = 16;
constexpr uint64_t kBlock = 256;  // the K-quant super-block: every measured row holds whole blocks
// Also stored as the column count when rounding up would pass 64 bits; cols_overflow then says
// that the number is not a real width.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Empty on overflow. Callers chain these results and test only the last one, since an empty step
// makes each later step empty.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Takes text and not a number, because a size past 64 bits arrives here as a string of decimal
// digits.
std::string does_not_fit(std::string_view bytes) {
    return fmt::format("invalid compute configuration: bench-compute matrix of {} bytes does not fit in memory", bytes);
}

// Runs `op` once untimed, then `iters` times under the timer; the seconds, never below 1e-9.
template <typename Op>
std::expected<double, std::string> time_op(uint64_t iters, Op&& op) {
    // The untimed call keeps first-use costs, such as cold caches, out of the measurement. An
    // error from it ends the step before the clock starts.
    if (auto r = op(); !r) return std::unexpected(r.error().message());
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < iters; ++i) {
        if (auto r = op(); !r) return std::unexpected(r.error().message());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The floor keeps the divisions by the time in the callers finite when the clock shows no
    // progress.
    return secs <= 1e-9 ? 1e-9 : secs;
}

// One product's figures: milliseconds per run, weight bytes read per second in GiB, and billions
// of floating-point operations per second.
struct Rates {
    double ms_per_op = 0;
    double gib_per_s = 0;
    double gflops = 0;
};

// Each matrix element counts as two operations, a multiply and an add. For 0.5 s, 10 iterations, a
// 2048 × 2048 F32 matrix of 16777216 bytes and one vector, this gives 50 ms/op, 0.3125 GiB/s and
// about 0.17 GFLOP/s. Both iters and secs must be above zero.
Rates rates(double secs, uint64_t iters, uint64_t rows, uint64_t cols, uint64_t matrix_bytes, uint64_t vectors) {
    const double it = static_cast<double>(iters);
    return {secs * 1e3 / it, static_cast<double>(matrix_bytes) * it * 0x1p-30 / secs,
            it * static_cast<double>(rows) * 2.0 * static_cast<double>(cols) * static_cast<double>(vectors) / 1e9 /
                secs};
}

}  // namespace

BenchComputeOptions parse_bench_compute_options(std::span<const std::string> options) {
    BenchComputeOptions o;
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    const auto positive = [&](std::string_view name, const std::string* next, auto apply) {
        return count_option(name, next, apply, errors);
    };
    scan_options(
        options,
        [&](std::string_view name, const std::string* next) -> size_t {
            if (name == "--rows") {
                return positive(name, next, [&](uint64_t v) {
                    // Rows only have a floor and are not rounded: 100 becomes 256, while 300 stays
                    // 300.
                    o.rows = std::max(v, kBlock);
                    if (v < kBlock) {
                        errors.changed(fmt::format("--rows {} is below {}, the fewest rows the benchmark measures; "
                                                   "using {}",
                                                   v, kBlock, kBlock));
                    }
                });
            }
            if (name == "--cols") {
                return positive(name, next, [&](uint64_t v) {
                    // Rounding up adds 255 first, so a value above 2^64 - 256 would wrap around.
                    // 2^64 - 256 itself is a multiple of 256 and still passes.
                    o.cols_overflow = v > kMax - (kBlock - 1);
                    // Integer division drops the remainder: 300 gives 555 / 256 = 2 blocks, so 512
                    // columns, while 512 gives 767 / 256 = 2 and stays 512.
                    o.cols = v <= kBlock ? kBlock : (o.cols_overflow ? kMax : (v + kBlock - 1) / kBlock * kBlock);
                    // The overflow case gets no note, because bench_compute_sizes turns it into an
                    // error and no rounded value is ever used.
                    if (o.cols != v && !o.cols_overflow) {
                        errors.changed(fmt::format("--cols {} is not a multiple of {} (the largest quantisation block); "
                                                   "using {}",
                                                   v, kBlock, o.cols));
                    }
                });
            }
            if (name == "--iters") return positive(name, next, [&](uint64_t v) { o.iters = v; });
            if (name == "--threads") {
                return count_option(name, next, [&](uint64_t v) { o.threads = v; }, errors);
            }
            // A name that is not handled here claims no words, which leaves it for
            // unclaimed_options below.
            return 0;
        },
        &claimed);
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

// Adds the largest matrix with its row to all the vectors. One matrix is enough because the run
// holds a single one at a time; a change that keeps two alive has to be counted here as well.
std::expected<BenchComputeSizes, std::string> bench_compute_sizes(const BenchComputeOptions& options) {
    // A size past 64 bits is reported as the rows × cols × 4 bytes of the F32 matrix, in full:
    // rows × cols fits 128 bits, and the factor 4 is applied to its decimal digits.
    const auto overflow = [&]() {
        // Every width flagged as overflowing lies above 2^64 - 256, so the next multiple of 256 is
        // exactly 2^64. That value needs the 128-bit type.
        const unsigned __int128 cols = options.cols_overflow ? (static_cast<unsigned __int128>(kMax) + 1)
                                                             : static_cast<unsigned __int128>(options.cols);
        unsigned __int128 elems = cols * options.rows;
        std::string digits;
        // Digits come out lowest first and are inserted at the front. The loop body runs at least
        // once, so a product of zero still yields the digit 0.
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(elems % 10)));
            elems /= 10;
        } while (elems != 0);
        // Multiplies the decimal text by 4 from the last digit on. For 75: 5 × 4 = 20 writes 0 and
        // carries 2, then 7 × 4 + 2 = 30 writes 0 and carries 3, which gives 300. A step reaches
        // at most 9 × 4 + 3 = 39, so the carry stays a single digit and one extra place in front
        // is enough.
        int carry = 0;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            const int d = (*it - '0') * 4 + carry;
            *it = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        if (carry != 0) digits.insert(digits.begin(), static_cast<char>('0' + carry));
        return does_not_fit(digits);
    };
    // Has to come before the loop, since cols then holds the marker kMax, which is no multiple of
    // 256.
    if (options.cols_overflow) return std::unexpected(overflow());
    BenchComputeSizes sizes;
    uint64_t largest_with_row = 0;
    for (const GgmlType type : kBenchComputeTypes) {
        auto row = row_byte_size(type, options.cols);
        if (!row) return std::unexpected(row.error().message());
        const auto matrix = checked_mul(*row, options.rows);
        // An empty matrix size makes with_row empty too, so the one test below also covers the use
        // of *matrix after it.
        const auto with_row = matrix ? checked_add(*matrix, *row) : std::nullopt;
        if (!with_row) return std::unexpected(overflow());
        // The two maxima serve different ends: the bare matrix size is what the error message
        // shows, the size with its row goes into the peak.
        sizes.largest_matrix_bytes = std::max(sizes.largest_matrix_bytes, *matrix);
        largest_with_row = std::max(largest_with_row, *with_row);
    }
    // x, w, X (16 × cols) and y, Y (16 × rows), all f32.
    const auto col_floats = checked_mul(options.cols, 2 + kBatch);
    // With 2048 rows and columns the vectors take 2048 × 18 + 2048 × 17 = 71680 floats, or 286720
    // bytes. The F32 matrix and its row add 16785408, so the peak is 17072128 bytes.
    const auto row_floats = checked_mul(options.rows, 1 + kBatch);
    const auto floats = col_floats && row_floats ? checked_add(*col_floats, *row_floats) : std::nullopt;
    const auto vector_bytes = floats ? checked_mul(*floats, sizeof(float)) : std::nullopt;
    const auto peak = vector_bytes ? checked_add(*vector_bytes, largest_with_row) : std::nullopt;
    if (!peak) return std::unexpected(overflow());
    sizes.peak_bytes = *peak;
    return sizes;
}

// Result lines are flushed one by one, so those already written remain in the output when a later
// step returns an error.
std::expected<void, std::string> run_bench_compute_report(const BenchComputeOptions& options,
                                                          uint64_t available_bytes, std::ostream& out,
                                                          std::ostream& err, bool show_progress) {
    const auto sizes = bench_compute_sizes(options);
    if (!sizes) return std::unexpected(sizes.error());
    // Checked before the engine and the buffers exist. The comparison uses the peak but the
    // message names the largest matrix, so the number shown can be smaller than the available
    // memory.
    if (sizes->peak_bytes > available_bytes) {
        return std::unexpected(does_not_fit(std::to_string(sizes->largest_matrix_bytes)));
    }
    const uint64_t rows = options.rows, cols = options.cols, iters = options.iters;

    ComputeConfig config;
    config.threads = options.threads;
    config.min_parallel_work = 32'768;
    config.min_gpu_work = 32'768;
    config.use_gpu = true;
    const ComputeEngine engine(config);
    const GpuSideTexts gpu = describe_gpu_side(engine);

    std::string simd;
    simd_level_display(engine.simd_level(), simd);
    out << fmt::format("Halvoren Compute Benchmark | SIMD: {} | Threads: {} | CUDA: {} | Vulkan: {} | WGSL: {}\n", simd,
                       engine.threads(), gpu.cuda, gpu.vulkan, 8);
    out << fmt::format("Matrix     : {} x {} | {} iteration(s) per quantization\n", rows, cols, iters);
    out.flush();

    ProgressLine progress(err, show_progress);
    // Clears the progress line first, so that a result does not run into it when both streams
    // reach the same terminal. The flush makes the result visible while the next product is
    // measured.
    const auto report = [&](const std::string& line) {
        progress.clear();
        out << line;
        out.flush();
    };
    const std::vector<float> x = bench_input_vector(cols);
    const std::vector<float> w = bench_weight_source(cols);
    // Every matrix row is a copy of the same row, so all elements of y stand for the same dot
    // product and y[0] can represent them all.
    std::vector<float> y(rows, 0.0f);

    // The row and the finished matrix exist together until this returns, which is why the size
    // estimate adds one row to each matrix.
    const auto build_matrix = [&](GgmlType type) -> std::expected<std::vector<uint8_t>, std::string> {
        auto row = bench_weight_row(type, w);
        if (!row) return std::unexpected(row.error().message());
        return repeat_row(*row, rows);
    };

    for (const GgmlType type : kBenchComputeTypes) {
        progress.show(fmt::format("bench-compute: measuring {} ({} x {}, {} iteration(s))", type, rows, cols, iters),
                      true);
        // Declared inside the loop so that it is freed before the next type's matrix is built; the
        // peak estimate depends on this.
        auto matrix = build_matrix(type);
        if (!matrix) return std::unexpected(matrix.error());
        auto secs = time_op(iters, [&] { return engine.matmul(*matrix, type, rows, cols, x, 1, y); });
        if (!secs) return std::unexpected(secs.error());
        // matrix->size() is the encoded size, so GiB/s depends on how compact the type is, while
        // GFLOP/s counts rows × cols for every type alike.
        const Rates r = rates(*secs, iters, rows, cols, matrix->size(), 1);
        report(fmt::format("  {:<6} : {:6.2f} ms/op | {:6.2f} GiB/s eff. weight BW | {:6.2f} GFLOP/s (checksum={:.3f})\n",
                           ggml_type_name(type), r.ms_per_op, r.gib_per_s, r.gflops, y[0]));
    }

    progress.show(fmt::format("bench-compute: measuring Q8_0 x{} batched", kBatch), true);
    // The loop has already freed its own Q8_0 matrix. This one stays alive for the steps that
    // follow.
    auto q8 = build_matrix(GgmlType::Q8_0);
    if (!q8) return std::unexpected(q8.error());
    {
        // The inner scope frees the 16-vector buffers before the int8 step. xs holds 16 copies of
        // x back to back; its length cannot overflow because bench_compute_sizes has already
        // multiplied the same factors with checks.
        std::vector<float> xs;
        xs.reserve(cols * kBatch);
        for (uint64_t j = 0; j < kBatch; ++j) xs.insert(xs.end(), x.begin(), x.end());
        std::vector<float> ys(rows * kBatch, 0.0f);
        auto secs = time_op(iters, [&] { return engine.matmul(*q8, GgmlType::Q8_0, rows, cols, xs, kBatch, ys); });
        if (!secs) return std::unexpected(secs.error());
        // Time for all 16 vectors together. The per-token figure divides it by 16, so 80 ms per
        // batch prints as 5 ms/tok.
        const double ms_batch = *secs * 1e3 / static_cast<double>(iters);
        // 32 is two operations per element times the 16 vectors of the batch.
        const double gflops = static_cast<double>(rows) * 32.0 * static_cast<double>(cols) *
                              static_cast<double>(iters) / 1e9 / *secs;
        report(fmt::format("  Q8_0x{:<2}: {:6.2f} ms/batch ({:.2f} ms/tok) | {:6.2f} GFLOP/s batched prefill GEMM\n", kBatch,
                           ms_batch, ms_batch / static_cast<double>(kBatch), gflops));
    }

    progress.show("bench-compute: measuring Q8 x Q8 int8", true);
    {
        auto secs = time_op(iters, [&] { return engine.matvec_int8(*q8, GgmlType::Q8_0, rows, cols, x, y); });
        if (!secs) return std::unexpected(secs.error());
        const Rates r = rates(*secs, iters, rows, cols, q8->size(), 1);
        report(fmt::format("  Q8xQ8i : {:6.2f} ms/op | {:6.2f} GiB/s eff. weight BW | {:6.2f} GFLOP/s AVX2 vpmaddubsw int8 "
                           "(checksum={:.3f})\n",
                           r.ms_per_op, r.gib_per_s, r.gflops, y[0]));
    }

    // The device description is needed besides the accelerator, because the Q4_K line dereferences
    // it for the device name.
    if (engine.cuda() && gpu.cuda_device) {
        progress.show("bench-compute: measuring CUDA Q8_0", true);
        auto secs = time_op(iters, [&] { return bench_batched_matmul(engine, *q8, GgmlType::Q8_0, rows, cols, x, y); });
        if (!secs) return std::unexpected(secs.error());
        // Read after the timing, when the cache has been used. Without a snapshot the counters
        // print as zeros and do not fail the run.
        const CudaCacheStats stats = cuda_stats_snapshot(engine).value_or(CudaCacheStats{});
        const Rates r = rates(*secs, iters, rows, cols, q8->size(), 1);
        report(fmt::format("  CUDA-Q8: {:6.2f} ms/op | {:6.2f} GiB/s eff. weight BW | {:6.2f} GFLOP/s PTX GPU [VRAM cache "
                           "hits={}/{}, {:.2f} MiB]\n",
                           r.ms_per_op, r.gib_per_s, r.gflops, stats.hits, stats.hits + stats.misses,
                           mib(stats.resident_bytes)));
        // clear() alone would keep the capacity. Asking for the storage back before the Q4_K
        // matrix is built keeps to the one-matrix estimate; q8 is empty from here on.
        q8->clear();
        q8->shrink_to_fit();

        progress.show("bench-compute: measuring CUDA Q4_K", true);
        auto q4k = build_matrix(GgmlType::Q4_K);
        if (!q4k) return std::unexpected(q4k.error());
        auto secs4 = time_op(iters, [&] { return bench_batched_matmul(engine, *q4k, GgmlType::Q4_K, rows, cols, x, y); });
        if (!secs4) return std::unexpected(secs4.error());
        const Rates r4 = rates(*secs4, iters, rows, cols, q4k->size(), 1);
        report(fmt::format("  CUDA-4K: {:6.2f} ms/op | {:6.2f} GiB/s eff. weight BW | {:6.2f} GFLOP/s PTX Q4_K [{}]\n",
                           r4.ms_per_op, r4.gib_per_s, r4.gflops, gpu.cuda_device->name));
    }
    progress.clear();
    return {};
}

// Notes and warnings go out before the measurement starts, and the thread count is bounded before
// the engine sees it.
int run_bench_compute(std::span<const std::string> options, std::ostream& out, std::ostream& err) {
    BenchComputeOptions parsed = parse_bench_compute_options(options);
    warn_unknown_options(err, parsed.unknown_options);
    write_notes(err, parsed.notes);
    parsed.threads = bound_thread_count(parsed.threads, platform::logical_processor_count(), err);
    const auto memory = platform::read_memory_status();
    // When the memory status cannot be read, a fixed fallback takes its place, so the size check
    // still runs.
    const uint64_t available = memory ? memory->available_bytes : FALLBACK_RAM_AVAILABLE_BYTES;
    if (auto done = run_bench_compute_report(parsed, available, out, err, platform::standard_error_is_terminal());
        !done) {
        err << "error: " << done.error() << '\n';
        err.flush();
        return 1;
    }
    return 0;
}

}  // namespace halvoren
