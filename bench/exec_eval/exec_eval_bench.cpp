// Projection of select items over 100,000 in-memory rows: our text evaluator against the
// SQLite C library running SELECT <item> FROM t over an in-memory table of the same rows.
// Both sides produce every value (SQLite's read through sqlite3_column_*); the summary
// prints rows/s for each item and our share of SQLite's rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pelmora/expressions/expression_eval.h"
#include "pelmora/query/select_items.h"

namespace {

// The same count scales both sides: it sets how many rows are loaded and is SQLite's per-pass
// figure in SetItemsProcessed.
constexpr size_t kRows = 100000;

// An item's index here is its benchmark argument, the number in its registered name and its key in
// the summary, so a new item needs only a new entry. Traced in SQLite, a = 10, b = 5, c = 7 gives
// 20 + 5 - 2 = 23 for the first item, because 7 / 3 is integer division. For the second, a = 500
// fails the first test and passes the next, giving 'mid'.
const char* const kItems[] = {
    "a * 2 + b - c / 3",
    "CASE WHEN a > 700 THEN 'high' WHEN a > 300 THEN 'mid' ELSE 'low' END",
    "UPPER(name)",
};

struct Data {
    std::vector<pelmora::Row> rows;
    sqlite3* db = nullptr;
};

// Builds the rows on the first call and returns the same object afterwards. main calls it before
// any benchmark runs, so loading stays out of the timings.
Data& data() {
    static Data d = [] {
        Data out;
        // The fixed seed makes every run draw the same sequence. Adding, removing or reordering
        // rng() calls changes all values drawn after that point.
        std::mt19937_64 rng(1);
        auto names = pelmora::make_column_names({"a", "b", "c", "name"});
        sqlite3_open(":memory:", &out.db);
        sqlite3_exec(out.db, "CREATE TABLE t(a INTEGER, b INTEGER, c INTEGER, name TEXT)", nullptr, nullptr, nullptr);
        // One transaction spans the whole load; without it SQLite would commit after each of the
        // 100,000 inserts.
        sqlite3_exec(out.db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(out.db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
        for (size_t i = 0; i < kRows; ++i) {
            int64_t a = static_cast<int64_t>(rng() % 1000), b = static_cast<int64_t>(rng() % 1000),
                    c = static_cast<int64_t>(rng() % 1000);
            std::string name = "user" + std::to_string(rng() % 100000) + "_name";
            out.rows.emplace_back(names, std::vector<pelmora::Value>{pelmora::Value::integer(a), pelmora::Value::integer(b),
                                                                     pelmora::Value::integer(c), pelmora::Value::text(name)});
            sqlite3_bind_int64(ins, 1, a);
            sqlite3_bind_int64(ins, 2, b);
            sqlite3_bind_int64(ins, 3, c);
            // SQLITE_TRANSIENT makes SQLite take its own copy, needed because name is destroyed at
            // the end of this pass.
            sqlite3_bind_text(ins, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            // A stepped statement must be reset before it can be bound again for the next row.
            // Bindings survive the reset, but all four are overwritten each time.
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(out.db, "COMMIT", nullptr, nullptr, nullptr);
        return out;
    }();
    return d;
}

// One iteration evaluates the item's text against every row through eval_operand_text, handing
// over the text afresh for each row.
void BM_Pelmora(benchmark::State& state) {
    const std::string item = kItems[state.range(0)];
    const auto& reg = pelmora::builtin_function_registry();
    auto& rows = data().rows;
    for (auto _ : state) {
        size_t produced = 0;
        for (const auto& r : rows) {
            auto v = pelmora::eval_operand_text(r, item, item, &reg);
            if (!v) state.SkipWithError(v.error().message().c_str());
            benchmark::DoNotOptimize(*v);
            ++produced;
        }
        benchmark::DoNotOptimize(produced);
    }
    // Counts rows, not passes: 20 iterations are 2,000,000 items. The library turns this into the
    // items_per_second counter that SummaryReporter reads.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
    state.SetLabel(item);
}

void BM_Sqlite(benchmark::State& state) {
    const std::string sql = std::string("SELECT ") + kItems[state.range(0)] + " FROM t";
    sqlite3_stmt* st = nullptr;
    // Preparation happens once, ahead of the timed loop, so SQLite's figure covers stepping and
    // reading but not compiling the SELECT.
    if (sqlite3_prepare_v2(data().db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(data().db));
        return;
    }
    for (auto _ : state) {
        size_t produced = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The value's own type picks the accessor: the arithmetic item is read as an integer,
            // the CASE and UPPER items as text plus length.
            if (sqlite3_column_type(st, 0) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
                benchmark::DoNotOptimize(sqlite3_column_bytes(st, 0));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
            }
            ++produced;
        }
        // Rewinds the statement so that the next iteration scans the table from its first row
        // again.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(produced);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.SetLabel(kItems[state.range(0)]);
}

// Interleaved: each item runs on both sides before the next item.
void register_all() {
    // The names carry the item number after the first slash, and Arg(i) adds another, as in
    // "pelmora/2/2". ReportRuns depends on this shape.
    for (int i = 0; i < static_cast<int>(std::size(kItems)); ++i) {
        benchmark::RegisterBenchmark(("pelmora/" + std::to_string(i)).c_str(), BM_Pelmora)->Arg(i)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("sqlite/" + std::to_string(i)).c_str(), BM_Sqlite)->Arg(i)->Unit(benchmark::kMillisecond);
    }
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Aggregates such as mean and median are passed over, as are failed runs. With
            // repetitions, the last one reported overwrites the earlier rates.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.benchmark_name();
            // rfind with position 0 is a prefix test. Any name without the prefix is filed under
            // SQLite, so a third kind of benchmark would need its own branch.
            bool ours = name.rfind("pelmora/", 0) == 0;
            size_t slash = name.find('/');
            // atoi stops at the next slash: "sqlite/2/2" has its first slash at index 6, and
            // parsing "2/2" gives item 2.
            int item = std::atoi(name.c_str() + slash + 1);
            (ours ? ours_ : sqlite_)[item] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-72s %14s %14s %8s\n", "item", "pelmora rows/s", "sqlite rows/s", "ratio");
        for (const auto& [item, rate] : ours_) {
            // An item whose SQLite run was filtered out or failed shows a rate and ratio of 0.
            // Otherwise 2,000,000 against 8,000,000 rows/s prints 0.250.
            double s = sqlite_.count(item) ? sqlite_[item] : 0;
            std::printf("%-72s %14.0f %14.0f %8.3f\n", kItems[item], rate, s, s > 0 ? rate / s : 0.0);
        }
    }

private:
    std::map<int, double> ours_, sqlite_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    data();
    register_all();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
