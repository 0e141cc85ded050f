// Builds our HNSW index over Fashion-MNIST on one thread, queries the test set at several
// beam widths, and prints build time, recall@10 against exact ground truth and QPS.
// Driven by bench/vector/run, which runs hnswlib on the same data beside it.
//
// usage: vector_fmnist_bench <dataset dir> <work dir> [ef ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fmnist_data.h"
#include "pelmora/vector/hnsw_index.h"

using vector_bench::ImageSet;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dataset dir> <work dir> [ef ...]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], work = argv[2];
    std::vector<uint64_t> efs;
    for (int i = 3; i < argc; ++i) efs.push_back(std::strtoull(argv[i], nullptr, 10));
    if (efs.empty()) efs = {10, 20, 40, 80, 120, 200};
    constexpr size_t kK = 10;

    ImageSet train, test;
    if (!vector_bench::load_train_and_test(data, train, test)) return 1;
    // Done before the build clock starts, so neither computing nor loading the ground truth counts
    // as build time. The two threads serve this step only.
    const auto gt = vector_bench::exact_neighbours(train, test, kK, work + "/fmnist_gt_k10.u32", 2);

    const uint64_t d = train.dims;
    pelmora::HnswConfig cfg{16, 32, 200, 10, false};
    auto index = pelmora::HnswIndex::with_config(d, pelmora::DistanceMetric::Euclidean, cfg, 42);
    const auto t0 = std::chrono::steady_clock::now();
    // The row number is the id, the same numbering the ground truth uses, so hits compare with it
    // directly.
    for (size_t r = 0; r < train.rows; ++r) {
        auto ok = index.insert(r, std::span<const float>(train.values.data() + r * d, d));
        if (!ok) {
            std::fprintf(stderr, "insert %zu: %s\n", r, ok.error().message().c_str());
            return 1;
        }
    }
    const double build_s = seconds_since(t0);
    std::printf("ours build_seconds %.3f\n", build_s);

    std::string tsv = "build\t" + std::to_string(build_s) + "\n";
    // Taken once after the build. Every beam width is restored from this one snapshot, so the
    // figures differ by ef_search and not by a new build.
    pelmora::HnswSnapshot snap = index.snapshot();
    for (uint64_t ef : efs) {
        // The beam width is part of the configuration; a restored copy carries it as given.
        snap.config.ef_search = ef;
        auto at_ef = pelmora::HnswIndex::from_snapshot(snap);
        if (!at_ef) {
            std::fprintf(stderr, "restore: %s\n", at_ef.error().message().c_str());
            return 1;
        }
        size_t overlap = 0;
        // Hits are kept and scored after the clock stops, so building the comparison sets does not
        // lower the QPS.
        std::vector<std::vector<pelmora::HnswIndex::Hit>> results(test.rows);
        const auto q0 = std::chrono::steady_clock::now();
        for (size_t q = 0; q < test.rows; ++q) {
            auto hits = at_ef->search(std::span<const float>(test.values.data() + q * d, d), kK,
                                      pelmora::DistanceMetric::Euclidean);
            // A failed search leaves its entry empty and counts as ten misses instead of ending
            // the run.
            if (hits) results[q] = std::move(*hits);
        }
        const double query_s = seconds_since(q0);
        for (size_t q = 0; q < test.rows; ++q) {
            const std::set<uint64_t> want(gt.begin() + static_cast<std::ptrdiff_t>(q * kK),
                                          gt.begin() + static_cast<std::ptrdiff_t>((q + 1) * kK));
            for (const auto& [id, dist] : results[q]) overlap += want.count(id);
        }
        // Share of the true neighbours that were found: with 10,000 queries there are 100,000
        // wanted ids, and 95,000 matches give 0.9500. Order within the ten does not matter.
        const double recall = static_cast<double>(overlap) / static_cast<double>(test.rows * kK);
        const double qps = static_cast<double>(test.rows) / query_s;
        std::printf("ours ef %3llu recall@10 %.4f qps %.0f\n", static_cast<unsigned long long>(ef), recall, qps);
        // Shows each width's line as soon as it is done, even when the output goes to a pipe.
        std::fflush(stdout);
        tsv += std::to_string(ef) + "\t" + std::to_string(recall) + "\t" + std::to_string(qps) + "\n";
    }
    // Written once all widths have finished, so an earlier error return leaves no new table. The
    // first line holds the build time, each later one ef, recall and QPS separated by tabs.
    if (FILE* f = std::fopen((work + "/ours.tsv").c_str(), "w")) {
        std::fputs(tsv.c_str(), f);
        std::fclose(f);
    }
    return 0;
}
