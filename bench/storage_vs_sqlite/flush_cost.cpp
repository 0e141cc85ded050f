#include "flush_cost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace storage_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFrameBytes = 24 + 4096;  // a log frame of a 4 KiB page
constexpr uint64_t kHeaderBytes = 32;
// Frames a log holds before it starts again: a checkpoint runs at 1,000.
constexpr uint64_t kCycleFrames = 1000;

struct Case {
    const char* name;
    bool in_place;
    int frames;
};

constexpr Case kCases[] = {
    {"grows (log emptied at each checkpoint)", false, 1},
    {"grows (log emptied at each checkpoint)", false, 2},
    {"in place (log kept at its length)", true, 1},
    {"in place (log kept at its length)", true, 2},
};

// Commits of one case on a fresh file, each one write of its frames and one fdatasync;
// answers the microseconds each commit's write and flush took.
std::vector<double> run_case(const std::string& path, const Case& c, uint64_t commits) {
    std::vector<double> us;
    auto f = platform::File::open(path, platform::OpenMode::Truncate);
    if (!f) return us;
    auto rw = platform::File::open(path, platform::OpenMode::ReadWrite);
    if (!rw) return us;
    const uint64_t per_commit = kFrameBytes * static_cast<uint64_t>(c.frames);
    const uint64_t cycle = kCycleFrames / static_cast<uint64_t>(c.frames);
    std::vector<std::byte> header(kHeaderBytes, std::byte{0x5a});
    // In place: the file already holds a whole cycle of frames, as a log used once does.
    std::vector<std::byte> fill(c.in_place ? cycle * per_commit : 0, std::byte{0});
    if (!rw->write_all_at(0, header) || !rw->write_all_at(kHeaderBytes, fill) || !rw->sync_data()) return us;
    std::vector<std::byte> frames(per_commit);
    us.reserve(commits);
    for (uint64_t i = 0; i < commits; ++i) {
        const uint64_t slot = i % cycle;
        if (slot == 0 && i > 0 && !c.in_place) {
            // What a checkpoint leaves: the header alone (not timed).
            if (!rw->truncate(kHeaderBytes) || !rw->sync_data()) return {};
        }
        for (size_t b = 0; b < frames.size(); b += 512) frames[b] = static_cast<std::byte>(i + b);
        const auto t0 = Clock::now();
        if (!rw->write_all_at(kHeaderBytes + slot * per_commit, frames) || !rw->sync_data()) return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

bool run_flush_cost(const std::string& dir, uint64_t commits, int rounds) {
    constexpr size_t kCount = sizeof kCases / sizeof kCases[0];
    std::vector<std::vector<double>> all(kCount);
    // Cases alternate within each round, so that they share the machine's load.
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < kCount; ++k) {
            auto us = run_case(dir + "/flush_cost.log", kCases[k], commits / static_cast<uint64_t>(rounds));
            if (us.empty()) {
                std::fprintf(stderr, "flush: writing %s/flush_cost.log failed\n", dir.c_str());
                return false;
            }
            all[k].insert(all[k].end(), us.begin(), us.end());
        }
    }
    std::printf("%-40s %6s %10s %10s %10s %10s\n", "log file", "frames", "commits", "mean us", "median us", "p90 us");
    for (size_t k = 0; k < kCount; ++k) {
        double sum = 0;
        for (double u : all[k]) sum += u;
        std::printf("%-40s %6d %10zu %10.0f %10.0f %10.0f\n", kCases[k].name, kCases[k].frames, all[k].size(),
                    sum / static_cast<double>(all[k].size()), percentile(all[k], 0.5), percentile(all[k], 0.9));
    }
    (void)platform::File::open(dir + "/flush_cost.log", platform::OpenMode::Truncate);
    return true;
}

}  // namespace storage_bench
