// Facts about this machine: logical processors, physical memory, the CPU's name and the
// SIMD features the kernels choose from. Every call asks the system again; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Logical processors this process may run on (sched_getaffinity); 0 when unknown.
[[nodiscard]] uint64_t logical_processor_count();
// Distinct (package, core) pairs among those processors (sysfs topology); 0 when unknown.
[[nodiscard]] uint64_t physical_core_count();

struct MemoryStatus {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
};

// MemTotal and MemAvailable of /proc/meminfo; none when it cannot be read or parsed.
[[nodiscard]] std::optional<MemoryStatus> read_memory_status();
// The same from a /proc/meminfo text ("Key:   value kB" lines). MemAvailable falls back to
// MemFree on kernels that lack it.
[[nodiscard]] std::optional<MemoryStatus> parse_meminfo(std::string_view text);

// The "model name" of /proc/cpuinfo's first processor, trimmed; empty when unknown.
[[nodiscard]] std::string cpu_model_name();

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512 = false;  // AVX-512 F, BW, VL and DQ, with AVX2
};

// From the CPU and the OS's saved-state support (__builtin_cpu_supports), probed once per
// process.
[[nodiscard]] CpuFeatures cpu_features();

}  // namespace platform
