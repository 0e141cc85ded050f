// Synthetic benchmark models: small llama-architecture GGUF files that bench-model writes
// when it is given no model. Every weight is a fixed function of its position, so every
// run writes the same bytes.
//
// Two variants: "Halvoren-Bench-Dense-256" and "Halvoren-Bench-MoE-4x256" (4 experts, 2
// used per token). Both have 4 layers, width 256, 8 heads over 4 KV heads, feed-forward
// 512, context 256 and 32 embedding rows; no tokenizer metadata and no output projection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

// The file's name for a kind word and process id: halvoren_bench_synthetic_{kind}_{pid}.gguf.
[[nodiscard]] std::string synthetic_model_file_name(std::string_view kind, uint32_t process_id);

// The whole file in memory. Exactly "moe" selects the mixture-of-experts variant; every
// other word, the empty one included, the dense variant.
[[nodiscard]] std::vector<uint8_t> build_synthetic_model(std::string_view kind);

// Builds the file and writes it in one piece into a fresh private folder (mkdtemp, mode
// 0700) under the system temporary folder, keeping the file name above. Returns the
// file's path. The only error is the folder's or the write's (RuntimeError::Io); a file
// cut short by a failed write stays.
[[nodiscard]] std::expected<std::string, RuntimeError> write_synthetic_model(std::string_view kind);

// Removes a file written by write_synthetic_model and its private folder.
[[nodiscard]] std::expected<void, RuntimeError> remove_synthetic_model(const std::string& path);

// rows × 272 bytes: rows of 256 values 0.25 × sin(float(19·i + 7·j) × 0.05 + phase), Q8_0.
[[nodiscard]] std::vector<uint8_t> write_synthetic_q8_0_rows(uint64_t rows, float phase);
// rows × row_len / 32 × 18 bytes: values 0.25 × cos(float(13·i + 5·j) × 0.04 + phase),
// Q4_0. row_len is a non-zero multiple of 32.
[[nodiscard]] std::vector<uint8_t> write_synthetic_q4_0_rows(uint64_t rows, uint64_t row_len, float phase);

// One metadata entry: key length, key, value type (8 text, 4 u32), value.
void write_gguf_kv_string(std::vector<uint8_t>& buffer, std::string_view key, std::string_view text);
void write_gguf_kv_u32(std::vector<uint8_t>& buffer, std::string_view key, uint32_t value);

}  // namespace halvoren
