#include "pelmora/vector/hnsw_index_map.h"

namespace pelmora {

std::vector<std::pair<std::string, HnswSnapshot>> HnswIndexMap::snapshots() const {
    std::vector<std::pair<std::string, HnswSnapshot>> out;
    out.reserve(indexes_.size());
    for (const auto& [key, index] : indexes_) out.emplace_back(key, index.snapshot());
    return out;
}

bool HnswIndexMap::restore(std::string key, HnswSnapshot snapshot) {
    auto index = HnswIndex::from_snapshot(std::move(snapshot));
    if (!index) return false;
    indexes_.insert_or_assign(std::move(key), std::move(*index));
    return true;
}

DbResult<void> HnswIndexMap::rebuild(std::string key, uint64_t dimensions,
                                     std::vector<std::pair<uint64_t, std::vector<float>>> vectors) {
    HnswIndex index(dimensions, DistanceMetric::Cosine);
    for (const auto& [id, v] : vectors) {
        if (auto r = index.insert(id, v); !r) return r;
    }
    indexes_.insert_or_assign(std::move(key), std::move(index));
    return {};
}

HnswIndex* HnswIndexMap::find(std::string_view key) {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
}

const HnswIndex* HnswIndexMap::find(std::string_view key) const {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
}

}  // namespace pelmora
