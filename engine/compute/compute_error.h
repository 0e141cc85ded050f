// ComputeError: the one error type of the compute engine. Plain data, movable across threads.
//
// `Core` and `Stream` carry the inner error of the model-file and streaming layers; until
// those layers' error types are linked here they are carried by their rendered text, which
// is all the display needs. `MissingTensor` carries the role's variant name (AttnNorm, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/ggml_type.h"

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
    std::string_view text;          // MissingExpertTensor kind, InvalidConfig text, MissingTensor role
    uint64_t expected = 0;          // DimensionMismatch, InvalidBufferSize; ContextOverflow max_seq_len
    uint64_t actual = 0;            // DimensionMismatch, InvalidBufferSize; ContextOverflow position
    uint32_t layer_index = 0;       // MissingTensor, MissingExpertTensor
    uint32_t expert_id = 0;         // MissingExpertTensor
    std::string inner;              // Core, Stream: the wrapped error's own text

    static ComputeError unsupported_quant_type(GgmlType type);
    static ComputeError dimension_mismatch(std::string_view context, uint64_t expected, uint64_t actual);
    static ComputeError invalid_buffer_size(std::string_view context, uint64_t expected, uint64_t actual);
    static ComputeError missing_tensor(uint32_t layer_index, std::string_view role_name);
    static ComputeError missing_expert_tensor(uint32_t layer_index, uint32_t expert_id, std::string_view kind);
    static ComputeError context_overflow(uint64_t position, uint64_t max_seq_len);
    static ComputeError invalid_config(std::string_view text);
    static ComputeError core(std::string gguf_error_text);
    static ComputeError stream(std::string stream_error_text);

    // The user-facing text, exactly as fixed for each variant.
    [[nodiscard]] std::string message() const;
    // Developer form naming the variant and each field.
    [[nodiscard]] std::string debug_string() const;

    friend bool operator==(const ComputeError&, const ComputeError&) = default;
};

}  // namespace halvoren
