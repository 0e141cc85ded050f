/*
 * Measures layer streaming by driving the prefetcher the way an inference loop would: request the
 * next layer, hold the current one, wait out a simulated compute time, release. The model's layout
 * supplies the layer order, and the prefetcher's own counters supply most of the report. Each
 * layer has to be fetched before it is acquired and released before the next one is acquired. The
 * report comes back as a string, so the caller can clear the progress line and write its notes
 * before printing.
 */
#include "apps/halvoren/bench_io_command.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "apps/halvoren/report_output.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/option_ranges.h"
#include "apps/halvoren/option_scan.h"
#include "apps/halvoren/progress_line.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/prefetcher.h"
#include "platform/terminal.h"

namespace halvoren {

namespace {

constexpr uint64_t kMaxWorkers = 8;

// Goes through a double, so fractions survive: 1500000 ns gives 1.5.
double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

BenchIoOptions parse_bench_io_options(std::span<const std::string> options) {
    BenchIoOptions o;
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    scan_options(
        options,
        [&](std::string_view name, const std::string* next) -> size_t {
            if (name == "--passes") return count_option(name, next, [&](uint64_t v) { o.passes = v; }, errors);
            if (name == "--ring-slots") return count_option(name, next, [&](uint64_t v) { o.ring_slots = v; }, errors);
            if (name == "--workers") {
                return count_option(name, next, [&](uint64_t v) {
                    o.workers = std::min(v, kMaxWorkers);
                    if (v > kMaxWorkers) {
                        errors.changed(fmt::format("--workers {} is more than the {} I/O threads a stream uses; using {}",
                                                   v, kMaxWorkers, kMaxWorkers));
                    }
                }, errors);
            }
            if (name == "--compute-ms") return count_option(name, next, [&](uint64_t v) { o.compute_ms = v; }, errors);
            if (name == "--keep-cache") {
                // The flag takes no value, so it claims only its own word and the following word
                // is scanned as an option of its own.
                o.keep_cache = true;
                return 1;
            }
            return 0;
        },
        &claimed);
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

// The notes are filled before streaming begins, so the caller has them even when a later step
// returns an error.
std::expected<std::string, StreamError> run_bench_io_report(const std::string& model_path,
                                                            const BenchIoOptions& options, ProgressLine* progress,
                                                            std::vector<std::string>* notes) {
    auto model = GgufModel::open(model_path, GgufParseLimits{});
    if (!model) return std::unexpected(StreamError::core(model.error()));
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    // A model without layers counts as a successful report, not an error. Leaving here also
    // guarantees that order.front() below has an element. The doubled braces print as single ones.
    if (layout.layers.empty()) return fmt::format("No Transformer layers (`blk.{{i}}.*`) found in {}.\n", model_path);

    // More slots than layers can never be used, and each one holds a buffer of the largest layer.
    const uint64_t ring_slots = bound_ring_slots(options.ring_slots, layout.layers.size());
    // The slot count is bounded either way; without a notes vector the caller just does not hear
    // of it.
    if (auto note = ring_slots_note(options.ring_slots, layout.layers.size()); note && notes) {
        notes->push_back(std::move(*note));
    }
    StreamerConfig config;
    config.ring_slots = ring_slots;
    config.io_workers = options.workers;
    // Inverted on purpose of the option: --keep-cache turns eviction off, and the default leaves
    // it on.
    config.evict_os_cache = !options.keep_cache;
    config.coalesce_gap = 262'144;
    config.read_scope = ReadScope::All;
    auto prefetcher = Prefetcher::create(*model, layout.layers, config);
    if (!prefetcher) return std::unexpected(std::move(prefetcher.error()));

    // The prefetcher is addressed by the layer index from the layout, which need not equal the
    // position in the list, so the loop goes through this table.
    std::vector<uint32_t> order;
    order.reserve(layout.layers.size());
    for (const auto& layer : layout.layers) order.push_back(layer.layer_index);

    // Any error drops a layer still held (its guard releases it) and shuts the pipeline down.
    const auto fail = [&](StreamError e) -> std::expected<std::string, StreamError> {
        prefetcher->shutdown();
        return std::unexpected(std::move(e));
    };
    uint64_t bytes_so_far = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t pass = 0; pass < options.passes; ++pass) {
        // Each pass requests its first layer itself, because the inner loop only requests the one
        // after the current. For layers 0, 1, 2 the calls run: fetch 0, acquire 0, fetch 1,
        // release 0, acquire 1, fetch 2, release 1, acquire 2, release 2. Nothing is left
        // outstanding when the next pass starts.
        if (auto f = prefetcher->fetch_layer(order.front()); !f) return fail(std::move(f.error()));
        for (size_t i = 0; i < order.size(); ++i) {
            auto staged = prefetcher->acquire_layer(order[i]);
            if (!staged) return fail(std::move(staged.error()));
            // Read before the layer is moved into release_layer below. The sum feeds only the
            // progress line; the report uses the prefetcher's counters.
            bytes_so_far += staged->bytes_read;
            if (progress) {
                progress->show(fmt::format("bench-io: pass {}/{} | layer {}/{} | {} read", pass + 1,
                                           options.passes, i + 1, order.size(), size_text(bytes_so_far)),
                               i == 0);
            }
            if (i + 1 < order.size()) {
                // Requested while the current layer is still held and before the simulated
                // compute, so that reading and computing can overlap. After the sleep, the two
                // would run one after the other.
                if (auto f = prefetcher->fetch_layer(order[i + 1]); !f) return fail(std::move(f.error()));
            }
            if (options.compute_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.compute_ms));
            // Ownership passes back to the prefetcher here, so staged must not be used afterwards.
            if (auto r = prefetcher->release_layer(std::move(*staged), false); !r) return fail(std::move(r.error()));
        }
    }
    // Taken before the report and the shutdown, so neither is timed. The simulated compute is
    // included: 10 layers, 2 passes and 5 ms add at least 100 ms and lower the throughput shown.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const PrefetchStats stats = prefetcher->stats();
    double secs = std::chrono::duration<double>(elapsed).count();
    // Keeps the divisions in the throughput line finite when almost no time has passed.
    if (secs <= 1e-9) secs = 1e-9;
    if (progress) progress->clear();

    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "Model      : {} ({}) | {} layers x {} pass(es)\n", layout.meta.name.value_or("n/a"),
                   layout.meta.architecture, layout.layers.size(), options.passes);
    // Prints the bounded slot count in use, which can be lower than the one asked for.
    fmt::format_to(o, "Config     : ring_slots={} | io_workers={} | evict_os_cache={} | sim_compute={} ms/layer\n",
                   ring_slots, options.workers, config.evict_os_cache ? "true" : "false", options.compute_ms);
    fmt::format_to(o, "Streamed   : {} in {:.3f} s ({:.2f} GiB/s | {:.1f} MiB/s)\n", size_text(stats.nvme_bytes_read), secs,
                   gib(stats.nvme_bytes_read) / secs, mib(stats.nvme_bytes_read) / secs);
    fmt::format_to(o, "Coalescing : {} OS read syscalls across {} layers\n", stats.read_calls, stats.layers_loaded);
    fmt::format_to(o, "Overlap    : worker_io={:.2f} ms | compute_wait={:.2f} ms\n", millis(stats.worker_io),
                   millis(stats.compute_wait));
    fmt::format_to(o, "BufferPool : {} heap alloc(s) | {} reuse(s) (64-byte aligned)\n", stats.pool.heap_allocs,
                   stats.pool.reuses);
    prefetcher->shutdown();
    return out;
}

int run_bench_io(const std::string& model_path, std::span<const std::string> options, std::ostream& out,
                 std::ostream& err) {
    const BenchIoOptions parsed = parse_bench_io_options(options);
    warn_unknown_options(err, parsed.unknown_options);
    write_notes(err, parsed.notes);
    ProgressLine progress(err, platform::standard_error_is_terminal());
    std::vector<std::string> notes;
    auto report = run_bench_io_report(model_path, parsed, &progress, &notes);
    // Needed although the report function clears the line itself: its error paths return before
    // that point, and the notes and the error text follow on the same stream.
    progress.clear();
    write_notes(err, notes);
    return print_report(report, out, err);
}

}  // namespace halvoren
