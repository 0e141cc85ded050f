#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

std::optional<DynamicLibrary> DynamicLibrary::open(const char* soname) {
    // RTLD_LOCAL keeps the driver's symbols out of the global namespace; the handle is
    // deliberately never passed to dlclose.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
    ::dlerror();
    return ::dlsym(handle_, name);
}

}  // namespace platform
