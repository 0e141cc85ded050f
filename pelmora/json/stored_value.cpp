/*
 * Converts SQL values to and from their tagged JSON form. The writer picks the tag from the
 * value's kind, and the reader turns the tag back into an index that selects how the payload is
 * read. Blob payloads go through the byte-list pair in both directions, so the two sides must
 * change together. Read errors are passed up unchanged, and no partly read value is returned.
 */
#include "pelmora/json/stored_value.h"

#include <array>

namespace pelmora {

using json::JsonReader;
using json::JsonResult;
using json::JsonWriter;

namespace {

// The position of a name is the index the switch in deserialize_value works on, so the order here,
// the flags below and the case numbers must agree. The spellings must match the keys write_value
// emits.
constexpr std::array<const char*, 6> kValueNames{"Null", "Integer", "Real", "Text", "Blob", "Vector"};
constexpr std::array<bool, 6> kValueData{false, true, true, true, true, true};

}  // namespace

void write_value(JsonWriter& w, const Value& v) {
    switch (v.kind()) {
        // Null opens no object, so it returns here instead of breaking out to the shared
        // end_object.
        case Value::Kind::Null: w.string("Null"); return;
        case Value::Kind::Integer:
            w.begin_object();
            w.key("Integer");
            w.i64(v.as_integer());
            break;
        case Value::Kind::Real:
            w.begin_object();
            w.key("Real");
            w.f64(v.as_real());
            break;
        case Value::Kind::Text:
            w.begin_object();
            w.key("Text");
            w.string(v.as_text());
            break;
        case Value::Kind::Blob:
            w.begin_object();
            w.key("Blob");
            write_byte_list(w, v.as_blob());
            break;
        case Value::Kind::Vector:
            w.begin_object();
            w.key("Vector");
            w.begin_array();
            for (float f : v.as_vector()) w.f32(f);
            w.end_array();
            break;
    }
    w.end_object();
}

JsonResult<Value> deserialize_value(JsonReader& r) {
    Value out;
    auto idx = r.read_variant("Value", kValueNames, kValueData, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 1: {
                auto n = r.read_i64();
                if (!n) return std::unexpected(n.error());
                out = Value::integer(*n);
                break;
            }
            case 2: {
                auto f = r.read_f64();
                if (!f) return std::unexpected(f.error());
                out = Value::real(*f);
                break;
            }
            case 3: {
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                out = Value::text(std::move(*s));
                break;
            }
            case 4: {
                auto b = read_byte_list(r);
                if (!b) return std::unexpected(b.error());
                out = Value::blob(std::move(*b));
                break;
            }
            // Index 5, Vector, lands here. Components gather in a local list, and out is set only
            // once the whole sequence has been read.
            default: {
                std::vector<float> comps;
                auto res = r.read_seq([&]() -> JsonResult<void> {
                    auto f = r.read_f32();
                    if (!f) return std::unexpected(f.error());
                    comps.push_back(*f);
                    return {};
                });
                if (!res) return std::unexpected(res.error());
                out = Value::vector(std::move(comps));
                break;
            }
        }
        return {};
    });
    if (!idx) return std::unexpected(idx.error());
    return out;
}

void write_byte_list(JsonWriter& w, const std::vector<uint8_t>& bytes) {
    w.begin_array();
    // Bytes are written as numbers: 0x01 0xFF becomes [1,255].
    for (uint8_t b : bytes) w.u64(b);
    w.end_array();
}

JsonResult<std::vector<uint8_t>> read_byte_list(JsonReader& r) {
    std::vector<uint8_t> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        // The limit of 255 keeps the narrowing cast below from losing bits.
        auto b = r.read_unsigned(255, "u8");
        if (!b) return std::unexpected(b.error());
        out.push_back(static_cast<uint8_t>(*b));
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

}  // namespace pelmora
