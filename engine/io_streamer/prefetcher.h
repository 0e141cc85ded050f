// Prefetcher: the layer streaming pipeline. Owns one read plan per layer, a ring of
// staging slots (VramRingBuffer), one pooled 64-byte aligned buffer per slot, and
// 1 to 8 I/O threads "halvoren-io-N" (2 MiB stacks) that execute read jobs.
//
// Per layer: not staged --fetch_layer--> in flight (slot Prefetching)
//   --job completed--> Ready (staged entry present) --acquire_layer--> InCompute
//   (bytes in a StagedLayer) --release_layer--> Ready (keep) or Empty (buffer back).
// A Ready layer may be displaced by a later fetch (its buffer is reused); a failed
// read returns its slot to Empty. After any error the prefetcher stays usable.
//
// Threads: fetch_layer / acquire_layer / release_layer / stats / shutdown are called
// from one thread at a time (the caller's). The I/O threads share only the job
// queue, the result channel and the pool.
// Lock order: job-queue mutex, then shutdown mutex. The pool mutex is never held
// with another lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/io_streamer/buffer_pool.h"
#include "engine/io_streamer/layer_read_plan.h"
#include "engine/io_streamer/stream_error.h"

namespace halvoren {

struct StreamerConfig {
    size_t ring_slots = 2;   // at least 1
    size_t io_workers = 1;   // 0 starts 1; at most 8 are started
    uint64_t coalesce_gap = kDefaultCoalesceGap;
    ReadScope read_scope = ReadScope::All;
    bool evict_os_cache = false;  // drop cached file pages of released layers
};

struct FetchOutcome {
    enum class Kind : uint8_t { Fresh = 0, Evicted = 1, AlreadyStaged = 2, AlreadyPrefetching = 3, NoFreeSlot = 4 };
    Kind kind = Kind::NoFreeSlot;
    size_t slot = 0;             // all but NoFreeSlot
    uint32_t evicted_layer = 0;  // Evicted only
};

struct PrefetchStats {
    uint64_t ring_slots = 0;
    uint64_t slot_capacity = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t bytes_loaded = 0;
    uint64_t in_compute = 0;
    uint64_t prefetching = 0;
    PoolStats pool;
    uint64_t layers_loaded = 0;
    uint64_t warm_hits = 0;
    uint64_t nvme_bytes_read = 0;
    uint64_t read_calls = 0;
    std::chrono::nanoseconds worker_io{0};
    std::chrono::nanoseconds compute_wait{0};
};

class PrefetcherCore;

// One layer handed to compute. It is a guard: dropping it without release_layer
// releases it with keep = false, so an error between acquire and release never
// leaves the slot in compute. Move-only; may outlive the prefetcher (then dropping
// only returns the buffer to the pool).
class StagedLayer {
public:
    StagedLayer(StagedLayer&& other) noexcept;
    StagedLayer& operator=(StagedLayer&& other) noexcept;
    StagedLayer(const StagedLayer&) = delete;
    StagedLayer& operator=(const StagedLayer&) = delete;
    ~StagedLayer();

    std::shared_ptr<const LayerReadPlan> plan;     // keeps `placements` alive
    std::span<const TensorPlacement> placements;   // where each tensor lies in `buffer`
    std::chrono::nanoseconds read_time{0};         // zero when served warm
    std::chrono::nanoseconds wait_time{0};         // time acquire_layer took
    PooledBuffer buffer;
    size_t slot = 0;
    uint64_t span_start = 0;
    uint64_t span_end = 0;
    uint64_t bytes_read = 0;  // 0 when warm
    uint64_t read_calls = 0;  // 0 when warm
    uint32_t layer_index = 0;
    bool warm = false;

    [[nodiscard]] std::span<const std::byte> bytes() const { return buffer->bytes(); }

private:
    friend class PrefetcherCore;
    StagedLayer(PooledBuffer b) : buffer(std::move(b)) {}
    std::weak_ptr<PrefetcherCore> owner_;
};

class Prefetcher {
public:
    // Builds the pipeline over already planned layers of the files `shard_paths`
    // (shard order) and starts its I/O threads. `layer_count` is reported by
    // LayerOutOfRange. ring_slots 0 fails with InvalidConfig.
    [[nodiscard]] static std::expected<Prefetcher, StreamError> from_plans(std::vector<std::string> shard_paths,
                                                                           std::vector<LayerReadPlan> plans,
                                                                           size_t layer_count,
                                                                           const StreamerConfig& config);

    // Plans every given layer of the model (coalesce_gap, read_scope) and builds the
    // pipeline over the model's own files: the shards it was opened from, in its order, so
    // every tensor's shard index names the file it was found in.
    [[nodiscard]] static std::expected<Prefetcher, StreamError> create(const GgufModel& model,
                                                                       std::span<const LayerTensors> layers,
                                                                       const StreamerConfig& config);

    Prefetcher(Prefetcher&&) noexcept = default;
    Prefetcher& operator=(Prefetcher&&) noexcept;
    ~Prefetcher();

    // Makes sure the layer is staged or being staged; never waits for a read.
    [[nodiscard]] std::expected<FetchOutcome, StreamError> fetch_layer(uint32_t layer);
    // The layer's staged bytes, waiting for its read when needed.
    [[nodiscard]] std::expected<StagedLayer, StreamError> acquire_layer(uint32_t layer);
    // Hands the layer back: keep leaves it staged (warm), otherwise its slot is freed.
    [[nodiscard]] std::expected<void, StreamError> release_layer(StagedLayer layer, bool keep);
    [[nodiscard]] PrefetchStats stats() const;
    // Stops the I/O threads after they finish queued jobs; a second call returns at once.
    void shutdown();

    [[nodiscard]] size_t io_thread_count() const;

private:
    explicit Prefetcher(std::shared_ptr<PrefetcherCore> core) : core_(std::move(core)) {}
    std::shared_ptr<PrefetcherCore> core_;
};

}  // namespace halvoren
