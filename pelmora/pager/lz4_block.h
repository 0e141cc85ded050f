// The LZ4 block format (token, literal-length bytes, literals, 2-byte LE offset, match-length
// bytes), with this engine's own compressor choices, and the page envelope around it.
//
// Stored pages depend on two choices that differ from the reference end-of-block rule: a
// block may end with a match that reaches the last input byte, followed by a lone 0x00 token.
// Our decoder accepts those; blocks that end in literals decode with any LZ4 decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

[[nodiscard]] std::vector<std::byte> lz4_compress_block(std::span<const std::byte> input);
// Decodes until `expected_size` bytes are out or the input ends; trailing input is ignored.
// The output may be shorter than expected_size; the caller checks its length.
[[nodiscard]] DbResult<std::vector<std::byte>> lz4_decompress_block(std::span<const std::byte> block,
                                                                    size_t expected_size);

inline constexpr std::byte kEnvelopeMarker{0x50};

// The bytes to store for a page: an unpadded envelope (marker, method 1, page size, block)
// when it leaves the page's last 40 bytes free, else a copy of the raw page.
[[nodiscard]] std::vector<std::byte> compress_page(std::span<const std::byte> page);
// A stored page back to its image; anything that is not a well-formed envelope is raw.
[[nodiscard]] DbResult<std::vector<std::byte>> decompress_page(std::span<const std::byte> stored, uint32_t page_size);

}  // namespace pelmora
