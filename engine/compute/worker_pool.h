// WorkerPool: n − 1 named worker threads ("halvoren-cN") that share one matrix product with
// the calling thread, row range by row range.
//
// Protocol: a job raises `generation` by 1, cuts the rows into chunks, publishes the claim
// word (generation, chunk count, next chunk) and rings one doorbell word that carries the
// generation and the participant count. The caller and every participating worker then take
// chunks from the claim word until none is left; each finished chunk counts down `pending`,
// and the one that brings it to 0 wakes the caller when it sleeps. A worker takes a chunk
// only by a compare-and-swap that names the job's generation, and reads the job record only
// while it holds an unfinished chunk, so a worker that wakes late finds nothing left and
// never reads the next job's record. Workers with index >= participants skip the job.
// At most one job exists at a time (`submit_lock_`).
//
// Chunks are taken, not assigned: on a busy machine a worker that the system has not run yet
// costs the product nothing, since the caller and the workers that do run take its share.
// Only a participant stopped in the middle of a chunk holds the product up, so a product has
// several chunks per participant.
//
// A decode step posts dozens of small products back to back, so a sleep and a wake-up per
// product would cost more than the product. Both sides therefore watch their word for a
// bounded time (`spin`) before they sleep on a condition variable; an idle pool sleeps and
// uses no processor time once that window has passed. A worker that found a job already
// taken when it arrived shortens its next watch, so workers the machine is not running stop
// taking processor time from the caller. Each worker sleeps on its own condition variable,
// so a job wakes only the sleepers it needs.
//
// A worker left out of a job sleeps until a job wants it again instead of watching the
// doorbell, so on a busy machine it takes no slices from the participants.
//
// Lock order: `submit_lock_`, then a worker's sleep mutex or the completion mutex (never
// both).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/ggml_type.h"
#include "platform/named_thread.h"

namespace halvoren {

struct QuantizedActivationQ8;

struct PoolJob {
    const uint8_t* weights = nullptr;
    uint64_t row_bytes = 0;
    const float* x = nullptr;
    const QuantizedActivationQ8* x_q8 = nullptr;  // int8 benchmark product only
    uint64_t cols = 0;
    float* out = nullptr;
    uint64_t rows = 0;
    uint64_t batch = 1;  // positions; a job of several is cut into more chunks
    uint64_t chunk = 0;
    uint64_t participants = 0;
    GgmlType ggml_type = GgmlType::F32;
    // A job other than a product: rows [first, last) of it are task(task_context, first, last).
    void (*task)(const void* context, uint64_t first, uint64_t last) = nullptr;
    const void* task_context = nullptr;
};

// Rows [first, last) of a job, as every participant computes them.
void compute_job_rows(const PoolJob& job, uint64_t first, uint64_t last);

class WorkerPool {
public:
    // How long a worker watches for the next job, and the caller for the end of its job,
    // before sleeping: longer than the gaps between the jobs of one decode step, short
    // against a human's pause.
    static constexpr std::chrono::nanoseconds kDefaultSpin = std::chrono::microseconds(500);

    // Starts workers 1 .. threads − 1 (2 MiB stacks). A thread that cannot be started stops
    // the program with "failed to spawn halvoren compute worker thread". `spin` 0 sends
    // every wait straight to sleep.
    explicit WorkerPool(uint64_t threads, std::chrono::nanoseconds spin = kDefaultSpin);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Posts one job (participants >= 1, clamped to the pool's threads and to 65535; chunk
    // set by the pool) and returns when every row has been computed. The caller's buffers must stay
    // valid for the call; any thread may call.
    void run(PoolJob job);

    [[nodiscard]] uint64_t worker_count() const { return handles_.size(); }
    // Jobs posted so far.
    [[nodiscard]] uint64_t generation() const;

private:
    struct Shared;
    static void worker_main(Shared& shared, uint64_t index);
    // Takes and computes chunks of job `generation` until none is left; the number taken.
    static uint64_t take_chunks(Shared& shared, uint64_t generation);

    std::vector<platform::NamedThread> handles_;
    std::unique_ptr<Shared> shared_;
    std::mutex submit_lock_;  // serialises jobs; guards no data
};

}  // namespace halvoren
