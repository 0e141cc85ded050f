// Text and Markdown documents as tables of overlapping chunks, one row per chunk, with
// the columns chunk_id, source, page, chunk_index, heading, content, char_count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/lakehouse/lake_table.h"

namespace pelmora {

struct DocumentChunk {
    std::string source;   // the file's name
    std::string heading;  // the heading of the section the chunk comes from
    std::string content;
    uint64_t page = 1;
    uint64_t chunk_index = 0;  // position among all chunks of the file, from 0
};

inline constexpr size_t kLakeChunkSize = 1200;
inline constexpr size_t kLakeChunkOverlap = 150;

// The file read whole (at most kMaxLakeSourceBytes) as UTF-8, in sections: one for plain
// text, one per heading when the file's extension is md or markdown (any case).
// Not UTF-8, or unreadable: Io.
[[nodiscard]] DbResult<std::vector<DocumentChunk>> read_document_chunks(const std::string& path, size_t chunk_size,
                                                                        size_t overlap);

// Cuts by characters: windows of chunk_size (at least 64), ending at a line feed, blank,
// '.', '!' or '?' in the window's second half when there is one, the next window starting
// min(overlap, window / 2) characters back.
[[nodiscard]] std::vector<std::string> chunk_text(std::string_view text, size_t chunk_size, size_t overlap);

[[nodiscard]] LakeTable document_chunk_rows(const std::vector<DocumentChunk>& chunks);

}  // namespace pelmora
