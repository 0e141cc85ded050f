/*
 * Collects processor, memory and SIMD facts from the Linux scheduler mask, sysfs, /proc and the
 * compiler's CPU probe. The /proc readers load the whole text first and then walk it line by line
 * with string views, so the parsing never touches the file itself. Failures do not throw or log:
 * they come back as 0, an empty string or no value. Only the SIMD probe keeps its result, in a
 * function static.
 */
#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace platform {

namespace {

std::string read_small_file(const char* path) {
    // Read to end of stream because /proc files report a size of 0. An unreadable file and an
    // empty one both give an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "   24682168 kB" -> bytes; none when it is not a number.
std::optional<uint64_t> parse_kib(std::string_view value) {
    // from_chars skips no leading blanks, so the padding must go first.
    value = trim_ascii(value);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end == value.data()) return std::nullopt;
    std::string_view unit = trim_ascii(std::string_view(end, value.data() + value.size() - end));
    // Scale 0 marks an unknown unit and rejects the value. "24682168 kB" gives 24682168 * 1024 =
    // 25274540032, while a bare number counts as bytes.
    uint64_t scale = unit == "kB" ? 1024 : (unit.empty() ? 1 : 0);
    if (scale == 0) return std::nullopt;
    // Saturates, since a wrapped product would look like a small amount of memory.
    if (n > UINT64_MAX / scale) return UINT64_MAX;
    return n * scale;
}

}  // namespace

uint64_t logical_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask is narrower than the machine when the process is pinned: bound to 2 of 16
    // processors, this gives 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint64_t>(n);
    }
    // Reached when the mask cannot be read, for example because the kernel's mask is larger than
    // cpu_set_t. This counts online processors, pinned or not.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

namespace {
std::optional<long> read_sysfs_number(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    long v = 0;
    const bool ok = std::fscanf(f, "%ld", &v) == 1;
    std::fclose(f);
    return ok ? std::optional<long>(v) : std::nullopt;
}
}  // namespace

uint64_t physical_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    // Core ids may repeat in another package, so the pair is the key. Hardware threads of one core
    // share a pair: 8 processors on 4 two-thread cores leave 4 entries.
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const auto package = read_sysfs_number(base + "physical_package_id");
        const auto core = read_sysfs_number(base + "core_id");
        // One unreadable processor makes the whole count unknown rather than too low.
        if (!package || !core) return 0;
        cores.emplace(*package, *core);
    }
    return cores.size();
}

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
    std::optional<uint64_t> total, available, free;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (key == "MemTotal") total = parse_kib(value);
        else if (key == "MemAvailable") available = parse_kib(value);
        else if (key == "MemFree") free = parse_kib(value);
    }
    if (!total) return std::nullopt;
    MemoryStatus st;
    st.total_bytes = *total;
    // A MemAvailable line that does not parse also falls back to MemFree, and to 0 if that is
    // absent too.
    st.available_bytes = available ? *available : free.value_or(0);
    return st;
}

std::optional<MemoryStatus> read_memory_status() {
    std::string text = read_small_file("/proc/meminfo");
    if (text.empty()) return std::nullopt;
    return parse_meminfo(text);
}

std::string cpu_model_name() {
    std::string text = read_small_file("/proc/cpuinfo");
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The key is padded with a tab before its colon, so it is trimmed before comparing. The
        // result is copied because the view points into the local text.
        if (trim_ascii(line.substr(0, colon)) == "model name") return std::string(trim_ascii(line.substr(colon + 1)));
    }
    return {};
}

CpuFeatures cpu_features() {
    // libgcc's probe checks XGETBV for the OS-enabled register state before it reports AVX,
    // AVX2, FMA or the AVX-512 features.
    static const CpuFeatures features = [] {
        __builtin_cpu_init();
        CpuFeatures f;
        f.avx2 = __builtin_cpu_supports("avx2");
        f.fma = __builtin_cpu_supports("fma");
        f.f16c = __builtin_cpu_supports("f16c");
        f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
        return f;
    }();
    return features;
}

}  // namespace platform
