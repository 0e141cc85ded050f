// The test side of the fake CUDA driver: its control calls, found in the "libcuda.so.1" the
// ctest entry put on LD_LIBRARY_PATH (the same library the accelerator opens).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvoren::testing {

class FakeCuda {
public:
    // Null when no fake driver is on the library path.
    static FakeCuda* get();

    void reset() const { reset_(); }
    void set_memory(uint64_t free_bytes, uint64_t total_bytes) const { set_memory_(free_bytes, total_bytes); }
    void set_name(const std::string& bytes) const { set_name_(bytes.data(), static_cast<int>(bytes.size())); }
    // Fails `what` after `after` more successes: `times` times, or for ever when 0.
    void fail(const std::string& what, int rc, int after = 0, int times = 0) const {
        fail_(what.c_str(), rc, after, times);
    }
    void set_jit_log(const std::string& text) const { set_jit_log_(text.c_str()); }
    [[nodiscard]] std::vector<std::string> log() const;
    // Log lines that start with `prefix`.
    [[nodiscard]] std::vector<std::string> calls(const std::string& prefix) const;
    [[nodiscard]] uint64_t live_allocations() const { return live_allocations_(); }
    [[nodiscard]] uint64_t live_bytes() const { return live_bytes_(); }

private:
    void (*reset_)() = nullptr;
    void (*set_memory_)(uint64_t, uint64_t) = nullptr;
    void (*set_name_)(const char*, int) = nullptr;
    void (*fail_)(const char*, int, int, int) = nullptr;
    void (*set_jit_log_)(const char*) = nullptr;
    const char* (*log_)() = nullptr;
    uint64_t (*live_allocations_)() = nullptr;
    uint64_t (*live_bytes_)() = nullptr;
};

}  // namespace halvoren::testing
