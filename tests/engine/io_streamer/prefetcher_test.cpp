/*
 * Drives a Prefetcher over a small file of patterned bytes and checks which layers it reads,
 * keeps, evicts or refuses. StreamFixture writes the file and builds one read plan per layer, and
 * the tests build prefetchers from those plans. A layer goes from fetch_layer, which may start a
 * background read, to acquire_layer, which hands out a StagedLayer, and back through release_layer
 * or the handle's destruction. While the handle is held, its ring slot cannot be given to another
 * layer. Later tests cover the worker threads: their names, their number and what shutdown does
 * with queued jobs.
 */
#include "engine/io_streamer/prefetcher.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// The multiplier is odd, so the 256 values within a block of 256 offsets all differ, and the i >>
// 8 term changes the sequence from block to block. Offset 0 gives 0 and offset 256 gives 1, so
// data taken 256 bytes too far along does not pass for the right data.
std::byte pattern(uint64_t i) { return std::byte(static_cast<uint8_t>((i * 131) ^ (i >> 8))); }

// A flat file of `layers` layers, each two tensors of `tensor_bytes` with a small gap.
struct StreamFixture {
    explicit StreamFixture(uint32_t layers, uint64_t tensor_bytes = 3000) : layer_count(layers) {
        // With the default 3000 bytes the stride is 6200: layer 1's tensors start at 6200 and
        // 9300, and 100 unused bytes follow each tensor. The gaps hold pattern bytes too, so a
        // merged read that spans one can be checked throughout.
        const uint64_t stride = 2 * tensor_bytes + 200;
        std::vector<std::byte> data(layers * stride);
        for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
        path = dir.file("model.gguf");
        auto f = platform::File::open(path, platform::OpenMode::Truncate);
        // The ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, so a failed open or write is only recorded here.
        EXPECT_TRUE(f && f->write_all_at(0, data));
        for (uint32_t l = 0; l < layers; ++l) {
            std::vector<PlanTensor> ts{{2 * l, TensorRole::AttnQ, 0, l * stride, tensor_bytes},
                                       {2 * l + 1, TensorRole::FfnUp, 0, l * stride + tensor_bytes + 100, tensor_bytes}};
            plans.push_back(plan_tensor_reads(l, ts, kDefaultCoalesceGap, ReadScope::All));
        }
    }

    Prefetcher make(size_t slots, size_t workers = 2, bool evict = false) {
        StreamerConfig c;
        c.ring_slots = slots;
        c.io_workers = workers;
        c.evict_os_cache = evict;
        auto p = Prefetcher::from_plans({path}, plans, layer_count, c);
        EXPECT_TRUE(p) << p.error().message();
        return std::move(*p);
    }

    // Every tensor's staged bytes equal the file's.
    void expect_bytes(const StagedLayer& s) const {
        const LayerReadPlan& plan = plans[s.layer_index];
        ASSERT_EQ(s.placements.size(), plan.placements.size());
        // The size is checked first so that the plan's staging offsets can serve as indexes below.
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_EQ(s.bytes().size(), plan.staging_bytes);
        for (size_t k = 0; k < plan.reads.size(); ++k) {
            const CoalescedRead& r = plan.reads[k];
            // Samples one byte in 97. As 97 shares no factor with 256, the samples fall on
            // changing positions within the pattern's blocks.
            for (uint64_t i = 0; i < r.length; i += 97)
                ASSERT_EQ(s.bytes()[r.staging_offset + i], pattern(r.file_offset + i));
        }
    }

    testing::TempDir dir;
    std::string path;
    uint32_t layer_count;
    // Indexed by layer: plans[l] belongs to layer l, which expect_bytes relies on.
    std::vector<LayerReadPlan> plans;
};

TEST(Prefetcher, ZeroRingSlotsIsInvalid) {
    StreamFixture fx(1);
    StreamerConfig c;
    c.ring_slots = 0;
    auto p = Prefetcher::from_plans({fx.path}, fx.plans, 1, c);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid streamer configuration: ring_slots must be at least 1");
}

TEST(Prefetcher, OneSlotTwoLayers) {
    StreamFixture fx(2);
    Prefetcher p = fx.make(1);
    // Each slot holds a layer's staging bytes (the fixture's layers are all one size).
    EXPECT_EQ(p.stats().slot_capacity, fx.plans[0].staging_bytes);
    EXPECT_EQ(p.stats().pool.buffer_size, fx.plans[0].staging_bytes);
    auto l0 = p.acquire_layer(0);
    ASSERT_TRUE(l0) << l0.error().message();
    EXPECT_FALSE(l0->warm);
    EXPECT_EQ(l0->layer_index, 0u);
    EXPECT_EQ(l0->bytes_read, fx.plans[0].staging_bytes);
    fx.expect_bytes(*l0);

    // A full ring is an outcome of fetch_layer, not an error. Layer 0 is still held in the only
    // slot, so there is nothing to evict.
    auto f1 = p.fetch_layer(1);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->kind, FetchOutcome::Kind::NoFreeSlot);
    ASSERT_TRUE(p.release_layer(std::move(*l0), false));
    EXPECT_EQ(p.stats().pool.available, 1u);

    auto l1 = p.acquire_layer(1);
    ASSERT_TRUE(l1);
    EXPECT_FALSE(l1->warm);
    fx.expect_bytes(*l1);
    PrefetchStats s = p.stats();
    EXPECT_EQ(s.layers_loaded, 2u);
    // l1 is still held, so its slot counts as in compute; layer 0's slot was given up by the
    // release.
    EXPECT_EQ(s.in_compute, 1u);
    EXPECT_EQ(s.nvme_bytes_read, 2 * fx.plans[0].staging_bytes);
    EXPECT_EQ(s.read_calls, 2u);  // each layer's two tensors merged into one read
}

TEST(Prefetcher, KeepServesWarm) {
    StreamFixture fx(2);
    Prefetcher p = fx.make(2);
    auto a = p.acquire_layer(1);
    ASSERT_TRUE(a);
    // Passing true keeps the bytes staged after the release, so the next acquire needs no read.
    ASSERT_TRUE(p.release_layer(std::move(*a), true));
    auto b = p.acquire_layer(1);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->warm);
    EXPECT_EQ(b->read_time.count(), 0);
    EXPECT_EQ(b->bytes_read, 0u);
    fx.expect_bytes(*b);
    PrefetchStats s = p.stats();
    EXPECT_EQ(s.warm_hits, 1u);
    // Both acquires count as loads, although the second took no bytes from the file.
    EXPECT_EQ(s.layers_loaded, 2u);
    EXPECT_EQ(s.misses, 1u);
}

TEST(Prefetcher, FetchTwiceThenStaged) {
    StreamFixture fx(2, 1 << 20);
    Prefetcher p = fx.make(2);
    auto first = p.fetch_layer(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, FetchOutcome::Kind::Fresh);
    auto second = p.fetch_layer(0);
    ASSERT_TRUE(second);
    // The read may or may not have completed in between.
    EXPECT_TRUE(second->kind == FetchOutcome::Kind::AlreadyPrefetching ||
                second->kind == FetchOutcome::Kind::AlreadyStaged);
    auto l = p.acquire_layer(0);  // waits for the read
    ASSERT_TRUE(l);
    ASSERT_TRUE(p.release_layer(std::move(*l), true));
    // Only the growth of the counter is checked, so the test does not depend on what the earlier
    // calls added to it.
    uint64_t hits = p.stats().hits;
    auto third = p.fetch_layer(0);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->kind, FetchOutcome::Kind::AlreadyStaged);
    EXPECT_EQ(p.stats().hits, hits + 1);
}

TEST(Prefetcher, EvictsReadyLayerAndReusesItsBuffer) {
    StreamFixture fx(3);
    Prefetcher p = fx.make(1);
    auto l0 = p.acquire_layer(0);
    ASSERT_TRUE(l0);
    // A kept layer stays in its slot but may be evicted, unlike one that is still held, for which
    // fetch_layer reports NoFreeSlot.
    ASSERT_TRUE(p.release_layer(std::move(*l0), true));
    auto f = p.fetch_layer(2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FetchOutcome::Kind::Evicted);
    EXPECT_EQ(f->evicted_layer, 0u);
    auto l2 = p.acquire_layer(2);
    ASSERT_TRUE(l2);
    fx.expect_bytes(*l2);
    EXPECT_EQ(p.stats().pool.takes, 1u);  // one buffer, passed from layer 0 to layer 2
}

TEST(Prefetcher, SecondAcquireWithoutReleaseFails) {
    StreamFixture fx(1);
    // The second slot is empty, so the failure below comes from the layer's own state and not from
    // a full ring.
    Prefetcher p = fx.make(2);
    auto a = p.acquire_layer(0);
    ASSERT_TRUE(a);
    auto b = p.acquire_layer(0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "ring buffer error: layer 0 is not in Ready state in VRAM ring buffer");
}

TEST(Prefetcher, UnknownLayerAndBusyRing) {
    StreamFixture fx(3);
    Prefetcher p = fx.make(1);
    EXPECT_EQ(p.fetch_layer(7).error().message(), "layer index 7 out of range (model has 3 layers)");
    EXPECT_EQ(p.acquire_layer(9).error().message(), "layer index 9 out of range (model has 3 layers)");
    auto a = p.acquire_layer(0);
    ASSERT_TRUE(a);
    // The same full ring that fetch_layer reports as NoFreeSlot is an error for acquire_layer,
    // which has no layer to hand back.
    EXPECT_EQ(p.acquire_layer(1).error().message(),
              "ring buffer error: all VRAM ring buffer slots are busy (in compute or prefetching)");
}

TEST(Prefetcher, ReleaseOfAFreedSlotFailsAndReturnsTheBuffer) {
    StreamFixture fx(2);
    Prefetcher p = fx.make(2);
    auto a = p.acquire_layer(0);
    ASSERT_TRUE(a);
    // Layer 0 sits in slot 0. Pointing the handle at the empty slot 1 makes the release fail its
    // state check while the handle still owns a buffer.
    a->slot = 1;  // not in compute
    auto r = p.release_layer(std::move(*a), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ring buffer error: invalid state transition on slot 1: expected InCompute, found Empty");
    EXPECT_EQ(p.stats().pool.available, 2u);  // the buffer went back; slot 0 stays InCompute
    EXPECT_EQ(p.stats().in_compute, 1u);
}

// A compute failure between acquire and release: the guard frees the slot on the
// way out, so the next acquire of that layer reads it again.
std::expected<void, std::string> compute_that_fails(Prefetcher& p, uint32_t layer) {
    auto staged = p.acquire_layer(layer);
    // An acquire error is passed on with its own text, so the caller's comparison with the
    // injected text also proves that the acquire worked.
    if (!staged) return std::unexpected(staged.error().message());
    if (staged->bytes().size() > 0) return std::unexpected(std::string("compute error: injected"));
    return {};
}

TEST(Prefetcher, ComputeErrorBetweenAcquireAndReleaseDoesNotWedgeTheSlot) {
    StreamFixture fx(2);
    Prefetcher p = fx.make(1);
    auto r = compute_that_fails(p, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "compute error: injected");
    PrefetchStats s = p.stats();
    EXPECT_EQ(s.in_compute, 0u);
    EXPECT_EQ(s.pool.available, 1u);
    auto again = p.acquire_layer(0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->warm);
    fx.expect_bytes(*again);
    ASSERT_TRUE(p.release_layer(std::move(*again), false));
    auto other = p.acquire_layer(1);  // the single slot is free for another layer too
    ASSERT_TRUE(other);
}

TEST(Prefetcher, TruncatedShardFailsThenRetries) {
    StreamFixture fx(3);
    Prefetcher p = fx.make(2);
    auto f = platform::File::open(fx.path, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    auto full = f->size();
    ASSERT_TRUE(full);
    const CoalescedRead& r2 = fx.plans[2].reads[0];
    // The prefetcher already exists, so the cut is met while reading. Ten bytes of the read
    // remain, which is why the expected error names length - 10 bytes at offset + 10. Layer 2 is
    // the last one, so layers 0 and 1 stay whole.
    ASSERT_TRUE(f->truncate(r2.file_offset + 10));

    auto bad = p.acquire_layer(2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StreamError::Kind::Io);
    EXPECT_EQ(bad.error().message(), "I/O error: unexpected EOF reading " + std::to_string(r2.length - 10) +
                                         " bytes at offset " + std::to_string(r2.file_offset + 10) + " (shard 0, " +
                                         fx.path + ")");
    PrefetchStats s = p.stats();
    // The failed read must leave no slot occupied, and both buffers must be back in the pool, or
    // the retry below could run out of slots.
    EXPECT_EQ(s.prefetching + s.in_compute, 0u);
    EXPECT_EQ(s.pool.available, 2u);

    // Layers before the cut still stream.
    auto l0 = p.acquire_layer(0);
    ASSERT_TRUE(l0);
    fx.expect_bytes(*l0);

    // Restore the file: the retry reads it.
    std::vector<std::byte> tail(*full - (r2.file_offset + 10));
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = pattern(r2.file_offset + 10 + i);
    ASSERT_TRUE(f->write_all_at(r2.file_offset + 10, tail));
    auto l2 = p.acquire_layer(2);
    ASSERT_TRUE(l2) << l2.error().message();
    fx.expect_bytes(*l2);
}

TEST(Prefetcher, StagedLayerMayOutliveThePrefetcher) {
    StreamFixture fx(1);
    // Declared outside the block so that the prefetcher is destroyed first, while the layer is
    // still held.
    std::optional<StagedLayer> kept;
    {
        Prefetcher p = fx.make(1);
        auto l = p.acquire_layer(0);
        ASSERT_TRUE(l);
        kept.emplace(std::move(*l));
    }
    fx.expect_bytes(*kept);
    kept.reset();  // returns the buffer to the still living pool, then frees it
}

// Reads the name of each thread of this process from /proc. A thread that ends between the listing
// and the open yields an empty name, which the prefix test drops. Equal names collapse into one
// entry, so the set's size counts distinct names.
std::set<std::string> io_thread_names() {
    std::set<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("halvoren-io-")) names.insert(name);
    }
    closedir(d);
    return names;
}

// A joined thread can still be listed for a moment: the kernel wakes the joiner
// before it removes the task.
bool io_threads_gone() {
    // Polls up to 500 times with 10 ms pauses, so it gives up after about five seconds.
    for (int i = 0; i < 500; ++i) {
        if (io_thread_names().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Prefetcher, StartsNamedIoThreadsClampedToEight) {
    StreamFixture fx(1);
    {
        Prefetcher p = fx.make(1, 0);
        EXPECT_EQ(p.io_thread_count(), 1u);
        EXPECT_EQ(io_thread_names(), std::set<std::string>{"halvoren-io-0"});
    }
    Prefetcher p = fx.make(1, 20);
    EXPECT_EQ(p.io_thread_count(), 8u);
    // A thread of the first prefetcher that is still listed would not disturb this count: its
    // name, halvoren-io-0, is also used here and the set holds it once.
    EXPECT_EQ(io_thread_names().size(), 8u);
    EXPECT_TRUE(io_thread_names().contains("halvoren-io-7"));
    p.shutdown();
    EXPECT_EQ(p.io_thread_count(), 0u);
    p.shutdown();  // nothing left to join
    EXPECT_TRUE(io_threads_gone());
}

TEST(Prefetcher, ShutdownRunsQueuedJobsFirst) {
    StreamFixture fx(4, 1 << 20);
    // Four slots let all four fetches start without an eviction, and a single worker leaves jobs
    // waiting in the queue when shutdown is called.
    Prefetcher p = fx.make(4, 1);
    for (uint32_t l = 0; l < 4; ++l) ASSERT_EQ(p.fetch_layer(l)->kind, FetchOutcome::Kind::Fresh);
    p.shutdown();
    // Every queued job ran; their results are still there to be collected.
    for (uint32_t l = 0; l < 4; ++l) {
        auto s = p.acquire_layer(l);
        ASSERT_TRUE(s) << s.error().message();
        fx.expect_bytes(*s);
    }
    // With no thread left, a new read can never arrive.
    StreamFixture more(6);
    Prefetcher q = more.make(1, 1);
    q.shutdown();
    // Layer 5 was never fetched, so acquiring it needs a new read. It must fail at once instead of
    // waiting for a thread that is gone.
    EXPECT_EQ(q.acquire_layer(5).error().message(), "background I/O worker thread disconnected");
}

// Start, queue jobs, shut down with jobs still queued, many times over: under
// ThreadSanitizer this shows lost wake-ups (a hang) and races. The long run is
// scripts/stress_prefetcher (HALVOREN_STRESS_ITERATIONS).
TEST(PrefetcherStress, StartFetchShutdownWithQueuedJobs) {
    int iterations = 200;
    if (const char* env = std::getenv("HALVOREN_STRESS_ITERATIONS")) iterations = std::atoi(env);
    StreamFixture fx(4, 256);
    // The mix of layers, worker count, acquire and shutdown repeats every 12 rounds, so the
    // default 200 rounds run each mix at least 16 times.
    for (int i = 0; i < iterations; ++i) {
        StreamerConfig c;
        c.ring_slots = 3;
        c.io_workers = 1 + i % 3;
        auto p = Prefetcher::from_plans({fx.path}, fx.plans, 4, c);
        ASSERT_TRUE(p);
        for (uint32_t l = 0; l < 3; ++l) ASSERT_TRUE(p->fetch_layer((l + i) % 4));
        if (i % 2 == 0) {
            // Takes the first layer fetched in this round, so the other two jobs may still be
            // queued or running when the handle is dropped at the end of the block.
            auto s = p->acquire_layer(i % 4);
            ASSERT_TRUE(s) << s.error().message();
        }
        // These are the rounds with one worker; those with two or three leave the shutdown to the
        // destructor.
        if (i % 3 == 0) p->shutdown();
        // Otherwise destruction shuts down.
    }
}

}  // namespace
}  // namespace halvoren
