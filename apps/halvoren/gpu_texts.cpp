#include "apps/halvoren/gpu_texts.h"

#include <fmt/format.h>

#include "apps/halvoren/display_texts.h"
#include "engine/compute/accelerator.h"

namespace halvoren {

namespace {

CudaDeviceFacts held_cuda_device(const Accelerator& acc) { return {acc.device_name(), acc.vram_total_bytes()}; }

}  // namespace

std::optional<size_t> select_preferred_gpu(std::span<const VulkanDeviceInfo> devices) {
    std::optional<size_t> chosen;
    const auto key = [&](size_t i) {
        return std::pair(devices[i].device_type == kVulkanDiscreteGpu, devices[i].vram_bytes);
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!chosen || !(key(*chosen) > key(i))) chosen = i;
    }
    return chosen;
}

std::string vulkan_vendor_text(uint32_t vendor_id) {
    switch (vendor_id) {
        case 0x10DE: return "NVIDIA";
        case 0x1002: return "AMD";
        case 0x8086: return "Intel";
        case 0x106B: return "Apple";
        case 0x5143: return "Qualcomm";
        case 0x13B5: return "ARM";
        default: return "Other";
    }
}

std::string vulkan_device_text(const VulkanDeviceInfo& d) {
    return fmt::format("{} [{}] ({:.2f} GiB VRAM, Queue {})", d.device_name, vulkan_vendor_text(d.vendor_id),
                       gib(d.vram_bytes), d.compute_queue_family);
}

std::string vulkan_text(const std::optional<std::vector<VulkanDeviceInfo>>& devices) {
    if (!devices) return "none";
    const auto chosen = select_preferred_gpu(*devices);
    if (!chosen) return "none";
    return vulkan_device_text((*devices)[*chosen]);
}

std::string cuda_text(const std::optional<CudaDeviceFacts>& held, const std::optional<std::string>& load_failure) {
    if (held) return fmt::format("{} ({:.2f} GiB VRAM, PTX JIT Active)", held->name, gib(held->total_bytes));
    return fmt::format("none ({})", load_failure.value_or("unavailable"));
}

GpuSideTexts describe_gpu_side(const ComputeEngine& engine) {
    GpuSideTexts texts;
    std::optional<std::string> failure;
    if (const Accelerator* held = engine.cuda()) {
        texts.cuda_device = held_cuda_device(*held);
    } else if (auto loaded = load_cuda_accelerator(); !loaded) {
        failure = loaded.error();
    }
    texts.cuda = cuda_text(texts.cuda_device, failure);
    texts.vulkan = vulkan_text(engine.vulkan());
    return texts;
}

}  // namespace halvoren
