// Hybrid search over stored chunks: BM25 (k1 1.5, b 0.75) over the word terms of a chunk's
// file name, section title and text, blended with the share of the query's character
// trigrams found in the chunk text; all arithmetic in 32-bit floats. Nothing is indexed:
// every call rebuilds the counts from the chunks it is given. Pure functions; any thread.
// Letters and digits are ICU's Alphabetic and Numeric properties, lower-casing ICU's full
// mapping (platform/unicode.h), so results follow the ICU Unicode version.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/local_store/store_records.h"

namespace halvoren {

// Lower-cased runs of letters and digits of at least 2 characters, in text order, repeats kept.
[[nodiscard]] std::vector<std::string> split_terms(std::string_view text);

// Every 3-character window (not three spaces) of the text lower-cased with only letters,
// digits and U+0020 kept; empty below 3 kept characters.
[[nodiscard]] std::set<std::string> char_trigrams(std::string_view text);

// 0.28 x trigram share + 0.72 x BM25 / (BM25 + 2), in 32-bit floats.
[[nodiscard]] float search_score(float trigram_share, float bm25);
// A chunk is kept when its score is above 0.02 (strictly, as 32-bit floats).
[[nodiscard]] bool search_score_kept(float score);

// 0 counts as 1; more than 20 as 20.
[[nodiscard]] uint64_t effective_search_limit(uint64_t limit);

// Ranks `candidates` (in store order) for a query already trimmed and not blank, keeps the
// scores above 0.02, sorts them stably by score (larger first, IEEE total order) and cuts to
// `limit` (already effective); then the first-chunk rule for overview questions.
[[nodiscard]] std::vector<RagHit> rank_chunks(std::span<const StoredChunk* const> candidates, std::string_view query,
                                              uint64_t limit);

}  // namespace halvoren
