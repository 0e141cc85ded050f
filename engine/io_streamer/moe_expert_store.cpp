/*
 * Serves single experts from memory or from the shard files. get asks the LRU cache first; on a
 * miss it plans the reads, lays the slices out in one aligned buffer, reads them and then offers
 * the payload to the cache. The cache tracks keys and byte sizes while payloads_ holds the bytes,
 * so both must change together. A payload the cache refuses goes to bypass_ until the next miss
 * that loads successfully replaces or drops it.
 */
#include "engine/io_streamer/moe_expert_store.h"

#include <limits>

#include "platform/aligned_memory.h"

namespace halvoren {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t round_up_64(uint64_t v) { return v > kMax - 63 ? kMax & ~uint64_t{63} : (v + 63) & ~uint64_t{63}; }

}  // namespace

std::expected<MoeExpertStore, StreamError> MoeExpertStore::open_layers(const std::vector<std::string>& shard_paths,
                                                                       std::vector<ExpertLayer> layers,
                                                                       std::optional<uint32_t> expert_count,
                                                                       uint64_t budget_bytes) {
    auto reader = GgufFileReader::open_paths(shard_paths, ReadAccess::Random);
    if (!reader) return std::unexpected(reader.error());
    MoeExpertStore store(std::move(*reader), budget_bytes);
    store.layer_count_ = layers.size();
    for (ExpertLayer& l : layers) {
        const uint32_t index = l.layer_index;
        // With a repeated layer index the last entry wins, while layer_count_ still counts every
        // entry given.
        store.layers_.insert_or_assign(index, std::move(l));
    }
    store.expert_count_ = expert_count;
    return store;
}

std::expected<MoeExpertStore, StreamError> MoeExpertStore::open(std::shared_ptr<const GgufModel> model,
                                                                std::shared_ptr<const ModelLayout> layout,
                                                                uint64_t budget_bytes) {
    std::vector<ExpertLayer> layers;
    layers.reserve(layout->layers.size());
    for (const LayerTensors& l : layout->layers) {
        ExpertLayer e{l.layer_index, l.expert_bytes, {}};
        for (const auto& [index, role] : l.tensors) {
            // Tensors of other roles are left out here, and an index outside the model's table is
            // skipped rather than read out of range.
            if (role != TensorRole::FfnExpert || index >= model->tensors.size()) continue;
            const GgufTensorInfo& t = model->tensors[index];
            e.tensors.push_back({index, t.name, t.n_dims, t.dims, t.abs_offset, t.byte_size, t.shard_index, role});
        }
        layers.push_back(std::move(e));
    }
    return open_layers(model->shard_paths, std::move(layers), layout->meta.expert_count, budget_bytes);
}

std::expected<ExpertFetch, StreamError> MoeExpertStore::get(uint32_t layer, uint32_t expert) {
    const MoeKey key{layer, expert};
    // A hit needs both the key in the cache and the bytes in payloads_; if either is absent the
    // expert is loaded again.
    if (cache_.get(layer, expert)) {
        if (auto it = payloads_.find(key); it != payloads_.end()) {
            hits_ = sat_add(hits_, 1);
            bytes_from_cache_ = sat_add(bytes_from_cache_, it->second.bytes);
            // Points into the map's own element. Rehashing an unordered_map leaves it in place,
            // but evicting the key destroys it.
            return ExpertFetch{{}, std::chrono::nanoseconds{0}, &it->second, true};
        }
    }
    auto lit = layers_.find(layer);
    if (lit == layers_.end()) return std::unexpected(StreamError::layer_out_of_range(layer, layer_count_));
    auto plan = plan_expert_reads(lit->second, expert, expert_count_);
    if (!plan) return std::unexpected(plan.error());

    ExpertPayload payload;
    payload.layer_index = layer;
    payload.expert_id = expert;
    uint64_t cursor = 0;
    for (const ExpertRead& r : plan->reads) {
        // Each slice starts at a multiple of 64. Lengths 100 and 50 give offsets 0 and 128 and a
        // buffer of 178 bytes, while payload.bytes is the plan's total of 150.
        const uint64_t offset = round_up_64(cursor);
        payload.slices.push_back({r.tensor_index, offset, r.length, r.role, r.whole_tensor});
        cursor = sat_add(offset, r.length);
    }
    // Zeroed memory gives the padding between slices a defined content.
    payload.data = AlignedBuffer::zeroed(cursor, 64);
    payload.data.set_len(cursor);
    payload.bytes = plan->total_bytes;

    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < plan->reads.size(); ++i) {
        const ExpertRead& r = plan->reads[i];
        // slices[i] was built from reads[i] in the loop above, so one index serves both. A failure
        // returns before the counters, cache and bypass_ are touched, and the partly filled
        // payload is dropped.
        auto calls =
            reader_.read_exact_at(r.shard_index, r.file_offset, payload.data.data() + payload.slices[i].offset, r.length);
        if (!calls) return std::unexpected(calls.error());
        // Drop the cached file pages of what was just read: the payload holds the bytes now.
        if (r.length != 0) reader_.trim_working_set(r.shard_index, r.file_offset, r.length, trim_after_reads_);
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto read_time = elapsed.count() < 0 ? std::chrono::nanoseconds{0}
                                               : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);

    misses_ = sat_add(misses_, 1);
    bytes_loaded_ = sat_add(bytes_loaded_, plan->total_bytes);
    load_time_ += read_time;

    // The cache is charged the bytes read, without the padding between slices.
    CacheInsert ins = cache_.insert(layer, expert, plan->total_bytes);
    bool freed = false;
    // The cache has already forgotten these keys; erasing their payloads keeps payloads_ in step
    // and frees the memory. This runs before the key list is moved into the result below.
    for (const MoeKey& k : ins.evicted) freed |= payloads_.erase(k) > 0;
    ExpertFetch out{std::move(ins.evicted), read_time, nullptr, false};
    if (ins.inserted) {
        freed |= bypass_.has_value();
        // An earlier oversized payload is dropped once a cached one is loaded, which ends the life
        // of the pointer handed out for it.
        bypass_.reset();
        auto [it, _] = payloads_.insert_or_assign(key, std::move(payload));
        out.payload = &it->second;
    } else {
        freed |= bypass_.has_value();
        // Replaces the previous oversized payload, so at most one exists outside the budget.
        bypass_ = std::move(payload);
        out.payload = &*bypass_;
    }
    if (freed) platform::release_free_heap();  // whole payload buffers went back to the heap
    return out;
}

}  // namespace halvoren
