#include "fmnist_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vector_bench {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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
        return {};
    }
    gzclose(f);
    set.values.assign(set.pixels.begin(), set.pixels.end());
    return set;
}

std::vector<uint32_t> exact_neighbours(const ImageSet& train, const ImageSet& test, size_t k,
                                       const std::string& cache_path, unsigned threads) {
    std::vector<uint32_t> gt(test.rows * k);
    if (FILE* f = std::fopen(cache_path.c_str(), "rb")) {
        const size_t got = std::fread(gt.data(), sizeof(uint32_t), gt.size(), f);
        const bool at_end = std::fgetc(f) == EOF;
        std::fclose(f);
        if (got == gt.size() && at_end) return gt;
    }
    std::fprintf(stderr, "computing exact neighbours once (cached in %s)...\n", cache_path.c_str());
    const size_t d = train.dims;
    auto work = [&](size_t first, size_t step) {
        std::vector<std::pair<int32_t, uint32_t>> all(train.rows);
        for (size_t q = first; q < test.rows; q += step) {
            const uint8_t* a = test.pixels.data() + q * d;
            for (size_t r = 0; r < train.rows; ++r) {
                const uint8_t* b = train.pixels.data() + r * d;
                int32_t s = 0;
                for (size_t i = 0; i < d; ++i) {
                    const int32_t x = int32_t{a[i]} - int32_t{b[i]};
                    s += x * x;
                }
                all[r] = {s, static_cast<uint32_t>(r)};
            }
            std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
            for (size_t j = 0; j < k; ++j) gt[q * k + j] = all[j].second;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
    for (auto& t : pool) t.join();
    if (FILE* f = std::fopen(cache_path.c_str(), "wb")) {
        std::fwrite(gt.data(), sizeof(uint32_t), gt.size(), f);
        std::fclose(f);
    }
    return gt;
}

}  // namespace vector_bench
