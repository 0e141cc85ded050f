// Figures about this process for leak checks and benchmarks: open descriptors and
// resident memory, read from /proc. 0 when /proc cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

[[nodiscard]] size_t open_descriptor_count();
// Current resident set size in bytes.
[[nodiscard]] uint64_t resident_bytes();
// Peak resident set size (VmHWM) in bytes.
[[nodiscard]] uint64_t peak_resident_bytes();

}  // namespace platform
