// GgufModel: an opened GGUF model (one file or a split set): header facts, metadata,
// the merged tensor table with shard indices and a name index. Tensor data is never
// read here. A GgufModel is immutable once open() returns and may be shared freely.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/ggml_type.h"
#include "engine/core/gguf_error.h"
#include "engine/core/gguf_reader.h"
#include "engine/core/gguf_value.h"

namespace halvoren {

struct GgufParseLimits {
    uint64_t max_string_len = 16'777'216;
    uint64_t max_inline_array_len = 4'096;
    uint64_t max_array_depth = 8;
    uint64_t max_metadata_kv_count = 1'000'000;
    uint64_t max_tensor_count = 1'000'000;
    bool check_tensor_bounds = true;
};

struct GgufTensorInfo {
    std::string name;
    uint8_t n_dims = 1;
    std::array<uint64_t, 4> dims{1, 1, 1, 1};  // innermost first; unused entries are 1
    GgmlType ggml_type = GgmlType::F32;
    uint64_t offset = 0;      // relative to its shard's data section
    uint64_t abs_offset = 0;  // absolute, in its own shard file
    uint64_t byte_size = 0;
    uint16_t shard_index = 0;

    // Elements over all dimensions (the parser has checked it fits in u64).
    [[nodiscard]] uint64_t element_count() const { return dims[0] * dims[1] * dims[2] * dims[3]; }
};

// Keys iterate in byte-wise order.
using GgufMetadata = std::map<std::string, GgufValue>;

struct SplitShardName {
    std::string prefix;
    uint16_t index = 0;  // 1-based
    uint16_t count = 0;
    uint64_t width = 0;  // digits of the wider of index and count
};

struct GgufModel {
    uint64_t file_size = 0;  // sum over shards, saturating
    std::vector<std::string> shard_paths;
    std::vector<GgufTensorInfo> tensors;
    std::unordered_map<std::string, size_t> tensor_index;
    uint64_t tensor_count = 0;
    uint64_t metadata_kv_count = 0;
    uint32_t version = 0;
    uint64_t alignment = 32;
    uint64_t tensor_data_offset = 0;
    GgufMetadata metadata;

    // Parses one file from its start (header, metadata, tensor table); reads no tensor data.
    [[nodiscard]] static std::expected<GgufModel, GgufError> parse(GgufReader& reader, uint64_t file_size,
                                                                   const GgufParseLimits& limits);
    // Opens a single file or, from one shard's name, the whole split set.
    [[nodiscard]] static std::expected<GgufModel, GgufError> open(const std::string& path,
                                                                  const GgufParseLimits& limits = {});

    [[nodiscard]] const GgufTensorInfo* find_tensor(const std::string& name) const;
    [[nodiscard]] const GgufValue* find_metadata(const std::string& key) const;
    // Typed lookups: none when the key is missing or holds another type.
    [[nodiscard]] const std::string* find_string(const std::string& key) const;
    [[nodiscard]] std::optional<uint32_t> find_u32(const std::string& key) const;  // GgufValue::as_u32
    [[nodiscard]] std::optional<float> find_f32(const std::string& key) const;     // F32, or F64 narrowed
    [[nodiscard]] std::optional<bool> find_bool(const std::string& key) const;
};

[[nodiscard]] std::expected<std::string, GgufError> read_gguf_string_bounded(GgufReader& reader, uint64_t max_len);
[[nodiscard]] std::expected<GgufValue, GgufError> read_gguf_value(GgufReader& reader, uint32_t type_id,
                                                                  const GgufParseLimits& limits, uint64_t depth);
[[nodiscard]] std::expected<void, GgufError> skip_gguf_array(GgufReader& reader, uint32_t element_type,
                                                             uint64_t count, uint64_t max_string_len,
                                                             uint64_t max_depth, uint64_t depth);
[[nodiscard]] std::expected<uint64_t, GgufError> align_tensor_data_offset(uint64_t position, uint64_t alignment);

// Split shard names: prefix-i-of-n.gguf (".gguf" in any case; 2 <= n <= 65535, 1 <= i <= n).
[[nodiscard]] std::optional<SplitShardName> parse_split_shard_name(const std::string& path);
// True for a later shard (index >= 2) of a split set.
[[nodiscard]] bool is_split_shard_name(const std::string& path);
// Every shard path of the set, shard 1 first, made from the name alone; else the path itself.
[[nodiscard]] std::vector<std::string> discover_shard_paths(const std::string& path);
// The projector's file name, or "mmproj.gguf" when the path has none usable.
[[nodiscard]] std::string mmproj_file_name(const std::string& path);

// Array readers over metadata. A skipped array is read back from the shard file it came
// from (`model.shard_paths`); inline arrays need no file. None: key missing or wrong type.
[[nodiscard]] std::expected<std::optional<std::vector<float>>, GgufError> read_meta_f32_array(
    const GgufModel& model, const std::string& key);
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, GgufError> read_meta_string_array(
    const GgufModel& model, const std::string& key);
// The same over a bare metadata map and a reader over the file that holds skipped arrays.
[[nodiscard]] std::expected<std::optional<std::vector<float>>, GgufError> read_meta_f32_array(
    const GgufMetadata& metadata, GgufReader& reader, const std::string& key);
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, GgufError> read_meta_string_array(
    const GgufMetadata& metadata, GgufReader& reader, const std::string& key);

}  // namespace halvoren
