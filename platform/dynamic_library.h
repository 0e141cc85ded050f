// DynamicLibrary: a shared library opened by its soname at run time (the GPU driver and the
// Vulkan loader are optional and never linked). A library once opened stays mapped for the
// life of the process: nothing closes it, so symbols found in it never dangle.
#pragma once

#include <optional>

namespace platform {

class DynamicLibrary {
public:
    // Opens `soname` through the dynamic loader's search (LD_LIBRARY_PATH, the cache, the
    // system folders); none when it cannot be loaded.
    [[nodiscard]] static std::optional<DynamicLibrary> open(const char* soname);

    // The address of `name`, or null when the library does not export it.
    [[nodiscard]] void* symbol(const char* name) const;

    template <typename Fn>
    [[nodiscard]] Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace platform
