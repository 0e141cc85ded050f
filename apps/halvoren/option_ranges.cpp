#include "apps/halvoren/option_ranges.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/halvoren/command_options.h"

namespace halvoren {

namespace {

constexpr double kNoUpperLimit = std::numeric_limits<double>::infinity();
constexpr OptionNumber kCountOption = OptionNumber::Count;
constexpr OptionNumber kRealOption = OptionNumber::Real;

// The name's range is the same for every command that takes it.
constexpr OptionRange kOptionRanges[] = {
    // run and chat: the sampler's settings
    {"--max-tokens", kCountOption, 1},
    {"-n", kCountOption, 1},
    {"--temp", kRealOption, 0},  // 0 is greedy
    {"--top-k", kCountOption, 0},
    {"--top-p", kRealOption, 0, 1},
    {"--min-p", kRealOption, 0, 1},
    {"--repeat-penalty", kRealOption, 0, kNoUpperLimit, true},
    {"--seed", kCountOption, 0},
    // run, chat, ui, serve and plan: a generation keeps 32 positions for its answer
    {"--ctx", kCountOption, static_cast<double>(kMinGenerationContext), 4'294'967'295.0},
    {"--ring-slots", kCountOption, 1},
    {"--threads", kCountOption, 0},  // 0 is one per logical processor
    {"--draft-tokens", kCountOption, 1},
    {"--port", kCountOption, 0, 65'535, false, "a port number (0 to 65535)"},
    // plan: budgets in GiB
    {"--vram-gb", kRealOption, 0},
    {"--ram-gb", kRealOption, 0},
    // bench-io
    {"--passes", kCountOption, 1},
    {"--workers", kCountOption, 1},
    {"--compute-ms", kCountOption, 0},
    // bench-compute
    {"--rows", kCountOption, 1},
    {"--cols", kCountOption, 1},
    {"--iters", kCountOption, 1},
    // bench-model
    {"--prompt-tokens", kCountOption, 1},
    {"--gen-tokens", kCountOption, 1},
};

std::string option_range_number(double v) { return fmt::format("{}", v); }

bool in_option_range(const OptionRange& range, double v) {
    if (!std::isfinite(v)) return false;
    if (range.above_min ? v <= range.min : v < range.min) return false;
    return v <= range.max;
}

}  // namespace

std::span<const OptionRange> option_ranges() { return kOptionRanges; }

const OptionRange& option_range(std::string_view name) {
    for (const OptionRange& range : kOptionRanges) {
        if (range.name == name) return range;
    }
    std::abort();  // a numeric option missing from the table
}

std::string range_text(const OptionRange& range) {
    if (!range.expects.empty()) return std::string(range.expects);
    const bool bounded = std::isfinite(range.max);
    if (range.kind == OptionNumber::Count) {
        if (bounded) return fmt::format("an integer from {} to {}", option_range_number(range.min), option_range_number(range.max));
        if (range.min == 0) return "a non-negative integer";
        if (range.min == 1) return "a positive integer";
        return fmt::format("an integer of at least {}", option_range_number(range.min));
    }
    if (bounded) return fmt::format("a number from {} to {}", option_range_number(range.min), option_range_number(range.max));
    if (range.above_min) return fmt::format("a number above {}", option_range_number(range.min));
    return fmt::format("a number of at least {}", option_range_number(range.min));
}

std::optional<uint64_t> count_in_range(const OptionRange& range, std::string_view text) {
    const auto v = parse_option_count(text);
    if (!v || !in_option_range(range, static_cast<double>(*v))) return std::nullopt;
    return v;
}

std::optional<double> real_in_range(const OptionRange& range, std::string_view text) {
    const auto v = parse_option_real(text);
    if (!v || !in_option_range(range, *v)) return std::nullopt;
    return v;
}

}  // namespace halvoren
