// How a byte-level vocabulary cuts text into pieces before merging. Models with byte-level
// vocabularies were trained on pieces cut by their own pre-tokenizer, which the GGUF file
// names in "tokenizer.ggml.pre"; the choice is made once when the tokenizer is built.
//
// Every split here is a hand-written matcher that gives the same pieces as the model
// family's published split expression (leftmost alternative first, greedy runs):
//   gpt2    's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//   llama3  (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//           ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   qwen2   as llama3, but one \p{N} per piece
// \p{L} and \p{N} are the Unicode general categories, \s is White_Space (ICU's data).
// Unknown or absent names keep the fixed character-class table (`split_byte_level_pieces`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvoren {

enum class PreTokenizer : uint8_t {
    fixed_table,  // the vocabulary names no split we know
    gpt2,
    llama3,
    qwen2,
};

// The split a "tokenizer.ggml.pre" value names, or nothing for a name we do not know.
[[nodiscard]] std::optional<PreTokenizer> pre_tokenizer_from_name(std::string_view name);

// A short name for messages: "fixed", "gpt-2", "llama-bpe", "qwen2".
[[nodiscard]] std::string_view pre_tokenizer_name(PreTokenizer pre);

// The pieces of one text segment, in order; together they cover the segment exactly.
// Invalid UTF-8 bytes count as symbols, one byte each. `fixed_table` gives the pieces of
// `split_byte_level_pieces`.
[[nodiscard]] std::vector<std::string_view> split_pre_tokenizer_pieces(PreTokenizer pre, std::string_view segment);

}  // namespace halvoren
