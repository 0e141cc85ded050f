// One round of the SQL side of the Fashion-MNIST comparison: the first N training images
// go into a table with a VECTOR(784) column through prepared INSERTs in one transaction,
// then the handle is closed, the file opened again, the test images queried top-10
// through Database::query, and the handle closed after that read-only session.
// Prints one "sql <name> <value>" line per figure; hnswlib_fmnist.py drives the rounds.
//
// usage: vector_fmnist_sql <dataset dir> <work dir> [rows] [queries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fmnist_data.h"
#include "pelmora/pelmora.h"

using vector_bench::ImageSet;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Size and modification time: a close that writes nothing leaves both as they were.
struct FileStamp {
    uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const std::string& path) {
    std::error_code ec;
    FileStamp s;
    s.size = std::filesystem::file_size(path, ec);
    // A missing file yields the default stamp, so absent before and absent after compare as equal.
    // The size from the failed call is an error value and must not be kept.
    if (ec) return {};
    s.mtime = std::filesystem::last_write_time(path, ec);
    return s;
}

bool must(const pelmora::DbResult<uint64_t>& r, const char* what) {
    if (r) return true;
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    return false;
}

// Hands the handle over in an optional so that the caller can close it at a chosen moment with
// reset() and time that step alone.
std::optional<pelmora::Database> open_or_report(const std::string& path) {
    auto opened = pelmora::Database::open(path);
    if (opened) return std::move(*opened);
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return std::nullopt;
}

// Pixel values are whole numbers from 0 to 255, so one decimal loses nothing: 0, 13, 255 become
// [0.0, 13.0, 255.0]. The TOP 10 must agree with kK in main, which the recall is divided by.
std::string near_query(const float* v, size_t d) {
    std::string sql = "SELECT id FROM fm VECTOR NEAR e = [";
    for (size_t i = 0; i < d; ++i) fmt::format_to(std::back_inserter(sql), "{}{:.1f}", i ? ", " : "", v[i]);
    sql += "] TOP 10";
    return sql;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dataset dir> <work dir> [rows] [queries]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], work = argv[2];
    const size_t want_rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
    const size_t want_queries = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
    constexpr size_t kK = 10;

    ImageSet train, test;
    if (!vector_bench::load_train_and_test(data, train, test)) return 1;
    // Limits both counts to the images loaded, so the row slices taken below stay inside the
    // arrays.
    const size_t rows = std::min(want_rows, train.rows), queries = std::min(want_queries, test.rows);
    const size_t d = train.dims;
    // The row count has to be in the cache name: 20,000 and 60,000 rows with 1000 queries both
    // give 10,000 ids, but different ones, and the cache reader compares only the size.
    const auto gt = vector_bench::exact_cosine_neighbours(
        train, rows, test, queries, kK, fmt::format("{}/fmnist_cos_gt_{}_{}_k10.u32", work, rows, queries), 4);

    const std::string dir = work + "/sql_round";
    // Clears what an earlier run that ended in an error may have left, since CREATE TABLE needs a
    // database without the table.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/fm.pelmo", wal = path + "-wal";

    {
        // The clock starts before the open, so insert_seconds also covers opening, CREATE TABLE,
        // BEGIN and copying each row into its parameter.
        const auto t0 = Clock::now();
        std::optional<pelmora::Database> db = open_or_report(path);
        if (!db) return 1;
        if (!must(db->execute(fmt::format("CREATE TABLE fm (id INTEGER PRIMARY KEY, e VECTOR({}))", d)), "create") ||
            !must(db->execute("BEGIN"), "begin"))
            return 1;
        std::vector<pelmora::Value> params(2);
        for (size_t r = 0; r < rows; ++r) {
            // Table ids start at 1 while the ground truth counts rows from 0; the recall check
            // subtracts the 1 again.
            params[0] = pelmora::Value::integer(static_cast<int64_t>(r + 1));
            params[1] = pelmora::Value::vector(
                std::vector<float>(train.values.begin() + static_cast<std::ptrdiff_t>(r * d),
                                   train.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * d)));
            if (!must(db->execute_with_params("INSERT INTO fm VALUES (?, ?)", params), "insert")) return 1;
        }
        const double insert_s = seconds_since(t0);
        const auto c0 = Clock::now();
        if (!must(db->execute("COMMIT"), "commit")) return 1;
        const double commit_s = seconds_since(c0);
        std::printf("sql insert_seconds %.3f\nsql commit_seconds %.3f\nsql build_seconds %.3f\n", insert_s, commit_s,
                    insert_s + commit_s);
        const auto x0 = Clock::now();
        // Destroying the handle closes the database. It is done explicitly to be timed apart from
        // the commit, and before the loop below opens the file again.
        db.reset();
        std::printf("sql first_close_seconds %.3f\n", seconds_since(x0));
    }
    std::fflush(stdout);

    // A first open replays the log into the file; the timed open is the second.
    for (int pass = 0; pass < 2; ++pass) {
        const auto t0 = Clock::now();
        std::optional<pelmora::Database> db = open_or_report(path);
        if (!db) return 1;
        const double open_s = seconds_since(t0);
        // Leaving the first pass here destroys `db`, so the file is closed again before the
        // second, timed open.
        if (pass == 0) continue;
        std::printf("sql open_seconds %.3f\n", open_s);

        std::vector<std::string> texts(queries);
        // The query texts are made before the clock starts, so formatting 784 numbers each is not
        // part of query_us; whatever query() does with the text is.
        for (size_t q = 0; q < queries; ++q) texts[q] = near_query(test.values.data() + q * d, d);
        size_t overlap = 0;
        const auto q0 = Clock::now();
        for (size_t q = 0; q < queries; ++q) {
            auto hits = db->query(texts[q]);
            if (!hits) {
                std::fprintf(stderr, "query: %s\n", hits.error().message().c_str());
                return 1;
            }
            const std::set<uint64_t> want(gt.begin() + static_cast<std::ptrdiff_t>(q * kK),
                                          gt.begin() + static_cast<std::ptrdiff_t>((q + 1) * kK));
            for (const auto& row : *hits) overlap += want.count(static_cast<uint64_t>(row.values[0].as_integer() - 1));
        }
        const double query_s = seconds_since(q0);
        // Seconds become microseconds per query: 0.8 s for 1000 queries prints 800.0.
        std::printf("sql query_us %.1f\nsql recall %.4f\n", 1e6 * query_s / static_cast<double>(queries),
                    static_cast<double>(overlap) / static_cast<double>(queries * kK));
        // Stamped after the queries and right before the close, so close_wrote reports changes
        // made by the close and not by the session before it. Both the database file and its log
        // must be unchanged to print 0.
        const FileStamp file0 = stamp_of(path), wal0 = stamp_of(wal);
        const auto x0 = Clock::now();
        db.reset();
        std::printf("sql close_seconds %.3f\nsql close_wrote %d\n", seconds_since(x0),
                    stamp_of(path) == file0 && stamp_of(wal) == wal0 ? 0 : 1);
    }
    // Reached only on success. An error return leaves the folder behind, and the next run removes
    // it at its start.
    std::filesystem::remove_all(dir);
    return 0;
}
