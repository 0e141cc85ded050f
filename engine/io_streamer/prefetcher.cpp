/*
 * Reads layers ahead of use on background threads and hands their bytes to the caller. fetch_layer
 * reserves a ring slot and queues a job carrying a plan and a buffer; a thread fills the buffer
 * and sends a result; a later fetch or acquire collects it and marks the slot ready. acquire_layer
 * moves the bytes out as a StagedLayer, and releasing that, explicitly or by its destructor, ends
 * the slot's compute state and either keeps the bytes staged or returns the buffer to the pool.
 * Ring, staged entries and counters are caller-side state without a lock.
 */
#include "engine/io_streamer/prefetcher.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "engine/io_streamer/bounded_queue.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/scheduler/vram_ring_buffer.h"
#include "platform/named_thread.h"

namespace halvoren {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr size_t kMaxIoThreads = 8;
constexpr size_t kIoStackBytes = 2 * 1024 * 1024;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
void sat_inc(uint64_t& v) { v = sat_add(v, 1); }
std::chrono::nanoseconds sat_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    using Rep = std::chrono::nanoseconds::rep;
    // Only the upper end is guarded, so b must not be negative: the subtraction below would
    // overflow. The durations added here are clamped to 0 or more, or are sums of such values.
    constexpr Rep kRepMax = std::numeric_limits<Rep>::max();
    return std::chrono::nanoseconds{a.count() > kRepMax - b.count() ? kRepMax : a.count() + b.count()};
}

// The bytes of a Ready slot.
struct StagedEntry {
    std::shared_ptr<const LayerReadPlan> plan;
    std::chrono::nanoseconds read_time{0};
    PooledBuffer buffer;
    uint64_t span_start = 0;
    uint64_t span_end = 0;
    uint64_t bytes_read = 0;
    uint64_t read_calls = 0;
    bool kept = false;  // put back by release_layer(keep), not read
};

// One read for an I/O thread. The job owns the buffer while it is queued and read, so the caller
// and the thread do not share it.
struct ReadJob {
    std::shared_ptr<const LayerReadPlan> plan;
    PooledBuffer buffer;
    size_t slot = 0;
    uint32_t layer = 0;
};

// Layer and slot are carried outside the outcome, so that a failed read can still be matched to
// its slot and the slot given up.
struct ReadResult {
    uint32_t layer = 0;
    size_t slot = 0;
    std::expected<StagedEntry, StreamError> outcome;
};

// Jobs from the caller to the I/O threads. The shutdown flag has its own mutex,
// taken only while `mutex` is held (lock order: queue, then shutdown).
struct JobQueue {
    explicit JobQueue(size_t capacity) : jobs(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    BoundedQueue<ReadJob> jobs;  // guarded by mutex
    std::mutex shutdown_mutex;
    bool shutdown = false;       // guarded by shutdown_mutex
};

// Results from the I/O threads to the caller; unbounded in principle, but at most
// one result per Prefetching slot is ever outstanding, so it never grows.
struct ResultChannel {
    explicit ResultChannel(size_t capacity) : results(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    BoundedQueue<ReadResult> results;  // guarded by mutex
    size_t senders = 0;                // guarded by mutex: I/O threads still running

    void send(ReadResult r) {
        {
            std::lock_guard lock(mutex);
            results.push(std::move(r));
        }
        // Notified after the lock is released, so the woken caller does not at once block on the
        // mutex.
        cv.notify_one();
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex);
            --senders;
        }
        // The waiting condition also depends on senders: without this wake-up a caller in recv
        // would sleep on after the last thread has ended.
        cv.notify_all();
    }
    std::optional<ReadResult> try_recv() {
        std::lock_guard lock(mutex);
        if (results.empty()) return std::nullopt;
        return results.pop();
    }
    // None when every sender has ended and nothing is left.
    std::optional<ReadResult> recv() {
        std::unique_lock lock(mutex);
        // Results are looked at before the sender count matters, so one sent just before the last
        // thread ended is still delivered.
        cv.wait(lock, [&] { return !results.empty() || senders == 0; });
        if (results.empty()) return std::nullopt;
        return results.pop();
    }
};

// Body of each I/O thread. It takes one job at a time, reads it with its own reader and sends
// exactly one result for it, good or failed, since acquire_layer waits for that result.
void io_thread_main(GgufFileReader reader, std::shared_ptr<JobQueue> queue, std::shared_ptr<ResultChannel> channel) {
    for (;;) {
        std::optional<ReadJob> job;
        {
            std::unique_lock lock(queue->mutex);
            for (;;) {
                if (!queue->jobs.empty()) {
                    job.emplace(queue->jobs.pop());
                    break;
                }
                // Queued jobs always run first: the flag is only looked at when empty.
                bool stop;
                {
                    std::lock_guard s(queue->shutdown_mutex);
                    stop = queue->shutdown;
                }
                if (stop) {
                    // The queue mutex is given up before drop_sender takes the channel's mutex, so
                    // this thread does not hold both.
                    lock.unlock();
                    channel->drop_sender();
                    return;
                }
                // Gives up the mutex while asleep and holds it again on return. The loop then
                // checks jobs and flag anew, which also covers wake-ups without cause.
                queue->cv.wait(lock);
            }
        }
        // std::expected needs some value at the start; both branches below replace this one.
        ReadResult result{job->layer, job->slot, std::unexpected(StreamError::worker_disconnected())};
        // Runs with no lock held, so other threads can take jobs and the caller can queue more
        // during a long read.
        auto stats = reader.read_plan(*job->plan, *job->buffer);
        if (stats) {
            // The plan pointer is copied into the entry, not moved, so this reference stays valid
            // while the entry is built.
            const LayerReadPlan& p = *job->plan;
            result.outcome = StagedEntry{job->plan,       stats->elapsed, std::move(job->buffer), p.span_start,
                                         p.span_end,      stats->bytes,   stats->read_calls,       false};
        } else {
            result.outcome = std::unexpected(stats.error());
        }
        // Done before the send, so the buffer is already back when the caller learns of the
        // failure.
        job.reset();  // a failed read's buffer goes back to the pool here
        channel->send(std::move(result));
    }
}

}  // namespace

// The state behind a Prefetcher. Each slot index names the same slot in ring_, staged_ and
// in_flight_: a queued read sets in_flight_, its completion fills staged_, and hand_out empties
// staged_ while the caller holds the bytes. The I/O threads touch only the queue, the channel and
// what their jobs carry, so the other members need no lock but must be used by one caller at a
// time. It is held by shared_ptr, so that a StagedLayer can refer back to it weakly.
class PrefetcherCore : public std::enable_shared_from_this<PrefetcherCore> {
public:
    PrefetcherCore(const StreamerConfig& config, GgufFileReader reader, size_t layer_count, uint64_t slot_capacity,
                   uint64_t buffer_size)
        : config_(config),
          reader_(std::move(reader)),
          ring_(config.ring_slots, slot_capacity),
          staged_(config.ring_slots),
          in_flight_(config.ring_slots),
          pool_(BufferPool::create(config.ring_slots, buffer_size)),
          queue_(std::make_shared<JobQueue>(config.ring_slots)),
          channel_(std::make_shared<ResultChannel>(config.ring_slots)),
          layer_count_(layer_count) {}

    // Joins the threads before the members go, which also covers a start_threads that failed
    // halfway.
    ~PrefetcherCore() { shutdown(); }

    std::map<uint32_t, std::shared_ptr<const LayerReadPlan>> plans;

    std::expected<void, StreamError> start_threads(const std::vector<std::string>& shard_paths) {
        // 0 workers becomes 1, since without a thread no job would be read; 20 becomes 8.
        const size_t n = config_.io_workers == 0 ? 1 : std::min(config_.io_workers, kMaxIoThreads);
        for (size_t k = 0; k < n; ++k) {
            auto reader = GgufFileReader::open_paths(shard_paths, ReadAccess::Sequential);
            if (!reader) return std::unexpected(reader.error());
            {
                std::lock_guard lock(channel_->mutex);
                // Counted before the thread starts: a thread that ended at once would otherwise
                // lower the count before it was raised. A failed start takes the count back below.
                ++channel_->senders;
            }
            auto thread = platform::NamedThread::start(
                "halvoren-io-" + std::to_string(k), kIoStackBytes,
                [r = std::make_shared<GgufFileReader>(std::move(*reader)), q = queue_, c = channel_]() mutable {
                    io_thread_main(std::move(*r), std::move(q), std::move(c));
                });
            if (!thread) {
                std::lock_guard lock(channel_->mutex);
                --channel_->senders;
                return std::unexpected(StreamError::io_error(thread.error()));
            }
            workers_.push_back(std::move(*thread));
        }
        return {};
    }

    std::expected<FetchOutcome, StreamError> fetch_layer(uint32_t layer) {
        // Finished reads are booked first, so the ring decides on current slot states. A failed
        // read of another layer therefore surfaces here, before this layer is looked at.
        if (auto drained = drain(); !drained) return std::unexpected(drained.error());
        auto it = plans.find(layer);
        if (it == plans.end()) return std::unexpected(StreamError::layer_out_of_range(layer, layer_count_));
        const std::shared_ptr<const LayerReadPlan>& plan = it->second;

        auto reservation = ring_.reserve_slot(layer, plan->staging_bytes);
        if (!reservation) {
            if (reservation.error().kind == RingBufferError::Kind::NoAvailableSlot)
                return FetchOutcome{FetchOutcome::Kind::NoFreeSlot, 0, 0};
            return std::unexpected(StreamError::ring_buffer(reservation.error()));
        }
        const size_t s = reservation->slot;
        switch (reservation->kind) {
            // The two cases for a layer already in the ring return before a buffer is taken or a
            // job queued, so repeated fetches do not read twice.
            case SlotReservation::Kind::AlreadyStaged: return FetchOutcome{FetchOutcome::Kind::AlreadyStaged, s, 0};
            case SlotReservation::Kind::AlreadyPrefetching:
                return FetchOutcome{FetchOutcome::Kind::AlreadyPrefetching, s, 0};
            case SlotReservation::Kind::Fresh:
            case SlotReservation::Kind::Evicted: break;
        }

        std::optional<PooledBuffer> buffer;
        if (staged_[s]) {
            // The displaced layer's buffer is reused; its file pages are no longer needed.
            StagedEntry displaced = std::move(*staged_[s]);
            // Moving from the value leaves the optional engaged, so without this reset the slot
            // would still look staged while its new read is running.
            staged_[s].reset();
            // Uses the displaced layer's plan, not the new one, because its pages are the ones to
            // let go.
            if (config_.evict_os_cache && displaced.plan) reader_.trim_plan(*displaced.plan, true);
            buffer.emplace(std::move(displaced.buffer));
        } else {
            buffer.emplace(pool_->take());
        }
        // A reused or pooled buffer may be too small for this plan. Growing it here counts the
        // allocation on the caller's side and spares the I/O thread from doing it.
        if ((*buffer)->ensure_capacity(plan->staging_bytes)) pool_->count_heap_alloc();

        // Stays set until complete() sees the result; acquire_layer waits on this mark.
        in_flight_[s] = layer;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->jobs.push(ReadJob{plan, std::move(*buffer), s, layer});
        }
        queue_->cv.notify_one();
        if (reservation->kind == SlotReservation::Kind::Evicted)
            return FetchOutcome{FetchOutcome::Kind::Evicted, s, reservation->evicted_layer};
        return FetchOutcome{FetchOutcome::Kind::Fresh, s, 0};
    }

    // Takes one of three ways: a ready layer is handed out at once, a layer being read is waited
    // for, and any other is fetched first and then waited for. The clock starts before the drain,
    // so wait_time covers all of it.
    std::expected<StagedLayer, StreamError> acquire_layer(uint32_t layer) {
        const auto t0 = std::chrono::steady_clock::now();
        if (auto drained = drain(); !drained) return std::unexpected(drained.error());
        if (auto s = ring_.begin_compute(layer)) {
            // Read before hand_out, which empties the staged entry.
            const bool warm = staged_[*s] && staged_[*s]->kept;
            if (warm) sat_inc(warm_hits_);
            return hand_out(*s, layer, warm, t0);
        }
        // Skipped when a read is already queued or running, so a prefetched layer is only waited
        // for.
        if (!in_flight(layer)) {
            auto fetched = fetch_layer(layer);
            if (!fetched) return std::unexpected(fetched.error());
            if (fetched->kind == FetchOutcome::Kind::NoFreeSlot)
                return std::unexpected(StreamError::ring_buffer(RingBufferError::no_available_slot()));
        }
        // Results arrive in the order reads finish. While waiting for layer 7, a result for layer
        // 5 is booked into its own slot and the loop goes on; if layer 5 failed, this call returns
        // its error although layer 7 may still arrive later.
        while (in_flight(layer)) {
            auto result = channel_->recv();
            // No result means that all I/O threads have ended, so waiting on would never succeed.
            if (!result) return std::unexpected(StreamError::worker_disconnected());
            if (auto done = complete(std::move(*result)); !done) return std::unexpected(done.error());
        }
        // The read is booked by now, so the slot should be ready; if the ring still refuses, the
        // caller gets an error instead of bytes.
        auto s = ring_.begin_compute(layer);
        if (!s) return std::unexpected(StreamError::ring_buffer(RingBufferError::layer_not_ready(layer)));
        return hand_out(*s, layer, false, t0);
    }

    std::expected<void, StreamError> release_layer(StagedLayer x, bool keep) {
        x.owner_.reset();  // released here, not again by the guard
        // The ring judges the release before staged_ changes, so a rejected one cannot overwrite
        // the bytes in a slot.
        if (auto ended = ring_.end_compute(x.slot, keep); !ended)
            return std::unexpected(StreamError::ring_buffer(ended.error()));  // x drops: buffer back to the pool
        if (keep) {
            // The next acquire finds this entry without a read. Time, bytes and calls are zero
            // because its read was counted when it completed, and kept makes that acquire a warm
            // hit.
            staged_[x.slot] = StagedEntry{std::move(x.plan), std::chrono::nanoseconds{0}, std::move(x.buffer),
                                          x.span_start,      x.span_end,
                                          0,                 0,
                                          true};
            return {};
        }
        // An empty span has no pages worth trimming, and x may carry no plan.
        if (config_.evict_os_cache && x.span_start < x.span_end && x.plan) reader_.trim_plan(*x.plan, true);
        return {};  // x drops: buffer back to the pool
    }

    // Does not drain first: reads that have finished but are not yet collected still count as
    // prefetching and are absent from the byte, call and time totals.
    PrefetchStats stats() const {
        PrefetchStats st;
        st.ring_slots = ring_.slot_count();
        st.slot_capacity = ring_.slot_capacity();
        st.hits = ring_.hits();
        st.misses = ring_.misses();
        st.evictions = ring_.evictions();
        st.bytes_loaded = ring_.bytes_loaded();
        st.in_compute = ring_.count_in(SlotState::Kind::InCompute);
        st.prefetching = ring_.count_in(SlotState::Kind::Prefetching);
        st.pool = pool_->stats();
        st.layers_loaded = layers_loaded_;
        st.warm_hits = warm_hits_;
        st.nvme_bytes_read = nvme_bytes_read_;
        st.read_calls = read_calls_;
        st.worker_io = worker_io_;
        st.compute_wait = compute_wait_;
        return st;
    }

    // Can be called again: the flag stays set and the emptied thread list leaves nothing to join.
    // Jobs queued earlier are still read before the threads end, so this may take as long as those
    // reads.
    void shutdown() {
        {
            // Flag and wake-up under the queue mutex: a thread between its flag check
            // and its wait cannot miss either.
            std::lock_guard lock(queue_->mutex);
            {
                std::lock_guard s(queue_->shutdown_mutex);
                queue_->shutdown = true;
            }
            queue_->cv.notify_all();
        }
        // Joined after the queue mutex is released, because each thread needs that mutex to see
        // the flag and leave.
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

    size_t io_thread_count() const { return workers_.size(); }

private:
    // A linear search is enough, as there is one entry per ring slot.
    bool in_flight(uint32_t layer) const {
        for (const auto& l : in_flight_)
            if (l && *l == layer) return true;
        return false;
    }

    std::expected<void, StreamError> drain() {
        while (auto result = channel_->try_recv()) {
            // Stops at the first failure; results behind it stay in the channel for the next call.
            if (auto done = complete(std::move(*result)); !done) return done;
        }
        return {};
    }

    // Books one result on the caller's side. Only here does a slot go from reading to ready or
    // failed, so the I/O threads never touch the ring.
    std::expected<void, StreamError> complete(ReadResult r) {
        // Cleared for failures too, otherwise later acquires of the layer would wait for a result
        // that has already come. The layer check keeps a result from clearing another layer's
        // mark.
        if (r.slot < in_flight_.size() && in_flight_[r.slot] == r.layer) in_flight_[r.slot].reset();
        if (!r.outcome) {
            // Gives up the reservation, so the slot is not left prefetching with no job behind it.
            ring_.discard_failed(r.slot, r.layer);
            return std::unexpected(std::move(r.outcome.error()));
        }
        if (auto ready = ring_.mark_ready(r.slot); !ready)
            return std::unexpected(StreamError::ring_buffer(ready.error()));  // entry drops with r
        StagedEntry& e = *r.outcome;
        // Counted only after the ring accepts the slot, so failed or refused reads add nothing to
        // the totals.
        nvme_bytes_read_ = sat_add(nvme_bytes_read_, e.bytes_read);
        read_calls_ = sat_add(read_calls_, e.read_calls);
        worker_io_ = sat_add(worker_io_, e.read_time);
        staged_[r.slot] = std::move(e);
        return {};
    }

    // Moves a slot's bytes into a StagedLayer. The callers have already put the slot in compute
    // through begin_compute; from here until release the buffer belongs to the caller and staged_
    // is empty for the slot.
    std::expected<StagedLayer, StreamError> hand_out(size_t s, uint32_t layer, bool warm,
                                                     std::chrono::steady_clock::time_point t0) {
        if (!staged_[s]) return std::unexpected(StreamError::worker_disconnected());
        StagedEntry e = std::move(*staged_[s]);
        staged_[s].reset();
        StagedLayer out(std::move(e.buffer));
        // A weak reference: a StagedLayer does not keep the core alive, and one that outlives it
        // simply frees its own members.
        out.owner_ = weak_from_this();
        out.plan = std::move(e.plan);
        // The span points into the shared plan object, not into the StagedLayer, so it stays valid
        // when the layer is moved, as long as the plan is held.
        out.placements = out.plan ? std::span<const TensorPlacement>(out.plan->placements)
                                  : std::span<const TensorPlacement>{};
        // A warm layer caused no read this time, so it reports no read time, bytes or calls;
        // wait_time is still measured.
        out.read_time = warm ? std::chrono::nanoseconds{0} : e.read_time;
        auto waited = std::chrono::steady_clock::now() - t0;
        out.wait_time = waited.count() < 0 ? std::chrono::nanoseconds{0}
                                           : std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
        out.slot = s;
        out.span_start = e.span_start;
        out.span_end = e.span_end;
        out.bytes_read = warm ? 0 : e.bytes_read;
        out.read_calls = warm ? 0 : e.read_calls;
        out.layer_index = layer;
        out.warm = warm;
        sat_inc(layers_loaded_);
        compute_wait_ = sat_add(compute_wait_, out.wait_time);
        return out;
    }

    StreamerConfig config_;
    GgufFileReader reader_;  // caller-side: for trims
    VramRingBuffer ring_;
    std::vector<std::optional<StagedEntry>> staged_;  // per slot
    // Set when a job is queued and cleared in complete(), so each slot has at most one read
    // outstanding.
    std::vector<std::optional<uint32_t>> in_flight_;  // per slot: layer whose job is not completed
    std::shared_ptr<BufferPool> pool_;
    std::shared_ptr<JobQueue> queue_;
    std::shared_ptr<ResultChannel> channel_;
    std::vector<platform::NamedThread> workers_;
    size_t layer_count_;
    std::chrono::nanoseconds worker_io_{0};
    std::chrono::nanoseconds compute_wait_{0};
    uint64_t layers_loaded_ = 0;
    uint64_t warm_hits_ = 0;
    uint64_t nvme_bytes_read_ = 0;
    uint64_t read_calls_ = 0;
};

StagedLayer::StagedLayer(StagedLayer&& other) noexcept
    : plan(std::move(other.plan)),
      placements(other.placements),
      read_time(other.read_time),
      wait_time(other.wait_time),
      buffer(std::move(other.buffer)),
      slot(other.slot),
      span_start(other.span_start),
      span_end(other.span_end),
      bytes_read(other.bytes_read),
      read_calls(other.read_calls),
      layer_index(other.layer_index),
      warm(other.warm),
      owner_(std::move(other.owner_)) {
    // The owner marks who must release the slot. Only the new object may carry it, or the slot
    // would be released twice.
    other.owner_.reset();
}

StagedLayer& StagedLayer::operator=(StagedLayer&& other) noexcept {
    if (this != &other) {
        // old lives to the end of this block, so the former slot is released only after the new
        // values are in place.
        StagedLayer old(std::move(*this));  // releases what this held
        plan = std::move(other.plan);
        placements = other.placements;
        read_time = other.read_time;
        wait_time = other.wait_time;
        buffer = std::move(other.buffer);
        slot = other.slot;
        span_start = other.span_start;
        span_end = other.span_end;
        bytes_read = other.bytes_read;
        read_calls = other.read_calls;
        layer_index = other.layer_index;
        warm = other.warm;
        owner_ = std::move(other.owner_);
        other.owner_.reset();
    }
    return *this;
}

// Releases the slot, without keeping the bytes, if nobody has done so. Moved-from and already
// released layers have no owner and do nothing here.
StagedLayer::~StagedLayer() {
    if (auto core = owner_.lock()) {
        // Cleared before the move below, so the parameter built from this object has no owner and
        // its destructor does not release again.
        owner_.reset();
        // The guard's release cannot fail for a layer this prefetcher handed out; if
        // it somehow does, the buffer still returns to the pool.
        (void)core->release_layer(std::move(*this), false);
    }
}

// Builds the core from ready plans. All slots and buffers get one size, that of the largest plan,
// so any layer fits any slot.
std::expected<Prefetcher, StreamError> Prefetcher::from_plans(std::vector<std::string> shard_paths,
                                                              std::vector<LayerReadPlan> plans, size_t layer_count,
                                                              const StreamerConfig& config) {
    if (config.ring_slots == 0) return std::unexpected(StreamError::invalid_config("ring_slots must be at least 1"));
    auto reader = GgufFileReader::open_paths(shard_paths, ReadAccess::Sequential);
    if (!reader) return std::unexpected(reader.error());

    std::map<uint32_t, std::shared_ptr<const LayerReadPlan>> by_layer;
    uint64_t largest = 0;
    for (LayerReadPlan& p : plans) {
        const uint32_t index = p.layer_index;
        by_layer[index] = std::make_shared<const LayerReadPlan>(std::move(p));  // a later plan replaces
    }
    // Taken after duplicates are merged, so a replaced plan does not enlarge the slots.
    for (const auto& [index, p] : by_layer) largest = std::max(largest, p->staging_bytes);

    // If every plan is empty, the slot capacity is 1 and the buffer size 0; if the largest needs
    // 300 bytes, both are 300.
    auto core = std::make_shared<PrefetcherCore>(config, std::move(*reader), layer_count, largest == 0 ? 1 : largest,
                                                 largest);
    // Set before the Prefetcher is returned and not changed afterwards; jobs share the plans by
    // pointer.
    core->plans = std::move(by_layer);
    // On a failure the threads already started are stopped and joined by the core.
    if (auto started = core->start_threads(shard_paths); !started) return std::unexpected(started.error());
    return Prefetcher(std::move(core));
}

std::expected<Prefetcher, StreamError> Prefetcher::create(const GgufModel& model, std::span<const LayerTensors> layers,
                                                          const StreamerConfig& config) {
    // Tested here as well as in from_plans, so a bad configuration fails before the planning work.
    if (config.ring_slots == 0) return std::unexpected(StreamError::invalid_config("ring_slots must be at least 1"));
    std::vector<LayerReadPlan> plans;
    plans.reserve(layers.size());
    for (const LayerTensors& l : layers) plans.push_back(plan_layer_reads(model, l, config.coalesce_gap, config.read_scope));
    return from_plans(model.shard_paths, std::move(plans), layers.size(), config);
}

Prefetcher& Prefetcher::operator=(Prefetcher&& other) noexcept {
    if (this != &other) {
        // The old threads are stopped and joined before the new core takes over, so this
        // assignment may block on their queued reads.
        if (core_) core_->shutdown();
        core_ = std::move(other.core_);
    }
    return *this;
}

Prefetcher::~Prefetcher() {
    // A moved-from Prefetcher has no core, hence the test. The calls below make no such test and
    // need an object that still has one.
    if (core_) core_->shutdown();
}

std::expected<FetchOutcome, StreamError> Prefetcher::fetch_layer(uint32_t layer) { return core_->fetch_layer(layer); }

std::expected<StagedLayer, StreamError> Prefetcher::acquire_layer(uint32_t layer) {
    return core_->acquire_layer(layer);
}

std::expected<void, StreamError> Prefetcher::release_layer(StagedLayer layer, bool keep) {
    return core_->release_layer(std::move(layer), keep);
}

PrefetchStats Prefetcher::stats() const { return core_->stats(); }

// After this no thread takes new jobs: acquiring a layer that would need a read fails with the
// disconnected error, while layers already staged can still be handed out.
void Prefetcher::shutdown() { core_->shutdown(); }

size_t Prefetcher::io_thread_count() const { return core_->io_thread_count(); }

}  // namespace halvoren
