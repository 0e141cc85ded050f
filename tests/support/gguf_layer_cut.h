// Writes a copy of a GGUF model that keeps only its first layers: the "blk.N." tensors
// with N below the count are copied byte for byte with the global tensors, and
// "{arch}.block_count" is set to the count. Used to make a draft model from a real one.
#pragma once

#include <cstdint>
#include <string>

namespace halvoren::testing {

// Empty on success, else what went wrong.
[[nodiscard]] std::string write_first_layers(const std::string& source, const std::string& target, uint32_t layers);

}  // namespace halvoren::testing
