// The lakehouse against the reference tools on the same CSV file, in alternating rounds:
//
//   COPY t FROM 'x.csv'                     vs  sqlite3 -cmd '.import --csv x.csv t'
//   SELECT count(*) FROM read_csv('x.csv')  vs  python3's csv module reading every record
//   COPY t TO 'out.csv'                     vs  sqlite3 -csv db 'SELECT * FROM t' > out.csv
//
// Each measurement of ours runs in a fresh child process (this program with a step name),
// timed around the statement, which also reports the child's peak resident memory; python
// times its own reading loop; the sqlite3 runs are timed whole. Prints every round, the
// ranges and the ratios (their seconds over ours: 1.0 or more means ours is as fast).
//
//   lakehouse_bench [rows, default 1000000] [rounds, default 3]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmora/pelmora.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// id, name, score, qty, note: integers, short and longer texts (quotes, commas, non-ASCII),
// reals, NULLs.
void write_csv(const std::string& path, uint64_t rows) {
    std::mt19937_64 rng(44);
    static const char* kNotes[] = {"plain",       "\"with, comma\"", "\"say \"\"hi\"\"\"", "ünïcødé text",
                                   "a longer note that will not fit a short string", ""};
    std::ofstream f(path, std::ios::binary);
    f << "id,name,score,qty,note\n";
    std::string line;
    for (uint64_t i = 0; i < rows; ++i) {
        line = fmt::format("{},user{},{:.3f},{},{}\n", i, rng() % 100000, static_cast<double>(rng() % 1000000) / 997.0,
                           static_cast<int64_t>(rng() % 1001) - 500, kNotes[rng() % 6]);
        f << line;
    }
}

// The machine's load averages, printed beside the figures of a shared machine.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A step of ours, run in this child process; prints "<seconds> <peak KB>".
int child(const std::string& step, const std::string& dir) {
    auto db = pelmora::Database::open(dir + "/ours.pelmo");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return 1;
    }
    const auto t0 = Clock::now();
    if (step == "copy-from") {
        auto r = db->execute(fmt::format("COPY t FROM '{}/x.csv'", dir));
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    } else if (step == "count") {
        auto r = db->query(fmt::format("SELECT count(*) FROM read_csv('{}/x.csv')", dir));
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    } else if (step == "copy-to") {
        auto r = db->execute(fmt::format("COPY t TO '{}/ours_out.csv'", dir));
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    } else {
        return 2;
    }
    std::printf("%.6f %ld\n", seconds_since(t0), peak_kb());
    return 0;
}

struct Sample {
    double seconds = 0;
    long peak_kb = 0;
};

bool run(const std::vector<std::string>& argv, Sample& out, bool self_timed) {
    const auto t0 = Clock::now();
    auto r = platform::run_process(argv);
    const double wall = seconds_since(t0);
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->stderr_text.c_str() : "not started");
        return false;
    }
    out.seconds = wall;
    if (self_timed && std::sscanf(r->stdout_text.c_str(), "%lf %ld", &out.seconds, &out.peak_kb) < 1) {
        std::fprintf(stderr, "%s: unexpected output %s\n", argv[0].c_str(), r->stdout_text.c_str());
        return false;
    }
    return true;
}

struct Series {
    std::vector<double> seconds;
    void add(double s) { seconds.push_back(s); }
    [[nodiscard]] double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    [[nodiscard]] double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
    [[nodiscard]] double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

void report(const char* what, const Series& ours, const Series& theirs, const char* reference) {
    std::printf("%-40s ours %.2f s (%.2f-%.2f)   %s %.2f s (%.2f-%.2f)   ratio %.2fx (%.2f-%.2f)\n", what, ours.median(),
                ours.min(), ours.max(), reference, theirs.median(), theirs.min(), theirs.max(),
                theirs.median() / ours.median(), theirs.min() / ours.max(), theirs.max() / ours.min());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    halvoren::testing::TempDir dir;
    const std::string csv = dir.file("x.csv");
    write_csv(csv, rows);
    const uint64_t csv_bytes = platform::file_size(csv).value_or(1);
    std::printf("x.csv: %llu rows, %llu bytes; load average %s\n", static_cast<unsigned long long>(rows),
                static_cast<unsigned long long>(csv_bytes), load_average().c_str());
    const std::string self = "/proc/self/exe";
    const std::string python =
        "import csv, sys, time\n"
        "t = time.perf_counter()\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    n = sum(1 for _ in csv.reader(f))\n"
        "print(time.perf_counter() - t, n)\n";

    Series copy_from, import, count, py, copy_to, dump;
    long peak_copy = 0;
    for (int round = 0; round < rounds; ++round) {
        std::remove(dir.file("ours.pelmo").c_str());
        std::remove(dir.file("ours.pelmo-wal").c_str());
        std::remove(dir.file("lite.db").c_str());
        Sample s;
        const std::string me = platform::canonical_path(self).value_or(argv[0]);
        if (!run({me, "--child", "copy-from", dir.path()}, s, true)) return 1;
        copy_from.add(s.seconds);
        peak_copy = std::max(peak_copy, s.peak_kb);
        if (!run({"sqlite3", "-cmd", ".import --csv " + csv + " t", dir.file("lite.db")}, s, false)) return 1;
        import.add(s.seconds);
        if (!run({me, "--child", "count", dir.path()}, s, true)) return 1;
        count.add(s.seconds);
        if (!run({"/usr/bin/python3", "-c", python, csv}, s, true)) return 1;
        py.add(s.seconds);
        if (!run({me, "--child", "copy-to", dir.path()}, s, true)) return 1;
        copy_to.add(s.seconds);
        if (!run({"sh", "-c", "sqlite3 -csv \"$0\" 'SELECT * FROM t' > \"$1\"", dir.file("lite.db"), dir.file("lite_out.csv")},
                 s, false))
            return 1;
        dump.add(s.seconds);
        std::printf("round %d: copy-from %.2f / import %.2f   count %.2f / python %.2f   copy-to %.2f / sqlite -csv %.2f\n",
                    round + 1, copy_from.seconds.back(), import.seconds.back(), count.seconds.back(), py.seconds.back(),
                    copy_to.seconds.back(), dump.seconds.back());
        std::fflush(stdout);
    }
    report("COPY t FROM 'x.csv'", copy_from, import, "sqlite3 .import");
    report("SELECT count(*) FROM read_csv('x.csv')", count, py, "python csv");
    report("COPY t TO 'out.csv'", copy_to, dump, "sqlite3 -csv");
    std::printf("peak memory of COPY FROM: %ld KB = %.2fx the file size\n", peak_copy,
                static_cast<double>(peak_copy) * 1024.0 / static_cast<double>(csv_bytes));
    std::printf("load average at the end: %s\n", load_average().c_str());
    return 0;
}
