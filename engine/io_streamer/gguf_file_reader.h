// GgufFileReader: the open shard files of one model, for positioned reads of exact
// byte ranges straight into the caller's buffer (at most 4 MiB per read call).
// Used by one thread at a time; each I/O thread opens its own. Positioned reads
// share no file position, so readers of the same files do not disturb each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/io_streamer/aligned_buffer.h"
#include "engine/io_streamer/layer_read_plan.h"
#include "engine/io_streamer/stream_error.h"
#include "platform/file.h"

namespace halvoren {

struct ShardFile {
    std::string path;
    platform::File file;
    uint64_t size = 0;  // length when opened
};

struct ReadStats {
    uint64_t bytes = 0;
    uint64_t read_calls = 0;  // platform calls that returned data
    std::chrono::nanoseconds elapsed{0};
};

enum class ReadAccess : uint8_t { Sequential, Random };

class GgufFileReader {
public:
    static constexpr uint64_t kMaxReadChunk = 4 * 1024 * 1024;

    // Opens the given shard files in order with the access hint. An empty list fails
    // with InvalidConfig; an open or size failure with Io (files already open are closed).
    [[nodiscard]] static std::expected<GgufFileReader, StreamError> open_paths(const std::vector<std::string>& paths,
                                                                               ReadAccess access);
    // Opens every shard of the model at `model_path` (a split set or the file alone).
    [[nodiscard]] static std::expected<GgufFileReader, StreamError> open_shards(const std::string& model_path,
                                                                                ReadAccess access);

    // Reads exactly `length` bytes of shard `shard` at `offset` into `dest`; answers
    // the number of read calls. A range past the shard's size fails with
    // TensorOutOfBounds for "<range>" before any read.
    [[nodiscard]] std::expected<uint64_t, StreamError> read_exact_at(uint16_t shard, uint64_t offset, std::byte* dest,
                                                                     uint64_t length) const;
    // Reads the tensor's bytes into the start of dest (of `capacity` bytes).
    [[nodiscard]] std::expected<ReadStats, StreamError> read_tensor(const GgufTensorInfo& info, std::byte* dest,
                                                                    uint64_t capacity) const;
    // Reads a named range (a tensor) into dest of `capacity` bytes.
    [[nodiscard]] std::expected<ReadStats, StreamError> read_named_range(const std::string& name, uint16_t shard,
                                                                         uint64_t offset, uint64_t size,
                                                                         std::byte* dest, uint64_t capacity) const;
    // Sizes `buffer` to the plan's staging_bytes and fills it read by read. Gaps between
    // reads keep whatever the buffer held.
    [[nodiscard]] std::expected<ReadStats, StreamError> read_plan(const LayerReadPlan& plan,
                                                                  AlignedBuffer& buffer) const;

    // Lets the OS drop cached pages of a released range (no-op when disabled, empty,
    // or the shard is unknown).
    void trim_working_set(uint16_t shard, uint64_t offset, uint64_t length, bool enabled) const;
    // Trims every read range of a plan.
    void trim_plan(const LayerReadPlan& plan, bool enabled) const;

    [[nodiscard]] const std::vector<ShardFile>& shards() const { return shards_; }
    [[nodiscard]] uint64_t total_bytes() const { return total_bytes_; }
    [[nodiscard]] uint64_t max_read_chunk() const { return kMaxReadChunk; }

private:
    std::vector<ShardFile> shards_;
    uint64_t total_bytes_ = 0;
};

}  // namespace halvoren
