// Fashion-MNIST (Debian's dataset-fashion-mnist) as f32 rows, and its exact ground truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vector_bench {

struct ImageSet {
    size_t rows = 0, dims = 0;
    std::vector<uint8_t> pixels;  // rows x dims
    std::vector<float> values;    // the same, converted to f32
};

// Reads an IDX3 image file (gzip-compressed); empty set with `error` filled on failure.
ImageSet load_idx_images(const std::string& path, std::string& error);

// The training and test images of the dataset folder, of one shape; false (reported on
// stderr) when either is missing or they differ.
bool load_train_and_test(const std::string& dir, ImageSet& train, ImageSet& test);

// The k nearest train rows of every test row by exact squared Euclidean distance
// (integer arithmetic on the pixels, ties by ascending id); cached in `cache_path`.
std::vector<uint32_t> exact_neighbours(const ImageSet& train, const ImageSet& test, size_t k,
                                       const std::string& cache_path, unsigned threads);

// The k nearest of the first `train_rows` train rows for each of the first `queries` test
// rows by exact cosine distance (double precision, ties by ascending id); cached likewise.
std::vector<uint32_t> exact_cosine_neighbours(const ImageSet& train, size_t train_rows, const ImageSet& test,
                                              size_t queries, size_t k, const std::string& cache_path,
                                              unsigned threads);

}  // namespace vector_bench
