// CRC-32 (IEEE 802.3 / zlib: reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF). Used for the database header, log headers and frames, and by upper
// layers for fingerprints. The result never depends on which implementation ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmora {

// CRC-32 of `data`, continuing `running` (the CRC-32 of the bytes before, 0 for none).
[[nodiscard]] uint32_t crc32_dispatch(std::span<const std::byte> data, uint32_t running = 0);

}  // namespace pelmora
