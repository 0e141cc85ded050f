/*
 * Finds compute-capable GPUs without linking against Vulkan. probe_vulkan resolves six entry
 * points into a Loader table, creates a temporary instance, lists the physical devices and passes
 * each to describe, which copies what it needs into plain values or drops the device. The instance
 * outlives every describe call and is destroyed before the results are returned.
 * select_preferred_gpu and vulkan_vendor_text work on plain values alone and need no loader.
 */
#include "engine/compute/vulkan/vulkan_probe.h"

#include <cstring>
#include <limits>
#include <utility>

#include "platform/dynamic_library.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

// The records below are ours, laid out as the published Vulkan interface defines them.
using VkResult = int32_t;
using VkInstance = void*;
using VkPhysicalDevice = void*;

// The loader reads this record through a pointer, so field order and widths are a binary contract:
// reordering or resizing a field shifts everything after it.
struct VkApplicationInfo {
    uint32_t s_type = 0;  // application info
    const void* next = nullptr;
    const char* application_name = nullptr;
    uint32_t application_version = 0;
    const char* engine_name = nullptr;
    uint32_t engine_version = 0;
    uint32_t api_version = 0;
};

struct VkInstanceCreateInfo {
    uint32_t s_type = 1;  // instance create info
    const void* next = nullptr;
    uint32_t flags = 0;
    const VkApplicationInfo* application = nullptr;
    uint32_t layer_count = 0;
    const char* const* layers = nullptr;
    uint32_t extension_count = 0;
    const char* const* extensions = nullptr;
};

// The properties record leads with these fields; limits and sparse properties follow. The
// driver writes the whole record, so it gets a buffer well beyond the record's size.
constexpr size_t kPropertiesBuffer = 4096;
// Byte offsets into the raw properties buffer. Five 32-bit fields fill bytes 0 to 19, so the name
// starts at 20 and ends before byte 276.
constexpr size_t kApiVersionAt = 0, kVendorAt = 8, kTypeAt = 16, kNameAt = 20, kNameBytes = 256;

struct VkMemoryType {
    uint32_t property_flags;
    uint32_t heap_index;
};
struct VkMemoryHeap {
    uint64_t size;
    uint32_t flags;
};
// The array sizes are part of the layout: heap_count lies behind all 32 type slots, however few of
// them type_count marks as valid.
struct VkMemoryProperties {
    uint32_t type_count;
    VkMemoryType types[32];
    uint32_t heap_count;
    VkMemoryHeap heaps[16];
};

// The driver fills an array of these, so the size of 24 bytes is also the stride between entries.
struct VkQueueFamilyProperties {
    uint32_t queue_flags;
    uint32_t queue_count;
    uint32_t timestamp_valid_bits;
    uint32_t min_granularity[3];
};

constexpr uint32_t kComputeBit = 0x2;
constexpr uint32_t kDeviceLocalBit = 0x1;

struct Loader {
    VkResult (*create_instance)(const VkInstanceCreateInfo*, const void*, VkInstance*);
    void (*destroy_instance)(VkInstance, const void*);
    VkResult (*enumerate_devices)(VkInstance, uint32_t*, VkPhysicalDevice*);
    void (*properties)(VkPhysicalDevice, void*);
    void (*memory_properties)(VkPhysicalDevice, VkMemoryProperties*);
    void (*queue_families)(VkPhysicalDevice, uint32_t*, VkQueueFamilyProperties*);
};

// Copies the bytes because a cast to uint32_t* would break the aliasing rules on a byte buffer.
uint32_t u32_at(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::optional<VulkanDeviceInfo> describe(const Loader& vk, VkPhysicalDevice device) {
    std::vector<unsigned char> props(kPropertiesBuffer, 0);
    vk.properties(device, props.data());
    VkMemoryProperties mem{};
    vk.memory_properties(device, &mem);
    uint32_t family_count = 0;
    // With a null array the call only reports the count, which sizes the vector for the second
    // call.
    vk.queue_families(device, &family_count, nullptr);
    if (family_count == 0) return std::nullopt;
    std::vector<VkQueueFamilyProperties> families(family_count);
    vk.queue_families(device, &family_count, families.data());
    // The second call writes back how many entries it filled; any beyond that are dropped.
    families.resize(family_count);
    std::optional<uint32_t> compute;
    for (uint32_t i = 0; i < families.size() && !compute; ++i) {
        // The first match ends the loop, so with flags 0x1, 0x3, 0x2 and non-empty queues, index 1
        // is kept.
        if ((families[i].queue_flags & kComputeBit) != 0 && families[i].queue_count > 0) compute = i;
    }
    if (!compute) return std::nullopt;
    VulkanDeviceInfo info;
    info.compute_queue_family = *compute;
    // Several memory types can share a heap: two device-local types on one 8 GiB heap must add 8
    // GiB, not 16.
    bool counted[16] = {};
    for (uint32_t k = 0; k < mem.type_count && k < 32; ++k) {
        const VkMemoryType& t = mem.types[k];
        if ((t.property_flags & kDeviceLocalBit) == 0 || t.heap_index >= mem.heap_count || t.heap_index >= 16) continue;
        if (counted[t.heap_index]) continue;
        counted[t.heap_index] = true;
        const uint64_t size = mem.heaps[t.heap_index].size;
        // Compares against the remaining room before adding, so the total stops at the maximum
        // instead of wrapping.
        info.vram_bytes = info.vram_bytes > std::numeric_limits<uint64_t>::max() - size
                              ? std::numeric_limits<uint64_t>::max()
                              : info.vram_bytes + size;
    }
    const auto* name = reinterpret_cast<const char*>(props.data() + kNameAt);
    // strnlen keeps the read inside the 256-byte field even if no terminator is found.
    const std::string_view raw(name, strnlen(name, kNameBytes));
    std::string decoded;
    // The loop has no step of its own; it relies on decode_utf8 to advance pos.
    for (size_t pos = 0; pos < raw.size();) platform::append_utf8(decoded, platform::decode_utf8(raw, pos));
    info.device_name = std::string(platform::trim_white_space(decoded));
    info.vendor_id = u32_at(props.data() + kVendorAt);
    info.device_type = u32_at(props.data() + kTypeAt);
    info.api_version = u32_at(props.data() + kApiVersionAt);
    return info;
}

}  // namespace

std::optional<std::vector<VulkanDeviceInfo>> probe_vulkan() {
    auto lib = platform::DynamicLibrary::open("libvulkan.so.1");
    if (!lib) return std::nullopt;
    Loader vk{};
    vk.create_instance = lib->function<decltype(vk.create_instance)>("vkCreateInstance");
    vk.destroy_instance = lib->function<decltype(vk.destroy_instance)>("vkDestroyInstance");
    vk.enumerate_devices = lib->function<decltype(vk.enumerate_devices)>("vkEnumeratePhysicalDevices");
    vk.properties = lib->function<decltype(vk.properties)>("vkGetPhysicalDeviceProperties");
    vk.memory_properties = lib->function<decltype(vk.memory_properties)>("vkGetPhysicalDeviceMemoryProperties");
    vk.queue_families = lib->function<decltype(vk.queue_families)>("vkGetPhysicalDeviceQueueFamilyProperties");
    // One missing entry point ends the probe before any call, so describe can use the table
    // without null checks.
    if (!vk.create_instance || !vk.destroy_instance || !vk.enumerate_devices || !vk.properties ||
        !vk.memory_properties || !vk.queue_families) {
        return std::nullopt;
    }
    VkApplicationInfo app;
    app.application_name = "Halvoren";
    app.application_version = 1;
    app.engine_name = "HalvorenCompute";
    app.engine_version = 1;
    // 1 << 22 is 0x400000 and 1 << 12 is 0x1000, which together give 0x401000.
    app.api_version = 0x00401000;  // 1.1.0
    VkInstanceCreateInfo create;
    create.application = &app;
    VkInstance instance = nullptr;
    if (vk.create_instance(&create, nullptr, &instance) != 0 || instance == nullptr) return std::nullopt;
    // From here to destroy_instance there is no early return; a failed step just leaves the result
    // empty, so the instance is released on every ordinary path.
    std::optional<std::vector<VulkanDeviceInfo>> result;
    uint32_t count = 0;
    if (vk.enumerate_devices(instance, &count, nullptr) == 0 && count > 0) {
        std::vector<VkPhysicalDevice> devices(count);
        if (vk.enumerate_devices(instance, &count, devices.data()) == 0) {
            devices.resize(count);
            std::vector<VulkanDeviceInfo> found;
            for (VkPhysicalDevice d : devices) {
                if (auto info = describe(vk, d)) found.push_back(std::move(*info));
            }
            // An empty list becomes no result, so a caller that gets a vector can count on at
            // least one device.
            if (!found.empty()) result = std::move(found);
        }
    }
    // Device handles end with the instance; the entries found hold only copied values and stay
    // valid.
    vk.destroy_instance(instance, nullptr);
    return result;
}

std::optional<size_t> select_preferred_gpu(std::span<const VulkanDeviceInfo> devices) {
    std::optional<size_t> chosen;
    const auto key = [&](size_t i) {
        // Pairs compare left to right and false sorts before true, so a discrete GPU with 8 GiB
        // beats an integrated one with 32 GiB.
        return std::pair(devices[i].device_type == kVulkanDiscreteGpu, devices[i].vram_bytes);
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        // Replaces the choice unless it is strictly greater: keys (true, 8), (false, 32), (true,
        // 8) select index 0, keep it, then move to 2.
        if (!chosen || !(key(*chosen) > key(i))) chosen = i;
    }
    return chosen;
}

// The views refer to string literals, so they stay valid for the whole program.
std::string_view vulkan_vendor_text(uint32_t vendor_id) {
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

}  // namespace halvoren
