// The `bench-io` command: streams every layer of a model through the layer prefetcher (the
// read planning, ring, buffer pool and I/O threads of streamed inference) for a number of
// passes, prefetching the next layer while the current one is in use, and reports the
// throughput, read calls, overlap and buffer reuse in six lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "engine/io_streamer/stream_error.h"

namespace halvoren {

struct BenchIoOptions {
    uint64_t passes = 1;
    uint64_t ring_slots = 2;  // above the layer count becomes the layer count
    uint64_t workers = 2;     // above 8 becomes 8, with a note
    uint64_t compute_ms = 0;  // simulated compute per layer
    bool keep_cache = false;  // --keep-cache: no working-set trimming
    std::vector<std::string> unknown_options;
    std::optional<std::string> option_error;  // the first bad numeric value
    std::vector<std::string> notes;           // values that were changed, and why
};

[[nodiscard]] BenchIoOptions parse_bench_io_options(std::span<const std::string> options);

// Runs the benchmark and returns the report lines ("No Transformer layers ..." alone for a
// model without layers). `progress` (standard error, a terminal only) may be null; a ring
// slot count bounded by the layer count is said in `notes` (when given).
class ProgressLine;
[[nodiscard]] std::expected<std::string, StreamError> run_bench_io_report(const std::string& model_path,
                                                                          const BenchIoOptions& options,
                                                                          ProgressLine* progress,
                                                                          std::vector<std::string>* notes = nullptr);

// Prints the report (status 0) or "error: ..." (status 1); the progress line goes to `err`
// when standard error is a terminal.
[[nodiscard]] int run_bench_io(const std::string& model_path, std::span<const std::string> options,
                               std::ostream& out, std::ostream& err);

}  // namespace halvoren
