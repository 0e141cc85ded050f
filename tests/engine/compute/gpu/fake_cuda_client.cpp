/*
 * Binds the control calls of the fake CUDA driver and turns its text log into lines that tests can
 * search. get() looks the functions up once and hands out one shared object, so every test drives
 * the same driver state. calls() filters what log() returns.
 */
#include "tests/engine/compute/gpu/fake_cuda_client.h"

#include <sstream>

#include "platform/dynamic_library.h"

namespace halvoren::testing {

FakeCuda* FakeCuda::get() {
    // The initializer runs once, so a null result is remembered too and the library is not tried
    // again.
    static FakeCuda* instance = [] () -> FakeCuda* {
        auto lib = platform::DynamicLibrary::open("libcuda.so.1");
        // A real driver has the same library name but lacks this symbol, which is how the two are
        // told apart.
        if (!lib || lib->symbol("fake_cuda_reset") == nullptr) return nullptr;
        auto* f = new FakeCuda;
        f->reset_ = lib->function<void (*)()>("fake_cuda_reset");
        f->set_memory_ = lib->function<void (*)(uint64_t, uint64_t)>("fake_cuda_set_memory");
        f->set_name_ = lib->function<void (*)(const char*, int)>("fake_cuda_set_name");
        f->fail_ = lib->function<void (*)(const char*, int, int, int)>("fake_cuda_fail");
        f->set_jit_log_ = lib->function<void (*)(const char*)>("fake_cuda_set_jit_log");
        f->log_ = lib->function<const char* (*)()>("fake_cuda_log");
        f->live_allocations_ = lib->function<uint64_t (*)()>("fake_cuda_live_allocations");
        f->live_bytes_ = lib->function<uint64_t (*)()>("fake_cuda_live_bytes");
        return f;
    }();
    return instance;
}

std::vector<std::string> FakeCuda::log() const {
    std::vector<std::string> lines;
    std::istringstream in(log_());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeCuda::calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : log()) {
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

}  // namespace halvoren::testing
