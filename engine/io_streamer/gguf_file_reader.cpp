/*
 * Opens the shard files of a model and reads exact byte ranges from them at given offsets. The
 * tensor, named-range and plan reads all end in read_exact_at, which checks the range against the
 * shard's size and loops over bounded platform reads; the callers add capacity checks, staging
 * offsets and timing. A shard index is a position in the path list given at opening, so the order
 * of that list matters. Ranges are checked against the sizes taken at opening.
 */
#include "engine/io_streamer/gguf_file_reader.h"

#include <algorithm>
#include <limits>

namespace halvoren {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Sticks at the maximum instead of wrapping: 2^64-1 plus 10 gives 2^64-1, not 9, so a range check
// on the sum still sees a huge end.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point t0) {
    auto d = std::chrono::steady_clock::now() - t0;
    return d.count() < 0 ? std::chrono::nanoseconds{0} : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

std::expected<GgufFileReader, StreamError> GgufFileReader::open_paths(const std::vector<std::string>& paths,
                                                                      ReadAccess access) {
    // Tested before anything is opened, so a reader returned from here has at least one shard.
    if (paths.empty())
        return std::unexpected(StreamError::invalid_config("GgufFileReader::open_shards requires at least one shard path"));
    GgufFileReader r;
    r.shards_.reserve(paths.size());
    for (const std::string& path : paths) {
        auto file = platform::File::open(path, platform::OpenMode::Read);
        if (!file) return std::unexpected(StreamError::io_error(file.error()));
        auto size = file->size();
        if (!size) return std::unexpected(StreamError::io_error(size.error()));
        file->advise(access == ReadAccess::Sequential ? platform::AccessHint::Sequential
                                                      : platform::AccessHint::Random);
        r.total_bytes_ = sat_add(r.total_bytes_, *size);
        // The size is stored beside the file, so later range checks need no further platform call.
        r.shards_.push_back(ShardFile{path, std::move(*file), *size});
    }
    return r;
}

std::expected<GgufFileReader, StreamError> GgufFileReader::open_shards(const std::string& model_path,
                                                                       ReadAccess access) {
    return open_paths(discover_shard_paths(model_path), access);
}

std::expected<uint64_t, StreamError> GgufFileReader::read_exact_at(uint16_t shard, uint64_t offset, std::byte* dest,
                                                                   uint64_t length) const {
    // Comes before the shard and range checks: an empty read succeeds with 0 calls whatever the
    // shard or offset, and dest is not touched.
    if (length == 0) return 0;
    if (shard >= shards_.size()) return std::unexpected(StreamError::invalid_config("GGUF shard index out of bounds"));
    const ShardFile& sf = shards_[shard];
    if (sat_add(offset, length) > sf.size)
        return std::unexpected(StreamError::tensor_out_of_bounds("<range>", offset, length, sf.size));

    uint64_t calls = 0;
    uint64_t done = 0;
    while (done < length) {
        // With full reads, 10 MiB is asked for as 4, 4 and 2 MiB. If the first call gives only 1
        // MiB, the next asks for 4 MiB from offset + 1 MiB.
        const uint64_t ask = std::min(kMaxReadChunk, length - done);
        auto got = sf.file.read_once_at(offset + done, {dest + done, static_cast<size_t>(ask)});
        if (!got) {
            // An error with code 0 is reported as end of file, like a successful read of 0 bytes
            // below; other codes are I/O errors.
            if (got.error().code == 0) return std::unexpected(StreamError::eof(ask, offset + done, shard, sf.file.path()));
            return std::unexpected(StreamError::io_error(got.error()));
        }
        // Without this test a file that became shorter after opening would keep the loop running,
        // as done would no longer grow.
        if (*got == 0) return std::unexpected(StreamError::eof(ask, offset + done, shard, sf.file.path()));
        ++calls;
        done += *got;  // a short read is followed by another for the rest
    }
    return calls;
}

std::expected<ReadStats, StreamError> GgufFileReader::read_named_range(const std::string& name, uint16_t shard,
                                                                       uint64_t offset, uint64_t size,
                                                                       std::byte* dest, uint64_t capacity) const {
    if (capacity < size) return std::unexpected(StreamError::buffer_too_small(size, capacity));
    if (shard >= shards_.size())
        return std::unexpected(StreamError::invalid_config("tensor shard_index out of bounds"));
    // read_exact_at makes the same check, but here the error can carry the tensor's name. It also
    // covers a size of 0, for which read_exact_at returns before looking at the offset.
    if (sat_add(offset, size) > shards_[shard].size)
        return std::unexpected(StreamError::tensor_out_of_bounds(name, offset, size, shards_[shard].size));
    const auto t0 = std::chrono::steady_clock::now();
    auto calls = read_exact_at(shard, offset, dest, size);
    if (!calls) return std::unexpected(calls.error());
    return ReadStats{size, *calls, since(t0)};
}

std::expected<ReadStats, StreamError> GgufFileReader::read_tensor(const GgufTensorInfo& info, std::byte* dest,
                                                                  uint64_t capacity) const {
    return read_named_range(info.name, info.shard_index, info.abs_offset, info.byte_size, dest, capacity);
}

std::expected<ReadStats, StreamError> GgufFileReader::read_plan(const LayerReadPlan& plan,
                                                                AlignedBuffer& buffer) const {
    // The buffer is sized before the loop, because each read writes at its own staging offset from
    // data(). After a failed read the buffer holds the earlier reads of the plan, so its contents
    // count only on success.
    buffer.ensure_capacity(plan.staging_bytes);
    buffer.set_len(plan.staging_bytes);
    const auto t0 = std::chrono::steady_clock::now();
    ReadStats stats;
    for (const CoalescedRead& r : plan.reads) {
        auto calls = read_exact_at(r.shard_index, r.file_offset, buffer.data() + r.staging_offset, r.length);
        if (!calls) return std::unexpected(calls.error());
        stats.read_calls = sat_add(stats.read_calls, *calls);
        stats.bytes = sat_add(stats.bytes, r.length);
    }
    stats.elapsed = since(t0);
    return stats;
}

void GgufFileReader::trim_working_set(uint16_t shard, uint64_t offset, uint64_t length, bool enabled) const {
    if (!enabled || length == 0 || shard >= shards_.size()) return;
    // The result of the hint is not looked at, so trimming cannot make a caller fail.
    shards_[shard].file.advise(platform::AccessHint::DontNeed, offset, length);
}

void GgufFileReader::trim_plan(const LayerReadPlan& plan, bool enabled) const {
    if (!enabled) return;
    for (const CoalescedRead& r : plan.reads) trim_working_set(r.shard_index, r.file_offset, r.length, true);
}

}  // namespace halvoren
