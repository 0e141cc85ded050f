#include "apps/halvoren/gpu_texts.h"

#include <fmt/format.h>

#include "apps/halvoren/display_texts.h"
#include "engine/compute/accelerator.h"

namespace halvoren {

namespace {

CudaDeviceFacts held_cuda_device(const Accelerator& acc) { return {acc.device_name(), acc.vram_total_bytes()}; }

}  // namespace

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
