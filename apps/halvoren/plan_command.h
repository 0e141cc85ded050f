// The `plan` command: where the model loader would put a model on this machine, from the
// model's layout and the probed hardware, without loading any weights.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/gguf_error.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/placement_plan.h"

namespace halvoren {

struct PlanOptions {
    std::optional<uint64_t> vram_budget_bytes;
    std::optional<uint64_t> ram_budget_bytes;
    std::optional<uint32_t> context_len;
    std::vector<std::string> unknown_options;
    std::optional<std::string> option_error;  // the first bad numeric value
};

// A GiB budget as bytes: the value times 2^30, saturating at the largest unsigned 64-bit count.
[[nodiscard]] uint64_t gib_to_bytes(double gib_value);

// --vram-gb, --ram-gb (GiB) and --ctx after the path, in the ranges of option_ranges.h.
[[nodiscard]] PlanOptions parse_plan_options(std::span<const std::string> options);

// The fixed request: the budgets and context of the options, reserves 0.15 and 0.2, two
// ring slots, an F16 cache.
[[nodiscard]] PlacementRequest plan_request(const PlanOptions& options);

// The report lines for a model on the given hardware, or the reader's error. A --ctx past the
// model's own context is planned at the model's, with a note in `notes` (when given).
[[nodiscard]] std::expected<std::string, GgufError> render_plan_report(const std::string& model_path,
                                                                       const PlanOptions& options,
                                                                       const HardwareProfile& hardware,
                                                                       std::vector<std::string>* notes = nullptr);

// Probes the hardware and prints the report (status 0) or "error: ..." (status 1).
[[nodiscard]] int run_plan(const std::string& model_path, std::span<const std::string> options, std::ostream& out,
                           std::ostream& err);

}  // namespace halvoren
