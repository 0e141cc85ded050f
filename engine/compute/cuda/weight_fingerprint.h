// A sampled 128-bit fingerprint of a weight's bytes: sixteen 8-byte words spread evenly over
// the string, mixed with its length. It reads 128 bytes whatever the size, so a VRAM cache
// lookup costs the same for a norm and a 500 MiB matrix. Two weights of one length whose
// sampled words agree share a cache entry: the cache trusts that weights differing only
// between the samples do not occur (weights are fixed model data, not adversarial input).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace halvoren::cuda {

[[nodiscard]] std::array<uint64_t, 2> weight_fingerprint(std::span<const uint8_t> bytes);

}  // namespace halvoren::cuda
