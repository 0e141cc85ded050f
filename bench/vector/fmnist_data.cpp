/*
 * Loads gzip-compressed image files into flat pixel rows and computes the exact nearest-neighbour
 * lists that approximate searches are scored against. The neighbour functions work on the byte
 * pixels, not on the float copy. They first try the cache file; failing that, they spread the
 * queries over threads with run_strided and store the answer for the next run. The result is one
 * flat array in which the ids for query q start at q * k, nearest first.
 */
#include "fmnist_data.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace vector_bench {

namespace {

// IDX header numbers are big-endian. Each byte is widened before the shift so that a high byte
// moved by 24 stays unsigned: 00 00 08 03 gives 0x803.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// gzread takes an unsigned length but returns an int, so a request is capped at 2^30 bytes. It may
// deliver less than asked, hence the loop; end of file (0) and errors (negative) both fail, with
// `out` partly written.
bool read_all(gzFile f, uint8_t* out, size_t n) {
    while (n > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
        const int got = gzread(f, out, chunk);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

ImageSet load_idx_images(const std::string& path, std::string& error) {
    ImageSet set;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return set;
    }
    uint8_t head[16];
    if (!read_all(f, head, 16) || be32(head) != 0x00000803u) {
        error = path + ": not an IDX3 image file";
        gzclose(f);
        return set;
    }
    const size_t rows = be32(head + 4), h = be32(head + 8), w = be32(head + 12);
    // Checked before the resize, so a damaged header can ask for at most 1,000,000 * 4096 pixel
    // bytes.
    if (rows == 0 || rows > 1000000 || h * w == 0 || h * w > 4096) {
        error = path + ": implausible shape";
        gzclose(f);
        return set;
    }
    set.rows = rows;
    set.dims = h * w;
    set.pixels.resize(rows * set.dims);
    if (!read_all(f, set.pixels.data(), set.pixels.size())) {
        error = path + ": truncated";
        gzclose(f);
        // Returns a new empty set because set.rows is already filled in here, and callers take
        // nonzero rows as success.
        return {};
    }
    gzclose(f);
    set.values.assign(set.pixels.begin(), set.pixels.end());
    return set;
}

bool load_train_and_test(const std::string& dir, ImageSet& train, ImageSet& test) {
    std::string err;
    train = load_idx_images(dir + "/train-images-idx3-ubyte.gz", err);
    // The test file is tried only after the training file loaded, so `err` holds the first
    // failure. It stays empty when both load but their dims differ.
    if (train.rows) test = load_idx_images(dir + "/t10k-images-idx3-ubyte.gz", err);
    if (train.rows && test.rows && train.dims == test.dims) return true;
    std::fprintf(stderr, "dataset: %s\n", err.empty() ? "shape mismatch" : err.c_str());
    return false;
}

namespace {

// Reads a cached answer of exactly `count` entries; false when absent or of another size.
bool read_cached(const std::string& path, std::vector<uint32_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // The caller sizes `out` to the expected count. Only the length is checked, so the path itself
    // must tell apart answers of equal size.
    const size_t got = std::fread(out.data(), sizeof(uint32_t), out.size(), f);
    const bool at_end = std::fgetc(f) == EOF;
    std::fclose(f);
    return got == out.size() && at_end;
}

void write_cached(const std::string& path, const std::vector<uint32_t>& v) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(v.data(), sizeof(uint32_t), v.size(), f);
        std::fclose(f);
    }
}

// Runs work(first, step) on `threads` threads, query q going to thread q % threads.
template <typename Work>
void run_strided(unsigned threads, Work&& work) {
    std::vector<std::thread> pool;
    // Each thread gets its own copy of the callable, but what that captured by reference is
    // shared. Joining before the return keeps those references valid.
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
    for (auto& t : pool) t.join();
}

}  // namespace

std::vector<uint32_t> exact_cosine_neighbours(const ImageSet& train, size_t train_rows, const ImageSet& test,
                                              size_t queries, size_t k, const std::string& cache_path,
                                              unsigned threads) {
    std::vector<uint32_t> gt(queries * k);
    if (read_cached(cache_path, gt)) return gt;
    std::fprintf(stderr, "computing exact cosine neighbours once (cached in %s)...\n", cache_path.c_str());
    const size_t d = train.dims;
    auto norm = [d](const uint8_t* v) {
        double s = 0;
        for (size_t i = 0; i < d; ++i) s += static_cast<double>(v[i]) * static_cast<double>(v[i]);
        return std::sqrt(s);
    };
    std::vector<double> norms(train_rows);
    for (size_t r = 0; r < train_rows; ++r) norms[r] = norm(train.pixels.data() + r * d);
    run_strided(threads, [&](size_t first, size_t step) {
        std::vector<std::pair<double, uint32_t>> all(train_rows);
        for (size_t q = first; q < queries; q += step) {
            const uint8_t* a = test.pixels.data() + q * d;
            const double na = norm(a);
            for (size_t r = 0; r < train_rows; ++r) {
                const uint8_t* b = train.pixels.data() + r * d;
                int64_t dot = 0;
                for (size_t i = 0; i < d; ++i) dot += int64_t{a[i]} * int64_t{b[i]};
                const double denom = na * norms[r];
                // An all-zero image has no direction, so its distance is set to 1.0 instead of
                // dividing by zero. The id as second member makes the pair comparison break ties.
                all[r] = {denom > 0 ? 1.0 - static_cast<double>(dot) / denom : 1.0, static_cast<uint32_t>(r)};
            }
            const size_t keep = std::min(k, all.size());
            std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
            // Each query belongs to one thread and writes only its own k slots, so no lock is
            // needed.
            for (size_t j = 0; j < keep; ++j) gt[q * k + j] = all[j].second;
        }
    });
    write_cached(cache_path, gt);
    return gt;
}

std::vector<uint32_t> exact_neighbours(const ImageSet& train, const ImageSet& test, size_t k,
                                       const std::string& cache_path, unsigned threads) {
    std::vector<uint32_t> gt(test.rows * k);
    if (read_cached(cache_path, gt)) return gt;
    std::fprintf(stderr, "computing exact neighbours once (cached in %s)...\n", cache_path.c_str());
    const size_t d = train.dims;
    run_strided(threads, [&](size_t first, size_t step) {
        std::vector<std::pair<int32_t, uint32_t>> all(train.rows);
        for (size_t q = first; q < test.rows; q += step) {
            const uint8_t* a = test.pixels.data() + q * d;
            for (size_t r = 0; r < train.rows; ++r) {
                const uint8_t* b = train.pixels.data() + r * d;
                int32_t s = 0;
                for (size_t i = 0; i < d; ++i) {
                    const int32_t x = int32_t{a[i]} - int32_t{b[i]};
                    // With at most 4096 pixels the sum stays below 4096 * 255 * 255 = 266,342,400,
                    // which fits an int32_t.
                    s += x * x;
                }
                all[r] = {s, static_cast<uint32_t>(r)};
            }
            // Needs k <= train.rows; unlike the cosine version, k is not clamped here.
            std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
            for (size_t j = 0; j < k; ++j) gt[q * k + j] = all[j].second;
        }
    });
    write_cached(cache_path, gt);
    return gt;
}

}  // namespace vector_bench
