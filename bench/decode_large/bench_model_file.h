// Llama GGUF files of real shape with random weights for decode_large. Written once under a
// cache folder and reused while their size matches; a file is written beside its final name
// and renamed into place, so an interrupted write never leaves a file that looks finished.
// Blocks are random bytes with every f16 scale patched to a small finite value, so the
// forward stays finite through all layers. The vocabulary is the byte-fallback one the
// runtime would make up for the embedding rows, written out so that other GGUF readers load
// the files too.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/ggml_type.h"

namespace halvoren::bench {

struct ModelShape {
    const char* name;  // "1B", "7B"
    uint64_t width, layers, ffn, heads, kv_heads, vocab;
};

inline constexpr ModelShape kShape1B{"1B", 2048, 22, 5632, 32, 4, 32000};
inline constexpr ModelShape kShape7B{"7B", 4096, 32, 11008, 32, 32, 32000};

// The file type's name in a file name and in reports: "q4_0", "q4_k", "q8_0".
[[nodiscard]] const char* weight_type_word(GgmlType type);

// Weight bytes one decode step reads: every layer tensor and the output matrix.
[[nodiscard]] uint64_t token_weight_bytes(const ModelShape& shape, GgmlType type);
// The part of them in tensors of `tensor_type` (a Q4_K file's output matrix is Q6_K).
[[nodiscard]] uint64_t token_weight_bytes_in(const ModelShape& shape, GgmlType type, GgmlType tensor_type);

// Fused f32 lane operations one token's layer products take in the kernels' fixed summation
// order (each weight-activation product one multiply or FMA lane, plus the scale FMAs: 1.25 per
// product for Q4_0 and Q8_0, 1.5 for Q4_K and Q6_K); the output matrix is left out, as a
// prompt runs it for its last token only.
[[nodiscard]] double token_fused_lanes(const ModelShape& shape, GgmlType type);

// The path of the cached file under `dir`, written first when missing or of the wrong size.
// Q4_K files keep their output matrix in Q6_K, as quantised models of this type do. Stops the
// program when the file cannot be written (a benchmark has nothing to fall back to).
[[nodiscard]] std::string ensure_model_file(const std::string& dir, const ModelShape& shape, GgmlType type);

}  // namespace halvoren::bench
