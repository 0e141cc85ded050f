#include "engine/compute/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/compute/quantized_activation_q8.h"
#include "engine/compute/vec_dot.h"

namespace halvoren {

struct WorkerPool::Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable job_ready;
    std::condition_variable job_done;
    uint64_t generation = 0;
    PoolJob job;
    uint64_t pending = 0;
    bool shutdown = false;
};

void compute_job_rows(const PoolJob& job, uint64_t first, uint64_t last) {
    const size_t cols = static_cast<size_t>(job.cols);
    for (uint64_t r = first; r < last; ++r) {
        std::span<const uint8_t> row(job.weights + r * job.row_bytes, job.row_bytes);
        if (job.x_q8 != nullptr) {
            job.out[r] = vec_dot_q8(row, job.ggml_type, *job.x_q8);
            continue;
        }
        for (uint64_t j = 0; j < job.batch; ++j) {
            job.out[j * job.rows + r] = vec_dot(row, job.ggml_type, std::span<const float>(job.x + j * cols, cols));
        }
    }
}

WorkerPool::WorkerPool(uint64_t threads) : shared_(std::make_unique<Shared>()) {
    Shared& shared = *shared_;
    for (uint64_t i = 1; i < threads; ++i) {
        auto t = platform::NamedThread::start("halvoren-c" + std::to_string(i), 2u << 20,
                                              [&shared, i] { worker_main(shared, i); });
        if (!t) {
            // No engine can run with part of its pool missing; the load has no error path here.
            std::fprintf(stderr, "failed to spawn halvoren compute worker thread: %s\n", t.error().message().c_str());
            std::abort();
        }
        handles_.push_back(std::move(*t));
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutdown = true;
    }
    shared_->job_ready.notify_all();
    for (auto& handle : handles_) handle.join();
}

void WorkerPool::worker_main(Shared& shared, uint64_t index) {
    uint64_t last = 0;
    for (;;) {
        PoolJob job;
        {
            std::unique_lock lock(shared.mutex);
            shared.job_ready.wait(lock, [&] { return shared.shutdown || shared.generation != last; });
            if (shared.shutdown) return;  // shutdown wins over a job posted at the same time
            job = shared.job;
            last = shared.generation;
        }
        if (index >= job.participants) continue;
        struct Completion {
            Shared& shared;
            ~Completion() {
                std::lock_guard lock(shared.mutex);
                const uint64_t before = shared.pending;
                if (before > 0) shared.pending = before - 1;
                if (before <= 1) shared.job_done.notify_one();
            }
        } completion{shared};
        const uint64_t start = job.chunk * index;
        if (start < job.rows) compute_job_rows(job, start, std::min(start + job.chunk, job.rows));
    }
}

void WorkerPool::run(PoolJob job) {
    std::lock_guard submit(submit_lock_);
    // More participants than threads would wait forever for workers that do not exist.
    const uint64_t participants = std::clamp<uint64_t>(job.participants, 1, handles_.size() + 1);
    job.participants = participants;
    job.chunk = (job.rows + participants - 1) / participants;
    Shared& shared = *shared_;
    {
        std::lock_guard lock(shared.mutex);
        shared.generation += 1;
        shared.job = job;
        shared.pending = participants - 1;
    }
    if (participants != 1) shared.job_ready.notify_all();
    compute_job_rows(job, 0, std::min(job.chunk, job.rows));
    if (participants != 1) {
        std::unique_lock lock(shared.mutex);
        shared.job_done.wait(lock, [&] { return shared.pending == 0; });
    }
}

}  // namespace halvoren
