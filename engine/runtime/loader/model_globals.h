// Two checks a model loader makes on an opened model before inference: whether every
// layer has the shape and weight types the GPU-resident path can run, and the global
// tensors (token embedding, output norm, optional output projection) read into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

struct GlobalTensors {
    std::vector<uint8_t> token_embd;   // as stored
    std::vector<uint8_t> output_norm;  // as stored
    std::optional<std::vector<uint8_t>> output;
    uint64_t vocab_size = 0;
    uint64_t embedding_length = 0;
    GgmlType token_embd_type = GgmlType::F32;
    GgmlType output_norm_type = GgmlType::F32;
    GgmlType output_type = GgmlType::F32;  // the embedding's when tied
    bool tied_embeddings = false;
};

// Position in `layers` of the first layer the GPU-resident path cannot run, or none.
[[nodiscard]] std::optional<size_t> find_gpu_ineligible_layer(const std::vector<LayerTensors>& layers,
                                                              const GgufModel& model, const ComputeEngine& engine);
// The same with the engine's GPU state given directly: `gpu_ready` = use_gpu and an
// accelerator present.
[[nodiscard]] std::optional<size_t> find_gpu_ineligible_layer_with(const std::vector<LayerTensors>& layers,
                                                                   const GgufModel& model, bool gpu_ready);

[[nodiscard]] std::expected<GlobalTensors, RuntimeError> load_global_tensors(const GgufModel& model,
                                                                            const GgufFileReader& reader,
                                                                            uint64_t embedding_length);

// One tensor's stored bytes, read in full into a buffer of exactly its byte size.
[[nodiscard]] std::expected<std::vector<uint8_t>, RuntimeError> read_tensor_to_vec(const GgufFileReader& reader,
                                                                                  const GgufTensorInfo& info);

}  // namespace halvoren
