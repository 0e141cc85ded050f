/*
 * Builds, prints and compares the compute engine's error values. A factory starts from a
 * default-constructed error, sets the kind and fills in just the fields that kind uses, leaving
 * the rest at their defaults. The two text renderers and the equality operator then switch on the
 * kind to decide which fields to read. A new kind therefore needs a factory, a case in both
 * renderers, and a check that the equality fallback covers its fields.
 */
#include "engine/compute/kernels/compute_error.h"

#include <fmt/format.h>

namespace halvoren {

ComputeError ComputeError::unsupported_quant_type(GgmlType type) {
    ComputeError e;
    e.kind = ComputeErrorKind::UnsupportedQuantType;
    e.type = type;
    return e;
}

// The context is kept as a view, so its characters must outlive the error; a string literal is the
// simple choice.
ComputeError ComputeError::dimension_mismatch(std::string_view context, uint64_t expected, uint64_t actual) {
    ComputeError e;
    e.kind = ComputeErrorKind::DimensionMismatch;
    e.context = context;
    e.expected = expected;
    e.actual = actual;
    return e;
}

// Shares the three fields of a dimension mismatch and then overwrites the kind, so both variants
// are filled in one place. Here the two numbers are byte counts.
ComputeError ComputeError::invalid_buffer_size(std::string_view context, uint64_t expected, uint64_t actual) {
    ComputeError e = dimension_mismatch(context, expected, actual);
    e.kind = ComputeErrorKind::InvalidBufferSize;
    return e;
}

ComputeError ComputeError::missing_tensor(uint32_t layer_index, TensorRole role) {
    ComputeError e;
    e.kind = ComputeErrorKind::MissingTensor;
    e.layer_index = layer_index;
    e.role = role;
    return e;
}

// The parameter named kind is a word for the message and lands in the text field, as a view that
// must outlive the error. The error's own kind field is the enum value.
ComputeError ComputeError::missing_expert_tensor(uint32_t layer_index, uint32_t expert_id, std::string_view kind) {
    ComputeError e;
    e.kind = ComputeErrorKind::MissingExpertTensor;
    e.layer_index = layer_index;
    e.expert_id = expert_id;
    e.text = kind;
    return e;
}

// Reuses the generic number pair: the position goes into actual and the limit into expected. Both
// renderers rely on this mapping.
ComputeError ComputeError::context_overflow(uint64_t position, uint64_t max_seq_len) {
    ComputeError e;
    e.kind = ComputeErrorKind::ContextOverflow;
    e.actual = position;
    e.expected = max_seq_len;
    return e;
}

// Stores only a view, so text built at run time must be kept alive by the caller for as long as
// the error is used.
ComputeError ComputeError::invalid_config(std::string_view text) {
    ComputeError e;
    e.kind = ComputeErrorKind::InvalidConfig;
    e.text = text;
    return e;
}

ComputeError ComputeError::core(GgufError error) {
    ComputeError e;
    e.kind = ComputeErrorKind::Core;
    e.core_error = std::move(error);
    return e;
}

// Takes ownership of the string, so unlike the view fields this text may be built at run time and
// dropped by the caller.
ComputeError ComputeError::stream(std::string stream_error_text) {
    ComputeError e;
    e.kind = ComputeErrorKind::Stream;
    e.stream_text = std::move(stream_error_text);
    return e;
}

std::string ComputeError::message() const {
    switch (kind) {
        case ComputeErrorKind::UnsupportedQuantType:
            return fmt::format("unsupported GGML quantization type for compute kernel: {}", ggml_type_name(type));
        case ComputeErrorKind::DimensionMismatch:
            return fmt::format("dimension mismatch in {}: expected {}, got {}", context, expected, actual);
        case ComputeErrorKind::InvalidBufferSize:
            return fmt::format("invalid byte buffer size in {}: expected {} bytes, got {}", context, expected, actual);
        case ComputeErrorKind::MissingTensor:
            return fmt::format("layer {} is missing required tensor role {}", layer_index, tensor_role_name(role));
        case ComputeErrorKind::MissingExpertTensor:
            return fmt::format("layer {} expert {} is missing required {} tensor", layer_index, expert_id, text);
        case ComputeErrorKind::ContextOverflow:
            return fmt::format("KV-cache position {} exceeds max_seq_len {}", actual, expected);
        case ComputeErrorKind::InvalidConfig:
            return fmt::format("invalid compute configuration: {}", text);
        case ComputeErrorKind::Core:
            // The kind field is public and can be set without the factory, so an empty optional is
            // tolerated and prints just the prefix.
            return "core error: " + (core_error ? core_error->message() : std::string());
        case ComputeErrorKind::Stream:
            return "stream error: " + stream_text;
    }
    // Reached only when kind holds a value outside the enumerators. The switch has no default,
    // which lets a compiler warn about an enumerator that lacks a case.
    return "invalid compute configuration: unknown error";
}

// The {:?} format quotes and escapes strings, and doubled braces print as single ones. A mismatch
// in "row" of 32 against 40 gives DimensionMismatch { context: "row", expected: 32, actual: 40 }.
std::string ComputeError::debug_string() const {
    switch (kind) {
        case ComputeErrorKind::UnsupportedQuantType:
            return fmt::format("UnsupportedQuantType({})", ggml_type_name(type));
        case ComputeErrorKind::DimensionMismatch:
            return fmt::format("DimensionMismatch {{ context: {:?}, expected: {}, actual: {} }}", context, expected, actual);
        case ComputeErrorKind::InvalidBufferSize:
            return fmt::format("InvalidBufferSize {{ context: {:?}, expected: {}, actual: {} }}", context, expected, actual);
        case ComputeErrorKind::MissingTensor:
            return fmt::format("MissingTensor {{ layer_index: {}, role: {} }}", layer_index, tensor_role_name(role));
        case ComputeErrorKind::MissingExpertTensor:
            return fmt::format("MissingExpertTensor {{ layer_index: {}, expert_id: {}, kind: {:?} }}", layer_index,
                               expert_id, text);
        case ComputeErrorKind::ContextOverflow:
            return fmt::format("ContextOverflow {{ position: {}, max_seq_len: {} }}", actual, expected);
        case ComputeErrorKind::InvalidConfig:
            return fmt::format("InvalidConfig({:?})", text);
        case ComputeErrorKind::Core:
            return fmt::format("Core({:?})", core_error ? core_error->message() : std::string());
        case ComputeErrorKind::Stream:
            return fmt::format("Stream({:?})", stream_text);
    }
    return "ComputeError";
}

bool operator==(const ComputeError& a, const ComputeError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case ComputeErrorKind::UnsupportedQuantType: return a.type == b.type;
        case ComputeErrorKind::MissingTensor: return a.layer_index == b.layer_index && a.role == b.role;
        case ComputeErrorKind::Core:
        // The kinds already match here, so the prefixes are the same and only the wrapped text can
        // differ.
        case ComputeErrorKind::Stream: return a.message() == b.message();
        // Compares the remaining plain fields together. Fields a kind does not use still hold
        // their defaults when a factory made the error, so they compare equal and need no case of
        // their own.
        default:
            return a.context == b.context && a.text == b.text && a.expected == b.expected && a.actual == b.actual &&
                   a.layer_index == b.layer_index && a.expert_id == b.expert_id;
    }
}

}  // namespace halvoren
