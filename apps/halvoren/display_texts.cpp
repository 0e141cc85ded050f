/*
 * Turns hardware and placement values, sizes and thread counts into report text. The enum writers
 * append to the caller's string, so several can build one line, while the others return a new one.
 */
#include "apps/halvoren/display_texts.h"

#include <fmt/format.h>

namespace halvoren {

void gpu_vendor_display(GpuVendor vendor, std::string& out) { out += gpu_vendor_label(vendor); }

void simd_level_display(SimdLevel level, std::string& out) { out += simd_level_text(level); }

void memory_tier_display(MemoryTier tier, std::string& out) { out += memory_tier_label(tier); }

void optional_tier_display(std::optional<MemoryTier> tier, std::string& out) {
    if (tier) {
        memory_tier_display(*tier, out);
    } else {
        out += "n/a";
    }
}

std::string size_text(double bytes) {
    if (bytes < 1024.0) return fmt::format("{:.0f} B", bytes);
    // 1536 fails the first test and passes this one, giving 1536 / 1024 = "1.50 KiB".
    if (bytes < 0x1p20) return fmt::format("{:.2f} KiB", bytes * 0x1p-10);
    if (bytes < 0x1p30) return fmt::format("{:.2f} MiB", bytes * 0x1p-20);
    return fmt::format("{:.2f} GiB", bytes * 0x1p-30);
}

std::string thread_count_text(uint64_t threads) {
    return fmt::format("{} thread{}", threads, threads == 1 ? "" : "s");
}

}  // namespace halvoren
