// The display texts the console reports share: GPU vendor, CPU kernel level and memory tier.
// Each writer appends its text as is (no width, fill or alignment applies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/compute/compute_engine.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/placement_plan.h"

namespace halvoren {

// "NVIDIA", "AMD", "Intel", "Apple", "Unknown".
void gpu_vendor_display(GpuVendor vendor, std::string& out);
// "Scalar-Unrolled", "x86_64 AVX2+FMA", "ARM64 NEON", "x86_64 AVX-512".
void simd_level_display(SimdLevel level, std::string& out);
// "VRAM", "RAM", "NVMe-Stream".
void memory_tier_display(MemoryTier tier, std::string& out);

// An optional tier of a plan: its text, or "n/a" when there is none.
void optional_tier_display(std::optional<MemoryTier> tier, std::string& out);

// Bytes as GiB and MiB for the reports (the byte count as a double times 2^-30 or 2^-20).
[[nodiscard]] inline double gib(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-30; }
[[nodiscard]] inline double mib(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-20; }

// A size in the unit that shows it: "512 B", "1.17 KiB", "1.15 MiB", "3.50 GiB" (the largest
// binary unit the size reaches, two decimals).
[[nodiscard]] std::string size_text(double bytes);
[[nodiscard]] inline std::string size_text(uint64_t bytes) { return size_text(static_cast<double>(bytes)); }

// "1 thread", "8 threads".
[[nodiscard]] std::string thread_count_text(uint64_t threads);

}  // namespace halvoren
