// PelExampleIndex: what the grounded Pel decisions need of an index of example vectors.
// The vector module's HNSW index is meant to stand behind it; keeping it an interface keeps
// this module free of the vector index. Implementations must allow concurrent searches.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

class PelExampleIndex {
public:
    virtual ~PelExampleIndex() = default;

    // Vector length the index holds.
    [[nodiscard]] virtual size_t dimension() const = 0;

    // Up to k pairs (entry id, distance), nearest first; no search-width override, no id
    // filter. Errors (a rejected query vector) are returned unchanged to the caller.
    [[nodiscard]] virtual DbResult<std::vector<std::pair<uint64_t, float>>> search(
        std::span<const float> query, size_t k) const = 0;
};

}  // namespace pelmora
