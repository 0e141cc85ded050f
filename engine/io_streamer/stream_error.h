// StreamError: the error of the whole streaming layer (shard reader, ring of
// staging slots, prefetcher, MoE expert store). message() renders the fixed texts.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/gguf_error.h"
#include "engine/scheduler/ring_buffer_error.h"
#include "platform/os_error.h"

namespace halvoren {

struct StreamError {
    enum class Kind {
        Io,
        Core,
        RingBuffer,
        LayerOutOfRange,
        ExpertOutOfRange,
        NoExpertsInLayer,
        InvalidExpertTensorLayout,
        TensorOutOfBounds,
        BufferTooSmall,
        WorkerDisconnected,
        InvalidConfig,
    };

    Kind kind = Kind::WorkerDisconnected;
    // Io: the platform error; io_text is its rendered text (the unexpected-EOF text
    // for a short read, with io.code 0 and unexpected_eof set).
    platform::OsError io;
    std::string io_text;
    bool unexpected_eof = false;
    GgufError core_error;   // Core
    RingBufferError ring;   // RingBuffer
    uint32_t layer_index = 0;
    uint64_t layer_count = 0;
    uint32_t expert_id = 0;
    uint32_t expert_count = 0;
    std::string tensor;  // InvalidExpertTensorLayout, TensorOutOfBounds
    std::string text;    // InvalidExpertTensorLayout reason, InvalidConfig text
    uint64_t offset = 0;
    uint64_t len = 0;
    uint64_t file_size = 0;
    uint64_t required = 0;
    uint64_t capacity = 0;

    [[nodiscard]] static StreamError io_error(platform::OsError e);
    // Names the shard and its file: "... (shard {}, {path})".
    [[nodiscard]] static StreamError eof(uint64_t asked, uint64_t offset, uint16_t shard, const std::string& path);
    [[nodiscard]] static StreamError core(GgufError inner);
    [[nodiscard]] static StreamError ring_buffer(RingBufferError e);
    [[nodiscard]] static StreamError layer_out_of_range(uint32_t layer, uint64_t layer_count);
    [[nodiscard]] static StreamError expert_out_of_range(uint32_t layer, uint32_t expert, uint32_t expert_count);
    [[nodiscard]] static StreamError no_experts_in_layer(uint32_t layer);
    [[nodiscard]] static StreamError invalid_expert_layout(std::string tensor, std::string reason);
    [[nodiscard]] static StreamError tensor_out_of_bounds(std::string tensor, uint64_t offset, uint64_t len,
                                                          uint64_t file_size);
    [[nodiscard]] static StreamError buffer_too_small(uint64_t required, uint64_t capacity);
    [[nodiscard]] static StreamError worker_disconnected();
    [[nodiscard]] static StreamError invalid_config(std::string text);

    [[nodiscard]] std::string message() const;
    // Variant name with its fields, for logs and test failures.
    [[nodiscard]] std::string debug_string() const;
};

}  // namespace halvoren
