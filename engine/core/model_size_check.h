// Model-size checks: the "{arch}.*" sizes that the executor allocates by (scratch vectors,
// KV rows, router outputs) held against the tensors that are to fill them, and the tensors
// read whole at load held against the bytes their file really stores. Metadata is only a
// claim; a crafted value must end in the load's error, never in a huge allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"

namespace halvoren {

// A declared size that the file's own tensors do not bear out.
struct ModelSizeMismatch {
    std::string key;        // "llama.feed_forward_length", or a tensor's name
    uint64_t declared = 0;  // what the metadata (or the tensor table) claims
    uint64_t found = 0;     // what the tensors (or the file) hold
    std::string holder;     // what `found` was measured on: "blk.0.ffn_up.weight"; empty for a file

    // "`llama.feed_forward_length` is 1000000000 but the tensors give 256 (blk.0.ffn_up.weight)", or
    // "`token_embd.weight` needs 17179869184 bytes but its file stores 1212416"
    [[nodiscard]] std::string message() const;
};

// Each model-size key against its tensors: embedding_length must equal token_embd's row
// width; feed_forward_length, head_count, head_count_kv, key_length and expert_count may
// not exceed what the layer tensors hold (a smaller value is resized to the tensors anyway).
// The first mismatch in that order; none when every present key is borne out.
[[nodiscard]] std::optional<ModelSizeMismatch> find_model_size_mismatch(const GgufModel& model,
                                                                        const ModelLayout& layout);

// The tensors the load reads whole into memory (token_embd, output_norm, output) against
// the bytes their shard file stores on disk (its allocated blocks): a table that claims
// gigabytes of a sparse file is refused before those bytes are allocated. A shard whose
// file system reports no blocks is not checked.
[[nodiscard]] std::optional<ModelSizeMismatch> find_resident_tensor_overclaim(const GgufModel& model);

}  // namespace halvoren
