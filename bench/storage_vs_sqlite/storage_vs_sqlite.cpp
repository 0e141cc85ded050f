// Writes, scans, lookups and index builds of PelmoraDB against the SQLite C library.
//
// Each round runs the whole sequence (storage_sides.h) once per side, ours first, each in a
// child process of its own, so both sides see the same machine load and each side's peak
// resident memory (getrusage, and VmHWM of /proc/self/status) is its own. The statements
// that return rows must give both sides the same check figure. Ratios are our rows/s
// divided by SQLite's; with several rounds the lowest and highest ratio are printed beside
// the median. Each step's own peak (VmHWM reset before it) gives the index build's memory
// against a scan's.
//
//   storage_vs_sqlite [rounds, default 3] [rows, default 1000000] [dir, default a temp dir]
//   storage_vs_sqlite profile <rows> <dir> [step [sqlite]]: our side (or SQLite's) once, in
//   this process, for a profiler; with a step number and PERF_CTL_FD set (perf record -D -1
//   --control fd:N), perf samples that step alone, and under valgrind --tool=callgrind
//   --instr-atstart=no callgrind counts that step alone; STORAGE_BENCH_AUTOCOMMIT=n sets the
//   durable inserts' count (default rows / 100), for quicker runs of the steps after it
//   STORAGE_BENCH_STEPS=16,18 (any mode): only those timed steps run, the others print as
//   skipped (1 s each); the untimed setup of the later tables still runs
//   storage_vs_sqlite census <rows> <dir>: both sides once, then where each file's pages went
//   storage_vs_sqlite census-file <path>: where the pages of one of our files went
//   storage_vs_sqlite commits <pelmora|sqlite> <n> <dir> [rows]: n autocommit inserts on one
//   side, in this process, for counting its system calls per commit (strace -c -f), into a
//   file that holds `rows` other rows first
//   storage_vs_sqlite flush <dir> [commits, default 3000]: one commit's write and fdatasync on
//   this disk, a log that grows against one rewritten in place, 1 and 2 frames a commit
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "flush_cost.h"
#include "page_census.h"
#include "storage_sides.h"

namespace {

using storage_bench::SideResult;

// Runs `fn` in a child with its own fresh folder and reads its result back through a pipe.
template <typename F>
SideResult in_child(const std::string& dir, F&& fn) {
    SideResult r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const SideResult got = fn(dir);
        const ssize_t n = ::write(fds[1], &got, sizeof got);
        ::_exit(n == static_cast<ssize_t>(sizeof got) ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid > 0) {
        if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

const char* kNames[] = {
    "INSERT ascending id, one txn",  "INSERT shuffled id, one txn",   "INSERT autocommit, durable",
    "point lookups id = ?, warm",    "scan SUM(id)",                   "scan COUNT(*) WHERE length(v)=100",
    "UPDATE rows, no index",         "DELETE every 2nd, no index",     "CREATE INDEX on text",
    "indexed lookups v = ?",         "UPDATE rows, with index",        "DELETE every 2nd, with index",
    "SELECT ORDER BY v LIMIT 10",    "scan COUNT(*) WHERE v LIKE 'a%'", "UPDATE v || 'x' WHERE id % 10 = 0",
    "JOIN on k, 100k x 10k rows",        "correlated COUNT(*) on indexed k", "UPDATE v || 'x', index on k",
    "UPDATE id IN (?, ?)",               "UPDATE id = ? OR id = ?",         "UPDATE indexed k IN (?, ?)",
};
static_assert(sizeof kNames / sizeof kNames[0] == storage_bench::kStepCount);

// Smaller runs keep every step's row counts within the tables' rows.
void clamp_sizes(storage_bench::Sizes& sizes) {
    sizes.autocommit = std::min<uint64_t>(sizes.autocommit, sizes.rows);
    sizes.indexed_lookups = std::min<uint64_t>(sizes.indexed_lookups, sizes.rows);
    sizes.updated = std::min<uint64_t>(sizes.updated, sizes.rows);
    sizes.join_left = std::min<uint64_t>(sizes.join_left, std::max<uint64_t>(sizes.rows / 10, 10));
    sizes.join_right = std::min<uint64_t>(sizes.join_right, std::max<uint64_t>(sizes.join_left / 10, 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 6 && std::string(argv[1]) == "profile") {
        storage_bench::Sizes sizes;
        sizes.rows = std::strtoull(argv[2], nullptr, 10);
        clamp_sizes(sizes);
        sizes.autocommit = std::min<uint64_t>(sizes.autocommit, sizes.rows / 100);  // the disk's flushes, not ours
        if (const char* n = std::getenv("STORAGE_BENCH_AUTOCOMMIT")) sizes.autocommit = std::strtoull(n, nullptr, 10);
        if (argc >= 5) sizes.profiled = std::atoi(argv[4]);
        if (const char* fd = std::getenv("PERF_CTL_FD")) sizes.perf_control_fd = std::atoi(fd);
        const bool lite = argc == 6 && std::string(argv[5]) == "sqlite";
        const SideResult r = lite ? storage_bench::run_sqlite(argv[3], sizes) : storage_bench::run_pelmora(argv[3], sizes);
        for (int s = 0; s < storage_bench::kStepCount; ++s)
            std::printf("%2d %-36s %8.3f s (user %.3f, system %.3f)  peak %6.1f MiB, its own %6.1f MiB\n", s,
                        kNames[s], r.seconds[s], r.user_seconds[s], r.system_seconds[s], r.peak_after_kib[s] / 1024.0,
                        r.step_hwm_kib[s] / 1024.0);
        std::printf("peak %.1f MiB (VmHWM %.1f MiB)\n", r.peak_rss_kib / 1024.0, r.hwm_kib / 1024.0);
        return r.ok ? 0 : 1;
    }
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "commits") {
        const uint64_t n = std::strtoull(argv[3], nullptr, 10);
        const uint64_t rows = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
        const double s = storage_bench::run_commits_only(argv[2], argv[4], n, rows);
        if (s < 0) return 1;
        std::printf("%s: %llu commits in %.3f s, %.0f commits/s\n", argv[2], static_cast<unsigned long long>(n), s,
                    static_cast<double>(n) / s);
        return 0;
    }
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "flush") {
        const uint64_t commits = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 3000;
        return storage_bench::run_flush_cost(argv[2], std::max<uint64_t>(commits, 3), 3) ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "census-file") {
        storage_bench::print_pelmora_census(argv[2]);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "census") {
        storage_bench::Sizes sizes;
        sizes.rows = std::strtoull(argv[2], nullptr, 10);
        clamp_sizes(sizes);
        const std::string base = argv[3];
        for (int side = 0; side < 2; ++side) {
            const std::string dir = base + (side == 0 ? "/p" : "/s");
            if (std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()) != 0) return 1;
            const SideResult r = side == 0 ? in_child(dir, [&](const std::string& d) { return storage_bench::run_pelmora(d, sizes); })
                                           : in_child(dir, [&](const std::string& d) { return storage_bench::run_sqlite(d, sizes); });
            if (!r.ok) return 1;
            std::printf("%s: %.1f MiB (database and log)\n", side == 0 ? "pelmora" : "sqlite", r.file_bytes / 1048576.0);
            if (side == 0) storage_bench::print_pelmora_census(dir + "/storage.pelmo");
            else storage_bench::print_sqlite_census(dir + "/storage.sqlite");
        }
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    storage_bench::Sizes sizes;
    if (argc > 2) {
        sizes.rows = std::strtoull(argv[2], nullptr, 10);
        clamp_sizes(sizes);
    }
    // Not the test support's temporary folder: that library also counts every allocation.
    char temp[] = "/tmp/storage_vs_sqlite.XXXXXX";
    if (argc <= 3 && !::mkdtemp(temp)) return 1;
    const std::string base = argc > 3 ? std::string(argv[3]) : std::string(temp);
    std::vector<SideResult> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const std::string dir = base + "/r" + std::to_string(round) + (side == 0 ? "p" : "s");
            if (std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()) != 0) return 1;
            SideResult r = side == 0 ? in_child(dir, [&](const std::string& d) { return storage_bench::run_pelmora(d, sizes); })
                                     : in_child(dir, [&](const std::string& d) { return storage_bench::run_sqlite(d, sizes); });
            if (!r.ok) {
                std::fprintf(stderr, "round %d: the %s side failed\n", round, side == 0 ? "pelmora" : "sqlite");
                return 1;
            }
            (side == 0 ? ours : theirs).push_back(r);
            std::system(("rm -rf '" + dir + "'").c_str());
        }
        for (int s = 0; s < storage_bench::kStepCount; ++s)
            if (ours.back().check[s] != theirs.back().check[s]) {
                std::fprintf(stderr, "round %d: %s gave %lld here and %lld on SQLite\n", round, kNames[s],
                             static_cast<long long>(ours.back().check[s]), static_cast<long long>(theirs.back().check[s]));
                return 1;
            }
        std::fprintf(stderr, "round %d done\n", round + 1);
    }
    std::printf("%-36s %14s %14s   ratio median [min, max]\n", "workload", "pelmora rows/s", "sqlite rows/s");
    for (int s = 0; s < storage_bench::kStepCount; ++s) {
        std::vector<double> ratio, a, b;
        for (int i = 0; i < rounds; ++i) {
            const double ra = ours[i].rows[s] / std::max(ours[i].seconds[s], 1e-9);
            const double rb = theirs[i].rows[s] / std::max(theirs[i].seconds[s], 1e-9);
            a.push_back(ra);
            b.push_back(rb);
            ratio.push_back(ra / rb);
        }
        std::printf("%-36s %14.0f %14.0f   %.2f [%.2f, %.2f]\n", kNames[s], median(a), median(b), median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    }
    std::vector<double> rss_a, rss_b, hwm_a, hwm_b, size_a, size_b;
    for (int i = 0; i < rounds; ++i) {
        rss_a.push_back(ours[i].peak_rss_kib / 1024.0);
        rss_b.push_back(theirs[i].peak_rss_kib / 1024.0);
        hwm_a.push_back(ours[i].hwm_kib / 1024.0);
        hwm_b.push_back(theirs[i].hwm_kib / 1024.0);
        size_a.push_back(ours[i].file_bytes / 1048576.0);
        size_b.push_back(theirs[i].file_bytes / 1048576.0);
    }
    auto range = [](const std::vector<double>& v) {
        return std::pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("%-36s %11.1f MiB %11.1f MiB   ours %.1f-%.1f\n", "peak resident memory (getrusage)", median(rss_a),
                median(rss_b), range(rss_a).first, range(rss_a).second);
    std::printf("%-36s %11.1f MiB %11.1f MiB   ours %.1f-%.1f\n", "peak resident memory (VmHWM)", median(hwm_a),
                median(hwm_b), range(hwm_a).first, range(hwm_a).second);
    // An index build's own peak against the peak of a scan of the same table.
    std::vector<double> build_a, build_b, scan_a, scan_b;
    for (int i = 0; i < rounds; ++i) {
        build_a.push_back(ours[i].step_hwm_kib[storage_bench::kCreateIndex] / 1024.0);
        build_b.push_back(theirs[i].step_hwm_kib[storage_bench::kCreateIndex] / 1024.0);
        scan_a.push_back(ours[i].step_hwm_kib[storage_bench::kScanSum] / 1024.0);
        scan_b.push_back(theirs[i].step_hwm_kib[storage_bench::kScanSum] / 1024.0);
    }
    std::printf("%-36s %11.1f MiB %11.1f MiB   ours %.1f-%.1f\n", "CREATE INDEX on text, its peak", median(build_a),
                median(build_b), range(build_a).first, range(build_a).second);
    std::printf("%-36s %11.1f MiB %11.1f MiB   ours %.1f-%.1f\n", "scan SUM(id) of that table, its peak",
                median(scan_a), median(scan_b), range(scan_a).first, range(scan_a).second);
    std::printf("%-36s %11.1f MiB %11.1f MiB   %.2fx\n", "file size after (db + log)", median(size_a), median(size_b),
                median(size_a) / std::max(median(size_b), 1e-9));
    if (argc <= 3) std::system(("rm -rf '" + base + "'").c_str());
    return 0;
}
