// The hardware probe: logical processors, physical memory and GPUs of this machine.
// probe_hardware never fails: missing answers fall back to fixed values or an empty GPU list,
// and `summary` names the sources that answered. It keeps no state; any thread may call it.
// Child programs run with a time limit, so a hanging tool counts as a failed source.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

enum class GpuVendor : uint8_t { Nvidia = 0, Amd = 1, Intel = 2, Apple = 3, Unknown = 4 };

// "NVIDIA", "AMD", "Intel", "Apple", "Unknown".
[[nodiscard]] std::string_view gpu_vendor_label(GpuVendor vendor);

struct GpuInfo {
    std::string name;
    uint64_t vram_total_bytes = 0;
    uint64_t vram_free_bytes = 0;
    bool integrated = false;
    GpuVendor vendor = GpuVendor::Unknown;
};

struct HardwareProfile {
    std::vector<GpuInfo> gpus;
    std::string summary;  // "ram:{}, gpu:{}"
    uint64_t logical_cpus = 1;
    uint64_t ram_total_bytes = 0;
    uint64_t ram_available_bytes = 0;
};

inline constexpr uint64_t FALLBACK_RAM_TOTAL_BYTES = 8'589'934'592;
inline constexpr uint64_t FALLBACK_RAM_AVAILABLE_BYTES = 4'294'967'296;
inline constexpr std::chrono::milliseconds PROBE_CHILD_TIME_LIMIT{5000};

[[nodiscard]] HardwareProfile probe_hardware();
// The same with the video-controller fallback reading DRM cards under `sysfs_root`, and each
// child program given `child_time_limit` (tests shorten it).
[[nodiscard]] HardwareProfile probe_hardware(const std::string& sysfs_root,
                                             std::chrono::milliseconds child_time_limit = PROBE_CHILD_TIME_LIMIT);
[[nodiscard]] GpuVendor classify_gpu_vendor(std::string_view name);

// The parsing rules of the probe, over the child programs' standard output.
// nvidia-smi "name, memory.total, memory.free" lines (MiB); none when the whole answer is
// discarded (an unparsable memory.total, or output that is not UTF-8).
[[nodiscard]] std::optional<std::vector<GpuInfo>> parse_nvidia_smi_output(std::string_view output);
// Video-controller "Name|AdapterRAM" lines (bytes); unusable lines are skipped.
[[nodiscard]] std::vector<GpuInfo> parse_video_controller_output(std::string_view output);

// The video-controller fallback of this system: "Name|AdapterRAM" lines built from the DRM
// cards under `sysfs_root` (normally "/sys"), named through `lspci -mm` when it is present.
[[nodiscard]] std::string video_controller_lines(const std::string& sysfs_root);

}  // namespace halvoren
