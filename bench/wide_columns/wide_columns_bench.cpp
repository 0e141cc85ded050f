// Files with very many columns through the lakehouse: the time of each step should grow
// with the column count, not with its square, and a width past the reader's limit should
// be refused at once.
//
//   SELECT count(*) FROM read_csv('w.csv')     a header and 3 rows of N integer fields
//   COPY t FROM 'w.csv'                        creates t with N columns
//   COPY t FROM 'w.csv'                        again, into the table that now exists
//   COPY t FROM 'w.csv'                        after ALTER TABLE t ADD COLUMN: a file that
//                                              names all but one of the table's columns
//   SELECT count(*) FROM read_jsonl('w.jsonl') 3 objects of N keys
//   COPY j FROM 'w.jsonl'
//
// Each width runs in a fresh database in a private directory; a step that is refused
// prints the refusal and the time it took.
//
//   wide_columns_bench [widths..., default 10000 100000 1000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmora/pelmora.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWideRows = 3;

void write_wide_csv(const std::string& path, size_t width) {
    std::ofstream f(path, std::ios::binary);
    std::string line;
    for (size_t c = 0; c < width; ++c) line += fmt::format("{}c{}", c ? "," : "", c);
    f << line << '\n';
    for (int r = 0; r < kWideRows; ++r) {
        line.clear();
        for (size_t c = 0; c < width; ++c) line += fmt::format("{}{}", c ? "," : "", r * 7 + static_cast<int>(c % 100));
        f << line << '\n';
    }
}

void write_wide_jsonl(const std::string& path, size_t width) {
    std::ofstream f(path, std::ios::binary);
    std::string line;
    for (int r = 0; r < kWideRows; ++r) {
        line = "{";
        for (size_t c = 0; c < width; ++c) line += fmt::format("{}\"k{}\":{}", c ? "," : "", c, r + static_cast<int>(c % 100));
        line += "}\n";
        f << line;
    }
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs one step and prints its time, its answer or its refusal.
void timed_step(const char* what, size_t width, const std::function<pelmora::DbResult<std::string>()>& step) {
    const auto t0 = Clock::now();
    auto r = step();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r) std::printf("%8zu columns  %-34s %9.3f s  %s\n", width, what, s, r->c_str());
    else std::printf("%8zu columns  %-34s %9.3f s  refused: %s\n", width, what, s, r.error().message().c_str());
    std::fflush(stdout);
}

pelmora::DbResult<std::string> count_of(pelmora::Database& db, const std::string& sql) {
    auto r = db.query(sql);
    if (!r) return std::unexpected(r.error());
    if (r->empty() || r->front().values.empty()) return std::string("no rows");
    return fmt::format("{} rows", r->front().values[0].as_integer());
}

pelmora::DbResult<std::string> executed(pelmora::Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r) return std::unexpected(r.error());
    return fmt::format("{} rows", *r);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> widths;
    for (int i = 1; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
    if (widths.empty()) widths = {10'000, 100'000, 1'000'000};
    std::printf("load average %s\n", load_average().c_str());
    for (size_t width : widths) {
        halvoren::testing::TempDir dir;
        const std::string csv = dir.file("w.csv"), jsonl = dir.file("w.jsonl");
        write_wide_csv(csv, width);
        write_wide_jsonl(jsonl, width);
        auto db = pelmora::Database::open(dir.file("wide.pelmo"));
        if (!db) {
            std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
            return 1;
        }
        timed_step("count(*) FROM read_csv", width,
                   [&] { return count_of(*db, fmt::format("SELECT count(*) FROM read_csv('{}')", csv)); });
        timed_step("COPY t FROM csv (new table)", width,
                   [&] { return executed(*db, fmt::format("COPY t FROM '{}'", csv)); });
        timed_step("COPY t FROM csv (existing table)", width,
                   [&] { return executed(*db, fmt::format("COPY t FROM '{}'", csv)); });
        // The file names all but one of the table's columns: the rows go in under its names.
        timed_step("ALTER TABLE t ADD COLUMN", width,
                   [&] { return executed(*db, "ALTER TABLE t ADD COLUMN extra INTEGER"); });
        timed_step("COPY t FROM csv (wider table)", width,
                   [&] { return executed(*db, fmt::format("COPY t FROM '{}'", csv)); });
        timed_step("count(*) FROM read_jsonl", width,
                   [&] { return count_of(*db, fmt::format("SELECT count(*) FROM read_jsonl('{}')", jsonl)); });
        timed_step("COPY j FROM jsonl (new table)", width,
                   [&] { return executed(*db, fmt::format("COPY j FROM '{}'", jsonl)); });
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
}
