/*
 * Builds a GGUF image in two stages. The chained setters collect the parts: metadata is encoded
 * into a byte buffer as soon as it is added, while tensors are kept as structs whose offsets are
 * fixed on entry. build() then joins magic, version, counts, metadata, descriptors and zero-filled
 * data without changing the writer, so it can be called again after more additions. Alignment has
 * to be set before the tensors it should place. Inconsistent input is mostly written as given,
 * which lets tests produce broken files.
 */
#include "tests/support/gguf_writer.h"

#include <bit>
#include <fstream>
#include <stdexcept>

namespace halvoren::testing {

namespace {

// `block_size` elements are stored together in `block_bytes` bytes; unquantised types are blocks
// of one element.
struct BlockInfo {
    uint64_t block_size;
    uint64_t block_bytes;
};

// Facts of the published GGML type table, kept here so fixtures do not depend on the
// code under test.
std::optional<BlockInfo> block_info(uint32_t id) {
    switch (id) {
        case 0: return BlockInfo{1, 4};
        case 1: return BlockInfo{1, 2};
        case 2: return BlockInfo{32, 18};
        case 3: return BlockInfo{32, 20};
        case 6: return BlockInfo{32, 22};
        case 7: return BlockInfo{32, 24};
        case 8: return BlockInfo{32, 34};
        case 9: return BlockInfo{32, 36};
        case 10: return BlockInfo{256, 84};
        case 11: return BlockInfo{256, 110};
        case 12: return BlockInfo{256, 144};
        case 13: return BlockInfo{256, 176};
        case 14: return BlockInfo{256, 210};
        case 15: return BlockInfo{256, 292};
        case 16: return BlockInfo{256, 66};
        case 17: return BlockInfo{256, 74};
        case 18: return BlockInfo{256, 98};
        case 19: return BlockInfo{256, 50};
        case 20: return BlockInfo{32, 18};
        case 21: return BlockInfo{256, 110};
        case 22: return BlockInfo{256, 82};
        case 23: return BlockInfo{256, 136};
        case 24: return BlockInfo{1, 1};
        case 25: return BlockInfo{1, 2};
        case 26: return BlockInfo{1, 4};
        case 27: return BlockInfo{1, 8};
        case 28: return BlockInfo{1, 8};
        case 29: return BlockInfo{256, 56};
        case 30: return BlockInfo{1, 2};
        case 34: return BlockInfo{256, 54};
        case 35: return BlockInfo{256, 66};
        case 39: return BlockInfo{32, 17};
        default: return std::nullopt;
    }
}

// Rounds up to a multiple of `a`, so 33 becomes 64 for 32. Zero leaves the value alone, which
// avoids a division by zero when a fixture asks for alignment 0.
uint64_t align_up(uint64_t v, uint64_t a) { return a == 0 ? v : (v + a - 1) / a * a; }

}  // namespace

uint64_t ggml_tensor_bytes(uint32_t ggml_type, const std::vector<uint64_t>& dims) {
    auto info = block_info(ggml_type);
    // The empty check matters: a product over no dimensions would be 1 and count as one element.
    if (!info || dims.empty()) return 0;
    uint64_t elements = 1;
    for (uint64_t d : dims) elements *= d;
    // Whole blocks only. Type 8 with dims {64, 32} has 2048 elements, so 64 blocks of 34 bytes,
    // 2176 in all.
    return elements / info->block_size * info->block_bytes;
}

ByteWriter& ByteWriter::u8(uint8_t v) {
    data_.push_back(v);
    return *this;
}
ByteWriter& ByteWriter::u16(uint16_t v) {
    // Shifting makes the output little-endian on any host: 0x1234 is appended as 34, then 12.
    for (int i = 0; i < 2; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
ByteWriter& ByteWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
ByteWriter& ByteWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
// Keeps the exact bit pattern, NaN payloads included; 1.0f is 0x3F800000 and is stored as 00 00 80
// 3F.
ByteWriter& ByteWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
ByteWriter& ByteWriter::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
ByteWriter& ByteWriter::str(std::string_view s) {
    u64(s.size());
    return raw(s);
}
ByteWriter& ByteWriter::raw(std::string_view bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}
ByteWriter& ByteWriter::zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
}

GgufWriter& GgufWriter::version(uint32_t v) {
    version_ = v;
    return *this;
}
GgufWriter& GgufWriter::magic(std::array<uint8_t, 4> bytes) {
    magic_ = bytes;
    return *this;
}
GgufWriter& GgufWriter::tensor_count_override(uint64_t n) {
    tensor_count_override_ = n;
    return *this;
}
GgufWriter& GgufWriter::kv_count_override(uint64_t n) {
    kv_count_override_ = n;
    return *this;
}

// The other kv_ methods end up here. `value` runs before this returns, so records lie in call
// order and a repeated key is simply stored twice. An empty `value` leaves a record that stops
// after its type, yet it is still counted.
GgufWriter& GgufWriter::kv_raw(const std::string& key, uint32_t type, Encoder value) {
    kv_.str(key).u32(type);
    if (value) value(kv_);
    ++kv_count_;
    return *this;
}

GgufWriter& GgufWriter::kv_u8(const std::string& k, uint8_t v) { return kv_raw(k, gguf_type::kU8, [v](ByteWriter& b) { b.u8(v); }); }
GgufWriter& GgufWriter::kv_i8(const std::string& k, int8_t v) { return kv_raw(k, gguf_type::kI8, [v](ByteWriter& b) { b.i8(v); }); }
GgufWriter& GgufWriter::kv_u16(const std::string& k, uint16_t v) { return kv_raw(k, gguf_type::kU16, [v](ByteWriter& b) { b.u16(v); }); }
GgufWriter& GgufWriter::kv_i16(const std::string& k, int16_t v) { return kv_raw(k, gguf_type::kI16, [v](ByteWriter& b) { b.i16(v); }); }
GgufWriter& GgufWriter::kv_u32(const std::string& k, uint32_t v) { return kv_raw(k, gguf_type::kU32, [v](ByteWriter& b) { b.u32(v); }); }
GgufWriter& GgufWriter::kv_i32(const std::string& k, int32_t v) { return kv_raw(k, gguf_type::kI32, [v](ByteWriter& b) { b.i32(v); }); }
GgufWriter& GgufWriter::kv_f32(const std::string& k, float v) { return kv_raw(k, gguf_type::kF32, [v](ByteWriter& b) { b.f32(v); }); }
GgufWriter& GgufWriter::kv_bool(const std::string& k, bool v) { return kv_raw(k, gguf_type::kBool, [v](ByteWriter& b) { b.u8(v ? 1 : 0); }); }
GgufWriter& GgufWriter::kv_string(const std::string& k, std::string_view v) {
    std::string s(v);
    return kv_raw(k, gguf_type::kString, [s](ByteWriter& b) { b.str(s); });
}
GgufWriter& GgufWriter::kv_u64(const std::string& k, uint64_t v) { return kv_raw(k, gguf_type::kU64, [v](ByteWriter& b) { b.u64(v); }); }
GgufWriter& GgufWriter::kv_i64(const std::string& k, int64_t v) { return kv_raw(k, gguf_type::kI64, [v](ByteWriter& b) { b.i64(v); }); }
GgufWriter& GgufWriter::kv_f64(const std::string& k, double v) { return kv_raw(k, gguf_type::kF64, [v](ByteWriter& b) { b.f64(v); }); }

GgufWriter& GgufWriter::kv_f32_array(const std::string& k, const std::vector<float>& v) {
    return kv_raw(k, gguf_type::kArray, [v](ByteWriter& b) {
        // An array value is its element type, its element count and then the bare elements; an
        // empty vector still writes those first 12 bytes.
        b.u32(gguf_type::kF32).u64(v.size());
        for (float x : v) b.f32(x);
    });
}
GgufWriter& GgufWriter::kv_f64_array(const std::string& k, const std::vector<double>& v) {
    return kv_raw(k, gguf_type::kArray, [v](ByteWriter& b) {
        b.u32(gguf_type::kF64).u64(v.size());
        for (double x : v) b.f64(x);
    });
}
GgufWriter& GgufWriter::kv_i32_array(const std::string& k, const std::vector<int32_t>& v) {
    return kv_raw(k, gguf_type::kArray, [v](ByteWriter& b) {
        b.u32(gguf_type::kI32).u64(v.size());
        for (int32_t x : v) b.i32(x);
    });
}
GgufWriter& GgufWriter::kv_string_array(const std::string& k, const std::vector<std::string>& v) {
    return kv_raw(k, gguf_type::kArray, [v](ByteWriter& b) {
        b.u32(gguf_type::kString).u64(v.size());
        // Each element carries its own u64 length, so elements differ in size and can only be
        // found by walking the array.
        for (const auto& s : v) b.str(s);
    });
}

GgufWriter& GgufWriter::alignment(uint64_t a) {
    kv_u32("general.alignment", static_cast<uint32_t>(a));
    return data_alignment(a);
}
// Affects tensors added later and the start of the data section in build(); offsets already given
// out stay as they are.
GgufWriter& GgufWriter::data_alignment(uint64_t a) {
    alignment_ = a;
    return *this;
}

GgufWriter& GgufWriter::tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t ggml_type,
                               std::optional<uint64_t> offset, std::optional<uint64_t> byte_size) {
    Tensor t;
    t.name = name;
    t.type = ggml_type;
    // Must come before `dims` is moved from on the next line, or the size would be computed from
    // an empty list.
    t.byte_size = byte_size.value_or(ggml_tensor_bytes(ggml_type, dims));
    t.dims = std::move(dims);
    t.offset = offset.value_or(align_up(next_offset_, alignment_));
    // Only automatic placement moves the cursor. At alignment 32 a 100-byte tensor at 0 sets it to
    // 100 and the next one lands at 128; a tensor with an explicit offset in between changes
    // nothing, so the two kinds may overlap.
    if (!offset) next_offset_ = t.offset + t.byte_size;
    tensors_.push_back(std::move(t));
    return *this;
}

GgufWriter& GgufWriter::data_size(uint64_t n) {
    data_size_ = n;
    return *this;
}

// The entry counts towards the header's tensor total. A non-empty `raw` is what marks it as
// handwritten; an empty function would be written as an ordinary descriptor without a name.
GgufWriter& GgufWriter::tensor_raw(Encoder descriptor) {
    Tensor t;
    t.raw = std::move(descriptor);
    tensors_.push_back(std::move(t));
    return *this;
}

GgufWriter::Built GgufWriter::build() const {
    ByteWriter out;
    for (uint8_t b : magic_) out.u8(b);
    out.u32(version_);
    // An override changes only this number. All collected records and descriptors are still
    // written, so the count and the contents can disagree on purpose.
    out.u64(tensor_count_override_.value_or(tensors_.size()));
    out.u64(kv_count_override_.value_or(kv_count_));
    out.data().insert(out.data().end(), kv_.data().begin(), kv_.data().end());
    for (const auto& t : tensors_) {
        if (t.raw) {
            t.raw(out);
            continue;
        }
        out.str(t.name).u32(static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims) out.u64(d);
        out.u32(t.type).u64(t.offset);
    }
    Built built;
    built.header_end = out.size();
    // Tensor offsets are relative to this position, while this one counts from the start of the
    // file.
    built.data_offset = align_up(out.size(), alignment_);
    uint64_t data_end = 0;
    for (const auto& t : tensors_)
        if (!t.raw) data_end = std::max(data_end, t.offset + t.byte_size);
    // Replaces the computed end even when smaller, which leaves descriptors pointing past the end
    // of the data.
    if (data_size_) data_end = *data_size_;
    // One fill covers both the padding and the data. With a 200-byte header, alignment 32 and 100
    // data bytes, the data starts at 224, so 124 zeros are added and the file has 324 bytes.
    out.zeros(static_cast<size_t>(built.data_offset + data_end - out.size()));
    built.bytes = std::move(out.data());
    return built;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened is caught here too, as the stream stays failed through the
    // write.
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string GgufWriter::write(const std::string& path) const {
    write_file(path, build().bytes);
    return path;
}

}  // namespace halvoren::testing
