/*
 * Answers questions about a metadata value from the variant alternative it holds. The order of the
 * alternatives carries the type ids, so a type is the cast index, with the skipped array as the
 * one exception. The u32 reading narrows the unsigned one, so a count stored as I8 or U64 can
 * serve as well.
 */
#include "engine/core/gguf_value.h"

namespace halvoren {

size_t GgufArray::size() const {
    return std::visit([](const auto& v) { return v.size(); }, items);
}

GgufValueType GgufValue::type() const {
    if (is_skipped_array()) return GgufValueType::Array;
    return static_cast<GgufValueType>(storage_.index());
}

std::optional<uint64_t> GgufValue::unsigned_reading() const {
    return std::visit(
        [](const auto& v) -> std::optional<uint64_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                          std::is_same_v<T, uint64_t>) {
                return static_cast<uint64_t>(v);
            } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                                 std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
                // Must precede the cast, which would turn -1 into 2^64 - 1.
                if (v < 0) return std::nullopt;
                return static_cast<uint64_t>(v);
            } else {
                return std::nullopt;
            }
        },
        storage_);
}

std::optional<uint32_t> GgufValue::as_u32() const {
    auto u = unsigned_reading();
    if (!u || *u > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*u);
}

std::optional<float> GgufValue::as_f32() const {
    if (auto f = get<float>()) return *f;
    if (auto d = get<double>()) return static_cast<float>(*d);
    return std::nullopt;
}

}  // namespace halvoren
