// JsonWriter: the compact JSON writer of every stored database record.
//
// The text it produces lands in stored rows and composite index keys, so its layout is
// part of the file format: no whitespace anywhere, keys in the order the caller writes
// them, strings escaped minimally (quote, backslash, controls), reals in their shortest
// round-trip digits laid out positionally or in exponent form by the value's width.
// A non-finite real is written as null; writers of stored records refuse such values
// before they get here (see has_non_finite checks in the record writers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::json {

void append_string(std::string& out, std::string_view text);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Writes the key of the next object member; the next call writes its value.
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool v);
    void null();
    void u64(uint64_t v);
    void i64(int64_t v);
    void f64(double v);
    void f32(float v);

    std::string& out() { return out_; }

private:
    void before_value();

    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace pelmora::json
