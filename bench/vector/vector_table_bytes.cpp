// A table of random vectors through SQL: what it costs in the file and in memory, and how
// fast it fills and answers. One phase a process, so each peak is that phase's own:
//   vector_table_bytes build <path> [rows] [dims]: prepared INSERTs in one transaction,
//     COMMIT, close; prints the times, the file's size and the process's peak and current RSS.
//   vector_table_bytes search <path> [queries] [dims]: open, top-10 queries, close; prints the
//     open and query times, the RSS after the open and the peak, and a digest of every
//     answer (the ids in order) so two builds can be checked to answer the same.
// Vectors and queries come from fixed seeds, so every run sees the same data.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmora/pelmora.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// VmHWM or VmRSS of this process in MiB.
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return 0;
}

uintmax_t size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

bool must(const pelmora::DbResult<uint64_t>& r, const char* what) {
    if (r) return true;
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    return false;
}

std::vector<float> random_vector(std::mt19937& rng, size_t d) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(d);
    for (auto& x : v) x = n(rng);
    return v;
}

int build(const std::string& path, size_t rows, size_t d) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    const auto t0 = Clock::now();
    auto db = pelmora::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return 1;
    }
    if (!must(db->execute(fmt::format("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR({}))", d)), "create") ||
        !must(db->execute("BEGIN"), "begin"))
        return 1;
    std::mt19937 rng(7);
    std::vector<pelmora::Value> params(2);
    for (size_t r = 0; r < rows; ++r) {
        params[0] = pelmora::Value::integer(static_cast<int64_t>(r + 1));
        params[1] = pelmora::Value::vector(random_vector(rng, d));
        if (!must(db->execute_with_params("INSERT INTO v VALUES (?, ?)", params), "insert")) return 1;
    }
    const double insert_s = seconds_since(t0);
    const double before_commit = status_mib("VmRSS:");
    const auto c0 = Clock::now();
    if (!must(db->execute("COMMIT"), "commit")) return 1;
    const double commit_s = seconds_since(c0);
    const double after_commit = status_mib("VmRSS:");
    const auto x0 = Clock::now();
    { auto closing = std::move(*db); }
    const double close_s = seconds_since(x0);
    std::printf("insert_s %.3f\ncommit_s %.3f\nclose_s %.3f\nrows_per_s %.0f\n", insert_s, commit_s, close_s,
                static_cast<double>(rows) / (insert_s + commit_s));
    std::printf("rss_before_commit_mib %.1f\nrss_after_commit_mib %.1f\npeak_mib %.1f\n", before_commit, after_commit,
                status_mib("VmHWM:"));
    const uintmax_t file = size_or_zero(path), wal = size_or_zero(path + "-wal");
    std::printf("file_bytes %ju\nwal_bytes %ju\nfile_bytes_per_vector %.0f\nfloat_bytes_per_vector %zu\n", file, wal,
                static_cast<double>(file) / static_cast<double>(rows), 4 * d);
    return 0;
}

int search(const std::string& path, size_t queries, size_t d) {
    const auto t0 = Clock::now();
    auto db = pelmora::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return 1;
    }
    const double open_s = seconds_since(t0);
    const double after_open = status_mib("VmRSS:");
    std::mt19937 rng(11);
    std::vector<std::string> texts(queries);
    for (auto& text : texts) {
        const auto q = random_vector(rng, d);
        text = "SELECT id FROM v VECTOR NEAR e = [";
        for (size_t i = 0; i < d; ++i) fmt::format_to(std::back_inserter(text), "{}{:.3f}", i ? ", " : "", q[i]);
        text += "] TOP 10";
    }
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&](uint64_t x) {
        for (int b = 0; b < 8; ++b) digest = (digest ^ ((x >> (8 * b)) & 0xff)) * 1099511628211ull;
    };
    size_t answers = 0;
    const auto q0 = Clock::now();
    for (const auto& text : texts) {
        auto rows = db->query(text);
        if (!rows) {
            std::fprintf(stderr, "query: %s\n", rows.error().message().c_str());
            return 1;
        }
        for (const auto& row : *rows) {
            mix(static_cast<uint64_t>(row.values[0].as_integer()));
            ++answers;
        }
    }
    const double query_s = seconds_since(q0);
    { auto closing = std::move(*db); }
    std::printf("open_s %.3f\nrss_after_open_mib %.1f\nquery_us %.1f\npeak_mib %.1f\nanswers %zu\ndigest %016llx\n",
                open_s, after_open, 1e6 * query_s / static_cast<double>(queries), status_mib("VmHWM:"), answers,
                static_cast<unsigned long long>(digest));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build|search <path> [rows|queries] [dims]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], path = argv[2];
    const size_t d = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 384;
    if (mode == "build") return build(path, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000, d);
    if (mode == "search") return search(path, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200, d);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
