// WorkerPool: n − 1 named worker threads ("halvoren-cN") that split one matrix product by
// contiguous row ranges with the calling thread, which always computes range 0 itself.
//
// Protocol (all under `mutex_`): a job raises `generation_` and sets `pending_` to the
// number of participating workers; each worker copies the job when it sees a new
// generation, computes its rows without the lock, then decrements `pending_` and signals
// `job_done_` when it was the last. Workers with index >= participants skip the job and do
// not count. Lock order: `submit_lock_`, then `mutex_`. At most one job exists at a time.
#pragma once

#include <condition_variable>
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
    uint64_t batch = 1;
    uint64_t chunk = 0;
    uint64_t participants = 0;
    GgmlType ggml_type = GgmlType::F32;
};

// Rows [first, last) of a job, as every participant computes them.
void compute_job_rows(const PoolJob& job, uint64_t first, uint64_t last);

class WorkerPool {
public:
    // Starts workers 1 .. threads − 1 (2 MiB stacks). A thread that cannot be started stops
    // the program with "failed to spawn halvoren compute worker thread".
    explicit WorkerPool(uint64_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Posts one job (participants >= 1, chunk set by the pool) and returns when it is done.
    // The caller's buffers must stay valid for the call; any thread may call.
    void run(PoolJob job);

    [[nodiscard]] uint64_t worker_count() const { return handles_.size(); }

private:
    struct Shared;
    static void worker_main(Shared& shared, uint64_t index);

    std::vector<platform::NamedThread> handles_;
    std::unique_ptr<Shared> shared_;
    std::mutex submit_lock_;  // serialises jobs; guards no data
};

}  // namespace halvoren
