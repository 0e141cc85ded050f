// The `hw` command: the hardware profile the placement planner works from (logical
// processors, system memory, every GPU the probe found). Loads no model, starts no thread.
#pragma once

#include <ostream>
#include <string>

#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

// The report for a profile, every line ended by a line feed.
[[nodiscard]] std::string render_hw_report(const HardwareProfile& profile);

// Probes this machine and prints the report to `out`; always status 0.
[[nodiscard]] int run_hw(std::ostream& out);

}  // namespace halvoren
