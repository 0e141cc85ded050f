// ComputeError: the one error type of the compute engine. Plain data, movable across threads.
//
// `Core` carries the model-file layer's GgufError unchanged. `Stream` carries the streaming
// layer's error by its display text until that layer's type is linked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/ggml_type.h"
#include "engine/core/gguf_error.h"
#include "engine/core/model_layout.h"

namespace halvoren {

enum class ComputeErrorKind : uint8_t {
    UnsupportedQuantType,
    DimensionMismatch,
    InvalidBufferSize,
    MissingTensor,
    MissingExpertTensor,
    ContextOverflow,
    InvalidConfig,
    Core,
    Stream,
};

struct ComputeError {
    ComputeErrorKind kind = ComputeErrorKind::InvalidConfig;
    GgmlType type = GgmlType::F32;  // UnsupportedQuantType
    std::string_view context;       // DimensionMismatch, InvalidBufferSize: fixed text
    std::string_view text;          // MissingExpertTensor kind, InvalidConfig text
    TensorRole role = TensorRole::Other;  // MissingTensor
    uint64_t expected = 0;          // DimensionMismatch, InvalidBufferSize; ContextOverflow max_seq_len
    uint64_t actual = 0;            // DimensionMismatch, InvalidBufferSize; ContextOverflow position
    uint32_t layer_index = 0;       // MissingTensor, MissingExpertTensor
    uint32_t expert_id = 0;         // MissingExpertTensor
    std::optional<GgufError> core_error;  // Core
    std::string stream_text;              // Stream: the wrapped error's own text

    static ComputeError unsupported_quant_type(GgmlType type);
    static ComputeError dimension_mismatch(std::string_view context, uint64_t expected, uint64_t actual);
    static ComputeError invalid_buffer_size(std::string_view context, uint64_t expected, uint64_t actual);
    static ComputeError missing_tensor(uint32_t layer_index, TensorRole role);
    static ComputeError missing_expert_tensor(uint32_t layer_index, uint32_t expert_id, std::string_view kind);
    static ComputeError context_overflow(uint64_t position, uint64_t max_seq_len);
    static ComputeError invalid_config(std::string_view text);
    static ComputeError core(GgufError error);
    static ComputeError stream(std::string stream_error_text);

    // The user-facing text, exactly as fixed for each variant.
    [[nodiscard]] std::string message() const;
    // Developer form naming the variant and each field.
    [[nodiscard]] std::string debug_string() const;

    // Same variant and fields; wrapped errors compare by their text.
    friend bool operator==(const ComputeError& a, const ComputeError& b);
};

}  // namespace halvoren
