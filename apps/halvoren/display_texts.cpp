#include "apps/halvoren/display_texts.h"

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

}  // namespace halvoren
