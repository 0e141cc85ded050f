// The records of the memory searches: the hybrid search (BM25 and vector channels fused
// by weighted reciprocal rank, then scored with similarity, recency and importance) and
// the simple recall (one weighted sum over every entry).
//
// Both run on the caller's thread with the memory index held exclusively: they refresh
// the vector spaces first and record an access on every entry they return.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pelmora/memory/memory_entry.h"

namespace pelmora {

struct MemorySearchRequest {
    std::optional<std::string> query_text;  // at most 65,536 bytes
    std::optional<std::vector<float>> query_embedding;
    std::optional<std::string> embedding_model;  // with the embedding's length: the space searched
    std::optional<std::string> namespace_name;
    std::optional<std::string> session_id;
    std::vector<std::string> tags;  // any of them; empty: no tag filter
    uint64_t limit = 10;
    uint64_t candidate_limit = 64;  // limit <= candidate_limit <= max_candidates
    uint64_t recency_half_life_secs = 0;  // 0: recency factor 1
    float rrf_constant = 20.0f;           // 1..1,000,000
    float vector_weight = 0.45f;
    float text_weight = 0.55f;
    float recency_weight = 0.0f;
    float importance_weight = 0.0f;
    float min_score = 0.0f;     // 0..1
    bool linear_fusion = false;  // base score from the raw channel scores, not the fused rank
    bool exact_vector_scan = false;
};

struct MemoryHit {
    MemoryEntry entry;  // as the index holds it, this access included
    float score = 0;
    float vector_similarity = 0;
    float lexical_score = 0;
    float recency = 0;
    bool via_association = false;
};

struct MemorySearchResult {
    std::vector<MemoryHit> hits;
    uint64_t total_memories = 0;
    uint64_t candidate_limit = 0;
    uint64_t lexical_candidates = 0;
    uint64_t vector_candidates = 0;
    uint64_t fused_candidates = 0;
    uint64_t vector_spaces_searched = 0;
    bool exact_vector_scan = false;
    bool linear_fusion = false;
};

struct RecallOptions {
    std::vector<std::string> tags;
    std::optional<std::string> namespace_name;
    std::optional<std::string> session_id;
    uint64_t recency_half_life_secs = 2'592'000;
    uint64_t expand_associations = 0;  // non-zero: add the best results' associations
    float vector_weight = 0.45f;
    float text_weight = 0.35f;
    float recency_weight = 0.1f;
    float importance_weight = 0.1f;
    float min_score = 0.0f;
};

// One ranked list for rrf_fuse: ids in rank order and the list's weight.
struct RankedList {
    std::span<const uint64_t> ids;
    float weight = 0;
};

// Weighted reciprocal rank fusion: each id gains weight / (position + k), positions from 1,
// in f32. Best first; equal scores keep the order in which the ids first appeared.
[[nodiscard]] std::vector<std::pair<uint64_t, float>> rrf_fuse(std::span<const RankedList> lists, float k,
                                                               uint64_t limit);

}  // namespace pelmora
