/*
 * Gathers what this machine offers for running models: processor count, memory and GPUs. The probe
 * asks nvidia-smi first and turns its comma-separated answer into GPU records; when that yields no
 * GPU, it writes "name|bytes" text lines from the DRM cards in sysfs and sends them through a
 * second parser. Both parsers work on plain text and take the vendor from the same name test, so
 * they can be run without the hardware. A failed source leaves an empty result or fallback values,
 * and the summary string records which source was used.
 */
#include "engine/runtime/hub/hardware_profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/runtime/hub/hub_text.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace halvoren {

using hub::ascii_lower;
using hub::trim_white_space;

std::string_view gpu_vendor_label(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::Nvidia: return "NVIDIA";
        case GpuVendor::Amd: return "AMD";
        case GpuVendor::Intel: return "Intel";
        case GpuVendor::Apple: return "Apple";
        case GpuVendor::Unknown: break;
    }
    return "Unknown";
}

GpuVendor classify_gpu_vendor(std::string_view name) {
    // The name is folded once here, so the words in the lists below have to be lower case to
    // match.
    const std::string key = ascii_lower(name);
    auto has_any = [&](std::initializer_list<std::string_view> words) {
        for (auto w : words)
            if (key.find(w) != std::string::npos) return true;
        return false;
    };
    // Plain substring tests in a fixed order: "rtx" wins over "amd", and "arc" means Intel.
    if (has_any({"nvidia", "geforce", "rtx", "gtx", "quadro", "tesla"})) return GpuVendor::Nvidia;
    if (has_any({"amd", "radeon", "instinct"})) return GpuVendor::Amd;
    if (has_any({"intel", "arc", "iris", "uhd"})) return GpuVendor::Intel;
    if (has_any({"apple"})) return GpuVendor::Apple;
    return GpuVendor::Unknown;
}

namespace {

// Lines split at "\n", one "\r" before each "\n" dropped; no empty last line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", ""
    // and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// 2^44 MiB is 2^64 bytes, where the shift would lose the high bits, so the result is capped from
// there on. 8192 MiB gives 8589934592.
uint64_t mib_to_bytes(uint64_t mib) { return mib >= (uint64_t{1} << 44) ? UINT64_MAX : mib << 20; }

uint64_t truncate_to_u64(double v) {
    if (!(v > 0)) return 0;  // negative and NaN
    // The constant is 2^64, the first double past the uint64_t range; casting such a value is
    // undefined behaviour, so it is capped before the cast.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

std::string read_trimmed_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    // The trimmed view refers to a temporary string, so the copy has to be made within this same
    // expression.
    return std::string(trim_white_space(ss.str()));
}

// Quoted fields of one `lspci -mm` line: slot, class, vendor, device, ...
std::vector<std::string> lspci_fields(std::string_view line) {
    std::vector<std::string> fields;
    size_t i = 0;
    // Quotes are removed but an empty quoted field is kept, so later fields hold their positions:
    // 01:00.0 "VGA" "AMD" "" -r07 gives five fields, the fourth empty.
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string field;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') field += line[i++];
            // Steps over the closing quote. If the quote was missing, i ends one past the size,
            // and the loop test still stops there.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') field += line[i++];
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

std::string lspci_name(const std::string& slot) {
    auto run = platform::run_process({"lspci", "-mm", "-s", slot}, {.time_limit = PROBE_CHILD_TIME_LIMIT});
    // A missing tool, a timeout and a failing exit all give an empty name, which makes the caller
    // build one from the PCI ids.
    if (!run || run->timed_out || !run->status.success()) return {};
    for (auto line : split_lines(run->stdout_text)) {
        auto f = lspci_fields(line);
        // Skip options such as -r07 that sit between the quoted fields.
        std::vector<std::string> quoted;
        for (auto& x : f)
            if (x.empty() || x[0] != '-') quoted.push_back(x);
        // With options removed, index 0 is the slot and 1 the class, so 2 and 3 are vendor and
        // device.
        if (quoted.size() >= 4) return quoted[2] + " " + quoted[3];
    }
    return {};
}

// Ids are compared as exact text, with "0x" and lower-case digits. The known vendors' words are
// ones classify_gpu_vendor recognises, so a name built from ids still gets its vendor.
std::string_view pci_vendor_word(std::string_view vendor_id) {
    if (vendor_id == "0x10de") return "NVIDIA";
    if (vendor_id == "0x1002" || vendor_id == "0x1022") return "AMD";
    if (vendor_id == "0x8086") return "Intel";
    if (vendor_id == "0x106b") return "Apple";
    return "Unknown";
}

}  // namespace

std::optional<std::vector<GpuInfo>> parse_nvidia_smi_output(std::string_view output) {
    if (!hub::is_valid_utf8(output)) return std::nullopt;
    std::vector<GpuInfo> gpus;
    for (auto line : split_lines(output)) {
        std::vector<std::string_view> fields;
        while (true) {
            size_t comma = line.find(',');
            fields.push_back(trim_white_space(line.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        // Blank or short lines are skipped before the total is read, so they do not discard the
        // answer.
        if (fields.size() < 3) continue;
        auto total = hub::parse_unsigned_decimal(fields[1]);
        if (!total) return std::nullopt;  // one bad total discards the whole answer
        // An unreadable free amount is tolerated, unlike the total: "8192, [N/A]" counts all 8192
        // MiB as free.
        auto free = hub::parse_unsigned_decimal(fields[2]);
        GpuInfo gpu;
        gpu.name = std::string(fields[0]);
        gpu.vram_total_bytes = mib_to_bytes(*total);
        gpu.vram_free_bytes = free ? mib_to_bytes(*free) : gpu.vram_total_bytes;
        gpu.integrated = false;
        gpu.vendor = classify_gpu_vendor(gpu.name);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::vector<GpuInfo> parse_video_controller_output(std::string_view output) {
    std::vector<GpuInfo> gpus;
    if (!hub::is_valid_utf8(output)) return gpus;
    for (auto line : split_lines(output)) {
        // The first bar ends the name, which is why video_controller_lines removes bars from
        // names.
        size_t bar = line.find('|');
        if (bar == std::string_view::npos) continue;
        std::string_view name = trim_white_space(line.substr(0, bar));
        if (name.empty()) continue;
        const std::string lower = ascii_lower(name);
        if (lower.find("microsoft basic") != std::string::npos) continue;
        auto ram = hub::parse_unsigned_decimal(trim_white_space(line.substr(bar + 1)));
        // Zero means the size is unknown, and a card without a known size is left out.
        if (!ram || *ram == 0) continue;
        GpuInfo gpu;
        gpu.name = std::string(name);
        gpu.vendor = classify_gpu_vendor(name);
        gpu.integrated = gpu.vendor == GpuVendor::Intel &&
                         (lower.find("uhd") != std::string::npos || lower.find("iris") != std::string::npos);
        gpu.vram_total_bytes = *ram;
        // This source gives no free amount, so 85% of the total is assumed: 8589934592 bytes give
        // 7301444403.
        gpu.vram_free_bytes = truncate_to_u64(static_cast<double>(*ram) * 0.85);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::string video_controller_lines(const std::string& sysfs_root) {
    const std::string drm = hub::join_path(sysfs_root, "class/drm");
    auto entries = platform::list_directory(drm);
    if (!entries) return {};
    // Text order makes the GPU order repeatable whatever order the directory is listed in;
    // "card10" comes before "card2".
    std::sort(entries->begin(), entries->end());
    std::string out;
    for (const auto& entry : *entries) {
        // Cards only ("card0"), not their connectors ("card0-DP-1") or render nodes.
        if (entry.size() <= 4 || entry.compare(0, 4, "card") != 0) continue;
        if (entry.find_first_not_of("0123456789", 4) != std::string::npos) continue;
        const std::string device = hub::join_path(drm, entry + "/device");
        const std::string vendor_id = read_trimmed_file(device + "/vendor");
        if (vendor_id.empty()) continue;
        const std::string device_id = read_trimmed_file(device + "/device");
        // Dedicated memory is reported by amdgpu; other drivers expose no size, giving 0 (skipped).
        const std::string vram = read_trimmed_file(device + "/mem_info_vram_total");

        std::string name;
        // "device" is a link to the PCI device's folder, so the last part of its real path is the
        // slot, such as 0000:01:00.0, that lspci takes.
        if (auto canonical = platform::canonical_path(device)) name = lspci_name(hub::file_name_of(*canonical));
        if (name.empty()) {
            auto strip = [](const std::string& id) { return id.rfind("0x", 0) == 0 ? id.substr(2) : id; };
            name = fmt::format("{} GPU {}:{}", pci_vendor_word(vendor_id), strip(vendor_id), strip(device_id));
        }
        // A bar or line break inside a name would be read as a separator by
        // parse_video_controller_output.
        for (char& c : name)
            if (c == '|' || c == '\n' || c == '\r') c = ' ';
        out += fmt::format("{}|{}\n", name, vram.empty() ? "0" : vram);
    }
    return out;
}

HardwareProfile probe_hardware() { return probe_hardware("/sys"); }

HardwareProfile probe_hardware(const std::string& sysfs_root, std::chrono::milliseconds child_time_limit) {
    HardwareProfile hw;
    hw.logical_cpus = std::max<uint64_t>(1, platform::logical_processor_count());

    std::string_view ram_source = "fallback";
    auto mem = platform::read_memory_status();
    // A zero total counts as a failed reading, so both amounts are then replaced together.
    if (mem && mem->total_bytes != 0) {
        hw.ram_total_bytes = mem->total_bytes;
        hw.ram_available_bytes = mem->available_bytes;
        ram_source = "linux-proc-meminfo";
    } else {
        hw.ram_total_bytes = FALLBACK_RAM_TOTAL_BYTES;
        hw.ram_available_bytes = FALLBACK_RAM_AVAILABLE_BYTES;
    }

    std::string_view gpu_source = "none";
    auto smi = platform::run_process(
        {"nvidia-smi", "--query-gpu=name,memory.total,memory.free", "--format=csv,noheader,nounits"},
        {.time_limit = child_time_limit});
    // Output is parsed only after a clean exit in time, as a stopped child may have written half a
    // list.
    if (smi && !smi->timed_out && smi->status.success()) {
        if (auto gpus = parse_nvidia_smi_output(smi->stdout_text); gpus && !gpus->empty()) {
            hw.gpus = std::move(*gpus);
            gpu_source = "nvidia-smi";
        }
    }
    // Runs also when nvidia-smi answered with an empty or discarded list. The two sources are not
    // merged: one NVIDIA GPU found above means the DRM cards are not read.
    if (hw.gpus.empty()) {
        hw.gpus = parse_video_controller_output(video_controller_lines(sysfs_root));
        if (!hw.gpus.empty()) gpu_source = "linux-drm";
    }

    hw.summary = fmt::format("ram:{}, gpu:{}", ram_source, gpu_source);
    return hw;
}

}  // namespace halvoren
