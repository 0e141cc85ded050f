#include "pelmora/crypto/crc32.h"

#include <zlib.h>

namespace pelmora {

uint32_t crc32_dispatch(std::span<const std::byte> data, uint32_t running) {
    // zlib selects its fastest routine for this machine itself; feed it in chunks that fit uInt.
    uLong crc = running;
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    size_t left = data.size();
    while (left > 0) {
        uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = ::crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace pelmora
