// ImageEmbeddings: the rows one image contributes to a prompt, row-major, each of the
// projector head's output width (the language model's hidden size).
#pragma once

#include <cstdint>
#include <vector>

namespace halvoren {

struct ImageEmbeddings {
    std::vector<float> values;  // token_count rows
    uint64_t token_count = 0;
};

}  // namespace halvoren
