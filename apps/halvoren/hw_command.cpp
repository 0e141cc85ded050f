#include "apps/halvoren/hw_command.h"

#include <iterator>

#include <fmt/format.h>

#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/gpu_texts.h"

namespace halvoren {

std::string render_hw_report(const HardwareProfile& profile, std::span<const VulkanDeviceInfo> vulkan_devices) {
    std::string out;
    auto o = std::back_inserter(out);
    fmt::format_to(o, "Halvoren Hardware Profile ({})\n", profile.summary);
    fmt::format_to(o, "  CPU logical cores : {}\n", profile.logical_cpus);
    fmt::format_to(o, "  System RAM        : {:.2f} GiB total | {:.2f} GiB available\n", gib(profile.ram_total_bytes),
                   gib(profile.ram_available_bytes));
    if (profile.gpus.empty()) out += "  GPU adapters      : none detected (CPU SIMD / RAM fallback)\n";
    for (size_t i = 0; i < profile.gpus.size(); ++i) {
        const GpuInfo& gpu = profile.gpus[i];
        std::string vendor;
        gpu_vendor_display(gpu.vendor, vendor);
        fmt::format_to(o, "  GPU [{}]           : {} ({}) | {:.2f} GiB total | {:.2f} GiB free{}\n", i, gpu.name, vendor,
                       gib(gpu.vram_total_bytes), gib(gpu.vram_free_bytes), gpu.integrated ? " [Unified]" : "");
    }
    for (size_t i = 0; i < vulkan_devices.size(); ++i)
        fmt::format_to(o, "  Vulkan [{}]        : {}\n", i, vulkan_device_text(vulkan_devices[i]));
    return out;
}

int run_hw(std::ostream& out) {
    const auto vulkan = probe_vulkan();
    out << render_hw_report(probe_hardware(), vulkan ? std::span<const VulkanDeviceInfo>(*vulkan)
                                                     : std::span<const VulkanDeviceInfo>());
    out.flush();
    return 0;
}

}  // namespace halvoren
