// Test-only GGUF file builder. Fixtures are made in code: header, metadata records of
// any value type (also malformed ones through kv_raw), tensor descriptors with data laid
// out at the alignment, and the finished bytes for tests to cut or flip.
//
//   GgufWriter w;
//   w.kv_string("general.architecture", "llama").kv_u32("llama.block_count", 1);
//   w.tensor("blk.0.attn_q.weight", {64, 64}, gguf_type::kF32);
//   std::string path = w.write(dir.file("m.gguf"));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::testing {

// Metadata value type ids and a few GGML tensor type ids, as stored in files.
namespace gguf_type {
inline constexpr uint32_t kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
                          kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12;
}
namespace ggml_id {
inline constexpr uint32_t kF32 = 0, kF16 = 1, kQ4_0 = 2, kQ8_0 = 8, kQ2_K = 10, kQ4_K = 12, kQ6_K = 14,
                          kIQ4_NL = 20;
}

// Little-endian byte builder.
class ByteWriter {
public:
    ByteWriter& u8(uint8_t v);
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    ByteWriter& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
    ByteWriter& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    ByteWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    ByteWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    ByteWriter& f32(float v);
    ByteWriter& f64(double v);
    ByteWriter& str(std::string_view s);  // u64 length, then the bytes
    ByteWriter& raw(std::string_view bytes);
    ByteWriter& zeros(size_t n);

    [[nodiscard]] std::vector<uint8_t>& data() { return data_; }
    [[nodiscard]] const std::vector<uint8_t>& data() const { return data_; }
    [[nodiscard]] size_t size() const { return data_.size(); }

private:
    std::vector<uint8_t> data_;
};

class GgufWriter {
public:
    using Encoder = std::function<void(ByteWriter&)>;

    struct Built {
        std::vector<uint8_t> bytes;
        uint64_t header_end = 0;   // end of the last tensor descriptor
        uint64_t data_offset = 0;  // start of the tensor data section
    };

    GgufWriter& version(uint32_t v);
    GgufWriter& magic(std::array<uint8_t, 4> bytes);
    // Header counts written instead of the real ones.
    GgufWriter& tensor_count_override(uint64_t n);
    GgufWriter& kv_count_override(uint64_t n);

    GgufWriter& kv_u8(const std::string& key, uint8_t v);
    GgufWriter& kv_i8(const std::string& key, int8_t v);
    GgufWriter& kv_u16(const std::string& key, uint16_t v);
    GgufWriter& kv_i16(const std::string& key, int16_t v);
    GgufWriter& kv_u32(const std::string& key, uint32_t v);
    GgufWriter& kv_i32(const std::string& key, int32_t v);
    GgufWriter& kv_f32(const std::string& key, float v);
    GgufWriter& kv_bool(const std::string& key, bool v);
    GgufWriter& kv_string(const std::string& key, std::string_view v);
    GgufWriter& kv_u64(const std::string& key, uint64_t v);
    GgufWriter& kv_i64(const std::string& key, int64_t v);
    GgufWriter& kv_f64(const std::string& key, double v);
    GgufWriter& kv_f32_array(const std::string& key, const std::vector<float>& v);
    GgufWriter& kv_f64_array(const std::string& key, const std::vector<double>& v);
    GgufWriter& kv_i32_array(const std::string& key, const std::vector<int32_t>& v);
    GgufWriter& kv_string_array(const std::string& key, const std::vector<std::string>& v);
    // Any record: the key, the u32 `type`, then whatever `value` writes (may be malformed).
    GgufWriter& kv_raw(const std::string& key, uint32_t type, Encoder value);
    // "general.alignment" as U32; also lays the data section out at that alignment.
    GgufWriter& alignment(uint64_t a);
    // Data layout alignment only (no metadata record).
    GgufWriter& data_alignment(uint64_t a);

    // A descriptor; `dims` innermost first (any length, for faults). Without an offset the
    // tensor goes after the previous one at the data alignment. Without a byte size it is
    // computed from the GGML table (0 for unknown ids). Its data is zero bytes.
    GgufWriter& tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t ggml_type,
                       std::optional<uint64_t> offset = std::nullopt,
                       std::optional<uint64_t> byte_size = std::nullopt);
    // The data section holds exactly `n` bytes instead of covering every tensor.
    GgufWriter& data_size(uint64_t n);
    // A descriptor written by hand; it takes no data.
    GgufWriter& tensor_raw(Encoder descriptor);

    [[nodiscard]] Built build() const;
    // Writes build().bytes to `path` (created or truncated) and returns the path.
    std::string write(const std::string& path) const;

private:
    struct Tensor {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type = 0;
        uint64_t offset = 0;
        uint64_t byte_size = 0;
        Encoder raw;
    };

    uint32_t version_ = 3;
    std::array<uint8_t, 4> magic_{'G', 'G', 'U', 'F'};
    std::optional<uint64_t> tensor_count_override_;
    std::optional<uint64_t> kv_count_override_;
    uint64_t alignment_ = 32;
    uint64_t next_offset_ = 0;
    std::optional<uint64_t> data_size_;
    size_t kv_count_ = 0;
    ByteWriter kv_;
    std::vector<Tensor> tensors_;
};

// Bytes of a tensor by the GGML table; 0 for ids outside it.
[[nodiscard]] uint64_t ggml_tensor_bytes(uint32_t ggml_type, const std::vector<uint64_t>& dims);

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace halvoren::testing
