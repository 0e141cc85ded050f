// MoeExpertStore: reads the experts the router chose, one at a time, and keeps
// recently used ones in memory up to a byte budget (MoeCache keeps the LRU order).
// A payload larger than the whole budget is never cached; the store holds only the
// latest such payload. Used from the layer executor's thread only; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/io_streamer/aligned_buffer.h"
#include "engine/io_streamer/expert_reads.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/scheduler/moe_cache.h"

namespace halvoren {

struct ExpertSlice {
    size_t tensor_index = 0;
    uint64_t offset = 0;  // in the payload's data, a multiple of 64
    uint64_t length = 0;
    TensorRole role = TensorRole::FfnExpert;
    bool whole_tensor = false;
};

struct ExpertPayload {
    std::vector<ExpertSlice> slices;  // in the order of the sorted reads
    AlignedBuffer data;               // 64-byte aligned; len = capacity = end of the last slice
    uint32_t layer_index = 0;
    uint32_t expert_id = 0;
    uint64_t bytes = 0;  // sum of slice lengths
};

struct ExpertFetch {
    std::vector<MoeKey> evicted;  // keys this call evicted from the cache
    std::chrono::nanoseconds read_time{0};
    const ExpertPayload* payload = nullptr;  // valid until the store is next used
    bool hit = false;
};

class MoeExpertStore {
public:
    static constexpr uint64_t kDefaultBudget = 256ull * 1024 * 1024;

    // Opens the model's own files (the shards it was opened from; random-access hint) over
    // the layout's layers; the model's "{arch}.expert_count" bounds expert ids when present.
    [[nodiscard]] static std::expected<MoeExpertStore, StreamError> open(std::shared_ptr<const GgufModel> model,
                                                                         std::shared_ptr<const ModelLayout> layout,
                                                                         uint64_t budget_bytes);
    // Opens the shard files (random-access hint) over the given layers.
    [[nodiscard]] static std::expected<MoeExpertStore, StreamError> open_layers(
        const std::vector<std::string>& shard_paths, std::vector<ExpertLayer> layers,
        std::optional<uint32_t> expert_count, uint64_t budget_bytes);

    // Expert `expert` of layer `layer`, from memory or storage. A failure changes
    // none of the store's counters and no cached key.
    [[nodiscard]] std::expected<ExpertFetch, StreamError> get(uint32_t layer, uint32_t expert);

    [[nodiscard]] const MoeCache& cache() const { return cache_; }
    [[nodiscard]] uint64_t hits() const { return hits_; }
    [[nodiscard]] uint64_t misses() const { return misses_; }
    [[nodiscard]] uint64_t bytes_loaded() const { return bytes_loaded_; }
    [[nodiscard]] uint64_t bytes_from_cache() const { return bytes_from_cache_; }
    [[nodiscard]] std::chrono::nanoseconds load_time() const { return load_time_; }
    [[nodiscard]] size_t cached_payloads() const { return payloads_.size(); }

private:
    MoeExpertStore(GgufFileReader reader, uint64_t budget) : cache_(budget), reader_(std::move(reader)) {}

    MoeCache cache_;
    GgufFileReader reader_;
    std::map<uint32_t, ExpertLayer> layers_;
    size_t layer_count_ = 0;
    std::optional<uint32_t> expert_count_;
    std::unordered_map<MoeKey, ExpertPayload, MoeKeyHash> payloads_;
    std::optional<ExpertPayload> bypass_;
    uint64_t misses_ = 0;
    uint64_t hits_ = 0;
    uint64_t bytes_loaded_ = 0;
    uint64_t bytes_from_cache_ = 0;
    std::chrono::nanoseconds load_time_{0};
    bool trim_after_reads_ = true;
};

}  // namespace halvoren
