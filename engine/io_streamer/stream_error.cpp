/*
 * Builds the errors of the streaming layer and renders them as text. A factory starts from a
 * default StreamError, sets kind and the fields that belong to it, and leaves the others at their
 * defaults. message() and debug_string() switch on kind and read only that kind's fields, so a
 * field has meaning only together with its kind. A new kind needs a case in both switches,
 * otherwise it renders as an empty string.
 */
#include "engine/io_streamer/stream_error.h"

#include <fmt/format.h>

#include <limits>

namespace halvoren {

StreamError StreamError::io_error(platform::OsError e) {
    StreamError s;
    s.kind = Kind::Io;
    // Render the text while e is still whole; after the move below its message could be gone.
    s.io_text = e.message();
    s.io = std::move(e);
    return s;
}

// asked comes before offset and both are uint64_t, so swapped arguments compile without a warning
// and only show up in the text.
StreamError StreamError::eof(uint64_t asked, uint64_t offset, uint16_t shard, const std::string& path) {
    StreamError s;
    s.kind = Kind::Io;
    s.unexpected_eof = true;
    s.io = platform::OsError{0, "unexpected EOF"};
    // Both renderers print io_text and not io, so the full sentence has to go here. eof(4096,
    // 8192, 1, "a.gguf") gives "unexpected EOF reading 4096 bytes at offset 8192 (shard 1,
    // a.gguf)", and message() puts "I/O error: " in front.
    s.io_text = fmt::format("unexpected EOF reading {} bytes at offset {} (shard {}, {})", asked, offset, shard, path);
    s.offset = offset;
    s.len = asked;
    return s;
}

StreamError StreamError::core(GgufError inner) {
    StreamError s;
    s.kind = Kind::Core;
    s.core_error = std::move(inner);
    return s;
}

StreamError StreamError::ring_buffer(RingBufferError e) {
    StreamError s;
    s.kind = Kind::RingBuffer;
    s.ring = e;
    return s;
}

StreamError StreamError::layer_out_of_range(uint32_t layer, uint64_t layer_count) {
    StreamError s;
    s.kind = Kind::LayerOutOfRange;
    s.layer_index = layer;
    s.layer_count = layer_count;
    return s;
}

// The layer is passed first, while message() names the expert first; all three parameters share
// one type, so the compiler does not catch a mix-up.
StreamError StreamError::expert_out_of_range(uint32_t layer, uint32_t expert, uint32_t expert_count) {
    StreamError s;
    s.kind = Kind::ExpertOutOfRange;
    s.layer_index = layer;
    s.expert_id = expert;
    s.expert_count = expert_count;
    return s;
}

StreamError StreamError::no_experts_in_layer(uint32_t layer) {
    StreamError s;
    s.kind = Kind::NoExpertsInLayer;
    s.layer_index = layer;
    return s;
}

StreamError StreamError::invalid_expert_layout(std::string tensor, std::string reason) {
    StreamError s;
    s.kind = Kind::InvalidExpertTensorLayout;
    s.tensor = std::move(tensor);
    // The reason shares the text field with InvalidConfig; kind tells which of the two it holds.
    s.text = std::move(reason);
    return s;
}

StreamError StreamError::tensor_out_of_bounds(std::string tensor, uint64_t offset, uint64_t len,
                                              uint64_t file_size) {
    StreamError s;
    s.kind = Kind::TensorOutOfBounds;
    s.tensor = std::move(tensor);
    s.offset = offset;
    s.len = len;
    s.file_size = file_size;
    return s;
}

StreamError StreamError::buffer_too_small(uint64_t required, uint64_t capacity) {
    StreamError s;
    s.kind = Kind::BufferTooSmall;
    s.required = required;
    s.capacity = capacity;
    return s;
}

// Relies on WorkerDisconnected being the default of kind in the header; with another default this
// factory would return a different error.
StreamError StreamError::worker_disconnected() { return StreamError{}; }

StreamError StreamError::invalid_config(std::string text) {
    StreamError s;
    s.kind = Kind::InvalidConfig;
    s.text = std::move(text);
    return s;
}

std::string StreamError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + io_text;
        case Kind::Core:
            // The reader's I/O errors say "I/O error: " themselves.
            if (core_error.kind == GgufError::Kind::Io) return core_error.message();
            return "core error: " + core_error.message();
        case Kind::RingBuffer: return "ring buffer error: " + ring.message();
        case Kind::LayerOutOfRange:
            return fmt::format("layer index {} out of range (model has {} layers)", layer_index, layer_count);
        case Kind::ExpertOutOfRange:
            return fmt::format("expert {} in layer {} out of range (expert_count={})", expert_id, layer_index,
                               expert_count);
        case Kind::NoExpertsInLayer:
            return fmt::format("layer {} does not contain MoE expert tensors", layer_index);
        case Kind::InvalidExpertTensorLayout: return fmt::format("invalid MoE expert tensor '{}': {}", tensor, text);
        case Kind::TensorOutOfBounds: {
            // The end saturates instead of wrapping, since the values are stored unchecked.
            // Comparing with max - len cannot overflow itself: offset 100 and len 50 print
            // [100..150), while offset max - 9 and len 100 print max as the end.
            uint64_t end = offset > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max()
                                                                                 : offset + len;
            return fmt::format("tensor '{}' range [{}..{}) exceeds file size {}", tensor, offset, end, file_size);
        }
        case Kind::BufferTooSmall:
            return fmt::format("staging buffer too small: required {} B, capacity {} B", required, capacity);
        case Kind::WorkerDisconnected: return "background I/O worker thread disconnected";
        case Kind::InvalidConfig: return "invalid streamer configuration: " + text;
    }
    // Every enumerator returns above, so this is reached only when kind holds a value outside the
    // enum.
    return {};
}

// The {:?} format quotes and escapes strings, so a line break or quote inside a path or tensor
// name cannot split a log line. Doubled braces print as single ones.
std::string StreamError::debug_string() const {
    switch (kind) {
        // The numeric OS code is not printed; code that needs it reads io directly.
        case Kind::Io: return fmt::format("Io({:?})", io_text);
        case Kind::Core: return fmt::format("Core({:?})", core_error.message());
        case Kind::RingBuffer: return fmt::format("RingBuffer({})", ring.debug_string());
        case Kind::LayerOutOfRange:
            return fmt::format("LayerOutOfRange {{ layer_index: {}, layer_count: {} }}", layer_index, layer_count);
        case Kind::ExpertOutOfRange:
            return fmt::format("ExpertOutOfRange {{ layer_index: {}, expert_id: {}, expert_count: {} }}", layer_index,
                               expert_id, expert_count);
        case Kind::NoExpertsInLayer: return fmt::format("NoExpertsInLayer {{ layer_index: {} }}", layer_index);
        case Kind::InvalidExpertTensorLayout:
            return fmt::format("InvalidExpertTensorLayout {{ tensor: {:?}, reason: {:?} }}", tensor, text);
        // Prints offset and len as stored, without the end that message() derives, so the raw
        // values behind a saturated range stay visible.
        case Kind::TensorOutOfBounds:
            return fmt::format("TensorOutOfBounds {{ tensor: {:?}, offset: {}, len: {}, file_size: {} }}", tensor,
                               offset, len, file_size);
        case Kind::BufferTooSmall:
            return fmt::format("BufferTooSmall {{ required: {}, capacity: {} }}", required, capacity);
        case Kind::WorkerDisconnected: return "WorkerDisconnected";
        case Kind::InvalidConfig: return fmt::format("InvalidConfig({:?})", text);
    }
    return {};
}

}  // namespace halvoren
