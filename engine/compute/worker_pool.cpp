#include "engine/compute/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/compute/kernels/quantized_activation_q8.h"
#include "engine/compute/kernels/vec_dot.h"

namespace halvoren {
namespace {

using std::memory_order_acq_rel;
using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` for up to `window`; true as soon as it holds. No yield between polls: on a
// busy machine a yielding poller still counts as runnable and keeps taking slices from the
// threads doing the work, so once the window has passed it sleeps instead.
template <typename Ready>
bool spin_until(std::chrono::nanoseconds window, const Ready& ready) {
    if (ready()) return true;
    if (window.count() <= 0) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            cpu_relax();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() - start >= window) return ready();
    }
}

// The doorbell word of a job: its generation above, its participant count in the low 16
// bits, so a worker learns from one load both that a job is new and whether it takes part;
// one left out never reads the job record. The pool clamps participants to fit; words are
// only compared for equality, and the generation bits wrap after 2^48 jobs.
constexpr unsigned kParticipantBits = 16;
constexpr uint64_t kMaxParticipants = (uint64_t{1} << kParticipantBits) - 1;

uint64_t doorbell_word(uint64_t generation, uint64_t participants) {
    return generation << kParticipantBits | participants;
}

// The claim word: the low 32 bits of the generation, the chunk count and the next chunk to
// take (16 bits each). A participant takes chunk k by swapping (g, n, k) for (g, n, k + 1),
// so it can never take a chunk of any job but the one its doorbell named.
constexpr uint64_t kMaxChunks = 0xFFFF;

uint64_t claim_word(uint64_t generation, uint64_t chunks, uint64_t next) {
    return (generation & 0xFFFFFFFFu) << 32 | chunks << 16 | next;
}

// Chunks per participant: enough that one stopped participant holds up only a small share
// of the product, few enough that taking them costs little against the rows.
constexpr uint64_t kChunksPerParticipant = 4;
// A product of several positions runs long enough per row that the wait behind the last
// chunk outweighs taking more of them, so it has twice as many. Rows stay whole, so the
// split changes no sum.
constexpr uint64_t kChunksPerBatchedParticipant = 8;
// Chunks of more rows than this are a multiple of it, the row tile of the several-row
// kernels, so no chunk ends in a half-used tile.
constexpr uint64_t kChunkRowMultiple = 8;

// A worker's sleeping place. Sleeping is a store-then-load handshake on both sides: the
// worker sets `sleeping` and then re-reads the doorbell under `mutex`; the caller stores
// the doorbell and then reads `sleeping`, taking `mutex` to notify when it is set. With
// sequentially consistent accesses at least one side sees the other's store, so a wake-up
// cannot be lost. Only the participants of a job are woken.
struct alignas(64) WorkerSlot {
    std::atomic<bool> sleeping{false};
    std::mutex mutex;  // guards the sleep on job_ready; no data
    std::condition_variable job_ready;
};

}  // namespace

// Laid out by who writes what, one cache line per writer. The caller writes the job record
// and then publishes the claim word; a participant reads the record only after it has taken
// a chunk of that job, and the caller writes the next record only after every chunk has
// been counted, so the record is never read while it is written.
struct WorkerPool::Shared {
    explicit Shared(uint64_t workers, std::chrono::nanoseconds spin_window)
        : spin(spin_window), slots(std::make_unique<WorkerSlot[]>(workers + 1)), slot_count(workers + 1) {}

    // Read-mostly.
    const std::chrono::nanoseconds spin;
    const std::unique_ptr<WorkerSlot[]> slots;  // index = worker index; slot 0 unused
    const uint64_t slot_count;
    std::atomic<bool> shutdown{false};
    // Written by the submitter per job.
    alignas(64) std::atomic<uint64_t> doorbell{0};  // doorbell_word(generation, participants)
    std::atomic<uint64_t> generation{0};            // written under submit_lock_ only
    PoolJob job;
    // Taken from by every participant.
    alignas(64) std::atomic<uint64_t> claim{0};  // claim_word(generation, chunks, next)
    // Counted down by the participants, one per finished chunk.
    alignas(64) std::atomic<uint64_t> pending{0};
    // The caller's side of the same handshake as WorkerSlot, over `pending`.
    alignas(64) std::atomic<bool> caller_sleeping{false};
    std::mutex done_mutex;  // guards the sleep on job_done; no data
    std::condition_variable job_done;
};

void compute_job_rows(const PoolJob& job, uint64_t first, uint64_t last) {
    if (first >= last) return;
    if (job.task != nullptr) {
        job.task(job.task_context, first, last);
        return;
    }
    if (job.x_q8 != nullptr) {
        for (uint64_t r = first; r < last; ++r) {
            std::span<const uint8_t> row(job.weights + r * job.row_bytes, job.row_bytes);
            job.out[r] = vec_dot_q8(row, job.ggml_type, *job.x_q8);
        }
        return;
    }
    vec_dot_rows(job.weights + first * job.row_bytes, static_cast<size_t>(job.row_bytes),
                 static_cast<size_t>(last - first), job.ggml_type, job.x, static_cast<size_t>(job.cols),
                 static_cast<size_t>(job.batch), job.out + first, static_cast<size_t>(job.rows));
}

WorkerPool::WorkerPool(uint64_t threads, std::chrono::nanoseconds spin)
    : shared_(std::make_unique<Shared>(threads > 1 ? threads - 1 : 0, spin)) {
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
    Shared& shared = *shared_;
    shared.shutdown.store(true, memory_order_seq_cst);
    for (uint64_t i = 1; i < shared.slot_count; ++i) {
        // Taking the mutex orders the flag before any sleeper's re-check.
        std::lock_guard lock(shared.slots[i].mutex);
        shared.slots[i].job_ready.notify_all();
    }
    for (auto& handle : handles_) handle.join();
}

uint64_t WorkerPool::generation() const { return shared_->generation.load(memory_order_relaxed); }

uint64_t WorkerPool::take_chunks(Shared& shared, uint64_t generation) {
    const uint64_t tag = generation & 0xFFFFFFFFu;
    uint64_t taken = 0;
    uint64_t word = shared.claim.load(memory_order_acquire);
    for (;;) {
        if (word >> 32 != tag) return taken;
        const uint64_t chunks = word >> 16 & kMaxChunks, next = word & kMaxChunks;
        if (next >= chunks) return taken;
        // The acquire pairs with the caller's release of the claim word (this swap continues
        // its release sequence), so the record below is the one of this generation.
        if (!shared.claim.compare_exchange_weak(word, word + 1, memory_order_acquire, memory_order_acquire)) continue;
        ++taken;
        const PoolJob& job = shared.job;
        struct Completion {
            Shared& shared;
            ~Completion() {
                const uint64_t before = shared.pending.fetch_sub(1, memory_order_seq_cst);
                if (before <= 1 && shared.caller_sleeping.load(memory_order_seq_cst)) {
                    std::lock_guard lock(shared.done_mutex);
                    shared.job_done.notify_one();
                }
            }
        } completion{shared};
        const uint64_t first = job.chunk * next;
        if (first < job.rows) compute_job_rows(job, first, std::min(first + job.chunk, job.rows));
        word = shared.claim.load(memory_order_acquire);
    }
}

void WorkerPool::worker_main(Shared& shared, uint64_t index) {
    WorkerSlot& slot = shared.slots[index];
    uint64_t last = 0;
    // A worker that arrives after its job's chunks are gone is one the machine is not running
    // in time: it watches for the next job for a shorter while, so it stops taking slices
    // from the threads that do the work. Any chunk taken restores the full window.
    std::chrono::nanoseconds window = shared.spin;
    for (;;) {
        const bool seen = spin_until(window, [&] {
            return shared.doorbell.load(memory_order_acquire) != last || shared.shutdown.load(memory_order_relaxed);
        });
        if (!seen) {
            std::unique_lock lock(slot.mutex);
            slot.sleeping.store(true, memory_order_seq_cst);
            while (shared.doorbell.load(memory_order_seq_cst) == last && !shared.shutdown.load(memory_order_seq_cst)) {
                slot.job_ready.wait(lock);  // a wake-up without a new job waits again
            }
            slot.sleeping.store(false, memory_order_relaxed);
        }
        if (shared.shutdown.load(memory_order_acquire)) return;  // shutdown wins over a job posted at the same time
        // A worker that looks late sees only the newest job; it compares words, not counts.
        last = shared.doorbell.load(memory_order_acquire);
        if (index >= (last & kMaxParticipants)) {
            // Left out: the caller wakes it when a job wants it again, so it need not watch
            // (on a busy machine a watcher takes slices from the threads doing the work).
            window = std::chrono::nanoseconds(0);
            continue;
        }
        if (take_chunks(shared, last >> kParticipantBits) > 0) {
            window = shared.spin;
        } else {
            window /= 4;
        }
    }
}

void WorkerPool::run(PoolJob job) {
    std::lock_guard submit(submit_lock_);
    // More participants than threads would wait forever for workers that do not exist.
    const uint64_t most = std::min<uint64_t>(handles_.size() + 1, kMaxParticipants);
    const uint64_t participants = std::clamp<uint64_t>(job.participants, 1, most);
    job.participants = participants;
    Shared& shared = *shared_;
    const uint64_t generation = shared.generation.load(memory_order_relaxed) + 1;
    shared.generation.store(generation, memory_order_relaxed);
    if (participants == 1 || job.rows <= 1) {  // no worker takes part, so none is rung
        job.chunk = job.rows;
        compute_job_rows(job, 0, job.rows);
        return;
    }
    const uint64_t per = job.batch > 1 ? kChunksPerBatchedParticipant : kChunksPerParticipant;
    const uint64_t wanted = std::min<uint64_t>(participants * per, kMaxChunks);
    job.chunk = (job.rows + wanted - 1) / wanted;
    if (job.chunk > kChunkRowMultiple) {
        job.chunk = (job.chunk + kChunkRowMultiple - 1) / kChunkRowMultiple * kChunkRowMultiple;
    }
    const uint64_t chunks = (job.rows + job.chunk - 1) / job.chunk;
    shared.job = job;
    shared.pending.store(chunks, memory_order_relaxed);
    shared.claim.store(claim_word(generation, chunks, 0), memory_order_release);
    // Publishes the claim word and the record to every worker that sees the new doorbell.
    shared.doorbell.store(doorbell_word(generation, participants), memory_order_seq_cst);
    for (uint64_t i = 1; i < participants; ++i) {
        WorkerSlot& slot = shared.slots[i];
        if (slot.sleeping.load(memory_order_seq_cst)) {
            std::lock_guard lock(slot.mutex);
            slot.job_ready.notify_one();
        }
    }
    (void)take_chunks(shared, generation);
    // The acquire that sees 0 makes every participant's rows of `out` visible here.
    const bool done = spin_until(shared.spin, [&] { return shared.pending.load(memory_order_acquire) == 0; });
    if (!done) {
        std::unique_lock lock(shared.done_mutex);
        shared.caller_sleeping.store(true, memory_order_seq_cst);
        while (shared.pending.load(memory_order_seq_cst) != 0) shared.job_done.wait(lock);
        shared.caller_sleeping.store(false, memory_order_relaxed);
    }
}

}  // namespace halvoren
