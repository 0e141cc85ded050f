// Document hashing and chunking for the project stores. Both functions are pure: they take
// text and give new values, keep no state and touch no file. Sizes and counts are in
// Unicode scalar values (characters), not bytes; white space is the Unicode White_Space
// property (ICU, see platform/unicode.h), so stored chunk boundaries follow its version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::retrieval {

struct DocChunk {
    std::string section_title;  // heading the chunk starts under; at most 120 characters, may be empty
    std::string text;           // trimmed, never empty, at most the effective chunk size
    uint64_t index = 0;         // position in the document's chunk list, from 0
};

// Cuts UTF-8 text (invalid bytes read as U+FFFD) into chunks in document order. Chunk sizes
// below 200 count as 200; the overlap is capped at half the size. Empty when there is
// nothing to index.
[[nodiscard]] std::vector<DocChunk> chunk_document(std::string_view text, uint64_t chunk_size, uint64_t overlap);

// SHA-256 of the bytes as given, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace halvoren::retrieval
