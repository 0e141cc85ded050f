// GgufValue: one metadata value of a GGUF file.
// Inline arrays keep their elements in a vector of the element's own C++ type (so a
// crafted file cannot blow up in memory); arrays above the inline limit are only
// located (GgufSkippedArray) and read on demand by the accessors in gguf_model.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvoren {

// Ids as stored in the u32 type field.
enum class GgufValueType : uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

inline constexpr uint32_t kGgufValueTypeMax = 12;

class GgufValue;

// A decoded array; `items` holds the vector alternative of `element_type`
// (index = type id; nested arrays are vectors of GgufValue, each an Array or SkippedArray).
struct GgufArray {
    using Items = std::variant<std::vector<uint8_t>, std::vector<int8_t>, std::vector<uint16_t>,
                               std::vector<int16_t>, std::vector<uint32_t>, std::vector<int32_t>,
                               std::vector<float>, std::vector<bool>, std::vector<std::string>,
                               std::vector<GgufValue>, std::vector<uint64_t>, std::vector<int64_t>,
                               std::vector<double>>;
    GgufValueType element_type = GgufValueType::U8;
    Items items;

    [[nodiscard]] size_t size() const;
    template <typename T>
    [[nodiscard]] const std::vector<T>* as() const { return std::get_if<std::vector<T>>(&items); }
};

// An array longer than the inline limit: where its elements lie.
struct GgufSkippedArray {
    GgufValueType element_type = GgufValueType::U8;
    uint64_t count = 0;
    uint64_t offset = 0;    // absolute file position of the first element
    uint64_t byte_len = 0;  // bytes the elements occupy
    uint16_t shard_index = 0;  // the shard file `offset` refers to (set by GgufModel::open)
};

class GgufValue {
public:
    // Alternative index = type id for 0..12; 13 is a skipped array.
    using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool, std::string,
                                 GgufArray, uint64_t, int64_t, double, GgufSkippedArray>;

    GgufValue() = default;
    explicit GgufValue(Storage s) : storage_(std::move(s)) {}

    [[nodiscard]] const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }
    [[nodiscard]] bool is_skipped_array() const { return storage_.index() == 13; }
    // The stored type id; a skipped array reports Array.
    [[nodiscard]] GgufValueType type() const;

    template <typename T>
    [[nodiscard]] const T* get() const { return std::get_if<T>(&storage_); }
    [[nodiscard]] const std::string* as_string() const { return get<std::string>(); }
    [[nodiscard]] const GgufArray* as_array() const { return get<GgufArray>(); }
    [[nodiscard]] const GgufSkippedArray* as_skipped_array() const { return get<GgufSkippedArray>(); }

    // Unsigned integers as they are, signed ones when not negative; nothing otherwise.
    [[nodiscard]] std::optional<uint64_t> unsigned_reading() const;
    // The unsigned reading when below 2^32.
    [[nodiscard]] std::optional<uint32_t> as_u32() const;
    // F32 as it is, F64 narrowed; nothing otherwise.
    [[nodiscard]] std::optional<float> as_f32() const;

private:
    Storage storage_;
};

}  // namespace halvoren
