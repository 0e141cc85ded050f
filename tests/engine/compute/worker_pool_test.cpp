#include "engine/compute/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "engine/compute/kernels/vec_dot.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;

// A Q8_0 matrix, its input vectors and the product computed row by row with vec_dot.
struct Product {
    uint64_t rows = 0, cols = 0, batch = 1;
    std::vector<uint8_t> weights;
    std::vector<float> x, want;

    Product(uint64_t r, uint64_t c, uint64_t b, std::mt19937_64& rng) : rows(r), cols(c), batch(b) {
        const auto values = testing::random_floats(rows * cols, rng);
        weights.resize(rows * cols / 32 * 34);
        EXPECT_TRUE(quantize_f32_to_q8_0(values, weights).has_value());
        x = testing::random_floats(cols * batch, rng);
        const uint64_t rb = *row_byte_size(GgmlType::Q8_0, cols);
        want.resize(rows * batch);
        for (uint64_t i = 0; i < rows; ++i) {
            for (uint64_t j = 0; j < batch; ++j) {
                want[j * rows + i] = vec_dot(std::span<const uint8_t>(weights).subspan(i * rb, rb), GgmlType::Q8_0,
                                             std::span<const float>(x).subspan(j * cols, cols));
            }
        }
    }

    // Runs the product with `participants` into an output full of NaN, so a row that no
    // participant computed shows up as well as a wrong one.
    std::vector<float> run(WorkerPool& pool, uint64_t participants) const {
        std::vector<float> out(rows * batch, std::numeric_limits<float>::quiet_NaN());
        PoolJob job{weights.data(), *row_byte_size(GgmlType::Q8_0, cols), x.data(), nullptr, cols, out.data(),
                    rows, batch, 0, participants, GgmlType::Q8_0};
        pool.run(job);
        return out;
    }
};

// Every split the engine can ask for (a product of several positions is cut finer, and more
// participants than threads the pool clamps) covers each row exactly once, whether the
// workers are caught spinning or asleep.
TEST(WorkerPool, EverySplitComputesEveryRow) {
    std::mt19937_64 rng(11);
    const Product products[] = {Product(8, 64, 1, rng), Product(10, 32, 1, rng), Product(37, 64, 3, rng),
                                Product(257, 32, 1, rng), Product(257, 32, 4, rng)};
    for (const auto spin : {WorkerPool::kDefaultSpin, std::chrono::nanoseconds(0)}) {
        for (uint64_t threads : {2, 3, 6, 8}) {
            WorkerPool pool(threads, spin);
            ASSERT_EQ(pool.worker_count(), threads - 1);
            uint64_t jobs = 0;
            for (const Product& p : products) {
                for (uint64_t participants = 1; participants <= threads + 2; ++participants) {
                    SCOPED_TRACE(::testing::Message() << "spin " << spin.count() << " threads " << threads << " rows "
                                                      << p.rows << " participants " << participants);
                    EXPECT_EQ(p.run(pool, participants), p.want);
                    ++jobs;
                }
            }
            EXPECT_EQ(pool.generation(), jobs);  // one-participant jobs count too
        }
    }
}

// Jobs with gaps longer than the spin window: each one finds its workers asleep and must
// wake exactly the participants, then the next job with fewer participants must not wait
// for the ones it left out.
TEST(WorkerPool, WakesSleepingWorkers) {
    std::mt19937_64 rng(12);
    const Product p(64, 64, 1, rng);
    WorkerPool pool(4, 20us);
    for (int round = 0; round < 20; ++round) {
        const uint64_t participants = 1 + round % 4;
        EXPECT_EQ(p.run(pool, participants), p.want) << round;
        std::this_thread::sleep_for(300us);
    }
}

// State letter by thread id of every worker thread of this process ("halvoren-cN").
std::map<std::string, char> worker_states() {
    std::map<std::string, char> states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("halvoren-c")) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            states[task.path().filename().string()] = line[close + 2];
        }
    }
    return states;
}

// Once the spin window has passed, an idle pool sleeps instead of spinning forever.
TEST(WorkerPool, IdleWorkersSleep) {
    std::mt19937_64 rng(13);
    const Product p(64, 64, 1, rng);
    const auto others = worker_states();  // other pools of this process, left out below
    WorkerPool pool(4);
    ASSERT_EQ(p.run(pool, 4), p.want);
    bool all_asleep = false;
    std::string seen;
    for (int i = 0; i < 500 && !all_asleep; ++i) {
        std::this_thread::sleep_for(10ms);
        seen.clear();
        for (const auto& [tid, state] : worker_states()) {
            if (!others.contains(tid)) seen += state;
        }
        all_asleep = seen == "SSS";
    }
    EXPECT_TRUE(all_asleep) << seen;
}

// Workers left out of jobs sleep through them, however fast the jobs come, instead of
// watching for the next one (on a busy machine a watcher takes slices from the workers that
// do take part): after a job that wakes all four threads, stretches of two-participant jobs
// cost workers 2 and 3 next to no processor time, though their watch is longer than the test.
TEST(WorkerPool, LeftOutWorkersSleepThroughJobs) {
    std::mt19937_64 rng(15);
    const Product p(64, 64, 1, rng);
    const auto others = worker_states();
    WorkerPool pool(4, 1s);
    std::vector<std::string> left_out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename().string();
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!others.contains(tid) && (name == "halvoren-c2" || name == "halvoren-c3")) left_out.push_back(tid);
    }
    ASSERT_EQ(left_out.size(), 2u);
    // Nanoseconds on a processor so far, of both (the first field of schedstat).
    auto run_time = [&] {
        uint64_t total = 0;
        for (const auto& tid : left_out) {
            std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
            uint64_t ns = 0;
            stat >> ns;
            total += ns;
        }
        return std::chrono::nanoseconds(total);
    };
    std::chrono::nanoseconds spent{0}, stretches{0};
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(p.run(pool, 4), p.want);
        // Time to take part in that job and to notice the next one leaves them out.
        for (auto until = std::chrono::steady_clock::now() + 2ms; std::chrono::steady_clock::now() < until;) {
            EXPECT_EQ(p.run(pool, 2), p.want);
        }
        const auto before = run_time();
        const auto start = std::chrono::steady_clock::now();
        for (auto until = start + 8ms; std::chrono::steady_clock::now() < until;) EXPECT_EQ(p.run(pool, 2), p.want);
        spent += run_time() - before;
        stretches += std::chrono::steady_clock::now() - start;
    }
    // Watchers would spend most of the stretches on a processor, each of them; a worker
    // that was still waiting for one to notice it is left out spends microseconds.
    EXPECT_LT(spent, stretches / 20) << "run " << spent.count() << " ns in " << stretches.count() << " ns";
}

// Several submitters with different splits on one pool, and pools dropped while their
// workers are still spinning or just went to sleep.
TEST(WorkerPool, ConcurrentSubmittersAndShutdown) {
    std::mt19937_64 rng(14);
    const Product a(48, 64, 1, rng), b(33, 32, 2, rng);
    for (const auto spin : {WorkerPool::kDefaultSpin, std::chrono::nanoseconds(0)}) {
        WorkerPool pool(5, spin);
        std::atomic<int> failures{0};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < 150; ++i) {
                    const Product& p = (t + i) % 2 == 0 ? a : b;
                    if (p.run(pool, 1 + (t + i) % 5) != p.want) ++failures;
                }
            });
        }
        for (auto& s : submitters) s.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(pool.generation(), 600u);
    }
    for (int i = 0; i < 20; ++i) {
        WorkerPool pool(3, i % 2 == 0 ? WorkerPool::kDefaultSpin : std::chrono::nanoseconds(0));
        if (i % 4 < 2) {
            EXPECT_EQ(a.run(pool, 3), a.want);
        }
        if (i % 3 == 0) std::this_thread::sleep_for(1ms);
    }
}

}  // namespace
}  // namespace halvoren
