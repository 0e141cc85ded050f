// A fake Vulkan loader, built as "libvulkan.so.1" for the probe's edge cases. A test picks a
// scenario with fake_vulkan_set_scenario and reads back what the probe asked for.
//   0: a discrete GPU whose one local heap two local memory types share, name padded with
//      spaces; an integrated GPU on shared memory with a 256-byte name and no zero byte
//   1: one device with graphics queues only
//   2: instance creation fails        3: no device
//   4: the second enumeration reports "incomplete"
//   5: a device without queue families, then one whose local type names a missing heap
#include <cstdint>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int scenario = 0;
int instances_live = 0;
std::string app_name, engine_name;
uint32_t app_version = 0, engine_version = 0, api_version = 0;
int instance_token = 0;
int device_tokens[2] = {0, 1};

struct AppInfo {
    uint32_t s_type;
    const void* next;
    const char* application_name;
    uint32_t application_version;
    const char* engine_name;
    uint32_t engine_version;
    uint32_t api_version;
};
struct CreateInfo {
    uint32_t s_type;
    const void* next;
    uint32_t flags;
    const AppInfo* app;
    uint32_t layer_count;
    const char* const* layers;
    uint32_t extension_count;
    const char* const* extensions;
};
struct MemType {
    uint32_t flags, heap;
};
struct MemHeap {
    uint64_t size;
    uint32_t flags;
};
struct MemProps {
    uint32_t type_count;
    MemType types[32];
    uint32_t heap_count;
    MemHeap heaps[16];
};
struct QueueFamily {
    uint32_t flags, count, timestamp_bits, granularity[3];
};

int index_of(void* device) { return device == &device_tokens[1] ? 1 : 0; }

}  // namespace

FAKE_EXPORT void fake_vulkan_set_scenario(int s) { scenario = s; }
FAKE_EXPORT int fake_vulkan_instances_live() { return instances_live; }
FAKE_EXPORT const char* fake_vulkan_app() {
    static std::string text;
    text = app_name + "/" + std::to_string(app_version) + "/" + engine_name + "/" + std::to_string(engine_version) +
           "/" + std::to_string(api_version);
    return text.c_str();
}

FAKE_EXPORT int32_t vkCreateInstance(const CreateInfo* info, const void*, void** instance) {
    if (info->layer_count != 0 || info->extension_count != 0 || info->s_type != 1 || info->app->s_type != 0) return -3;
    app_name = info->app->application_name;
    engine_name = info->app->engine_name;
    app_version = info->app->application_version;
    engine_version = info->app->engine_version;
    api_version = info->app->api_version;
    if (scenario == 2) return -3;
    ++instances_live;
    *instance = &instance_token;
    return 0;
}
FAKE_EXPORT void vkDestroyInstance(void*, const void*) { --instances_live; }
FAKE_EXPORT int32_t vkEnumeratePhysicalDevices(void*, uint32_t* count, void** devices) {
    const uint32_t n = scenario == 3 ? 0 : (scenario == 0 || scenario == 5) ? 2 : 1;
    if (devices == nullptr) {
        *count = n;
        return 0;
    }
    for (uint32_t i = 0; i < *count && i < n; ++i) devices[i] = &device_tokens[i];
    return scenario == 4 ? 5 : 0;
}
FAKE_EXPORT void vkGetPhysicalDeviceProperties(void* device, unsigned char* props) {
    const int d = index_of(device);
    const uint32_t api = (1u << 22) | (3u << 12) | (d == 0 ? 250u : 7u);
    const uint32_t vendor = d == 0 ? 0x10DE : 0x8086;
    const uint32_t type = d == 0 ? 2 : 1;
    std::memcpy(props + 0, &api, 4);
    std::memcpy(props + 8, &vendor, 4);
    std::memcpy(props + 16, &type, 4);
    if (d == 0) {
        std::memcpy(props + 20, "  Fake Discrete \xFF  ", 19);
    } else {
        std::memset(props + 20, 'I', 256);  // no terminating zero
        props[276] = 'X';  // the next field: not part of the name
    }
}
FAKE_EXPORT void vkGetPhysicalDeviceMemoryProperties(void* device, MemProps* mem) {
    const int d = index_of(device);
    if (scenario == 5 && d == 1) {
        mem->heap_count = 1;
        mem->heaps[0] = {1000, 1};
        mem->type_count = 2;
        mem->types[0] = {1, 0};
        mem->types[1] = {1, 3};  // a heap that does not exist
        return;
    }
    if (d == 0) {
        mem->heap_count = 2;
        mem->heaps[0] = {8ull << 30, 1};
        mem->heaps[1] = {32ull << 30, 0};
        mem->type_count = 3;
        mem->types[0] = {1, 0};
        mem->types[1] = {0x7, 0};  // the same local heap again
        mem->types[2] = {0x6, 1};  // host memory
    } else {
        mem->heap_count = 1;
        mem->heaps[0] = {16ull << 30, 1};
        mem->type_count = 1;
        mem->types[0] = {0xF, 0};
    }
}
FAKE_EXPORT void vkGetPhysicalDeviceQueueFamilyProperties(void* device, uint32_t* count, QueueFamily* families) {
    const int d = index_of(device);
    if (scenario == 5 && d == 0) {
        *count = 0;
        return;
    }
    const uint32_t n = 2;
    if (families == nullptr) {
        *count = n;
        return;
    }
    // Family 0 is graphics and transfer only; family 1 adds compute (none in scenario 1).
    families[0] = {0x1 | 0x4, 1, 64, {1, 1, 1}};
    families[1] = {scenario == 1 ? 0x1u : 0x1u | 0x2u, scenario == 1 ? 1u : 2u, 64, {1, 1, 1}};
    *count = n;
}
