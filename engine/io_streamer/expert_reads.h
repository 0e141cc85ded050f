// Expert reads: which byte ranges hold one expert of a mixture-of-experts layer,
// either whole per-expert tensors ("blk.N.ffn_gate.E.weight") or the expert's slice
// of a stacked tensor that holds all experts along its outermost dimension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/io_streamer/stream_error.h"
#include "engine/core/model_layout.h"

namespace halvoren {

// One tensor of a layer as the expert planner sees it.
struct ExpertTensor {
    size_t tensor_index = 0;
    std::string name;
    uint32_t n_dims = 1;
    std::array<uint64_t, 4> dims{1, 1, 1, 1};  // GGUF order: the first varies fastest
    uint64_t abs_offset = 0;
    uint64_t byte_size = 0;
    uint16_t shard_index = 0;
    TensorRole role = TensorRole::Other;
};

// One layer: its index, the byte total of its FfnExpert tensors, its tensors in list order.
struct ExpertLayer {
    uint32_t layer_index = 0;
    uint64_t expert_bytes = 0;
    std::vector<ExpertTensor> tensors;
};

struct ExpertRead {
    size_t tensor_index = 0;
    uint64_t file_offset = 0;
    uint64_t length = 0;
    uint16_t shard_index = 0;
    TensorRole role = TensorRole::FfnExpert;
    bool whole_tensor = false;  // false: a slice of a stacked tensor
    friend bool operator==(const ExpertRead&, const ExpertRead&) = default;
};

struct ExpertReadPlan {
    std::vector<ExpertRead> reads;  // sorted by (shard, file offset)
    uint64_t total_bytes = 0;
};

// The expert number of a per-expert tensor name, or none for any other name.
[[nodiscard]] std::optional<uint32_t> per_expert_number(std::string_view name);

// Plans the reads of expert `expert` of `layer`; `expert_count` is the model's
// declared count when it has one.
[[nodiscard]] std::expected<ExpertReadPlan, StreamError> plan_expert_reads(const ExpertLayer& layer, uint32_t expert,
                                                                           std::optional<uint32_t> expert_count);

}  // namespace halvoren
