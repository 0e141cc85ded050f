// JsonReader: the strict pull reader of every stored database record.
//
// One reader walks one text. Record readers pull typed values from it in the order the
// text holds them; the reader checks each value's type strictly (an integer field takes
// only an integer token in range, a real takes any number, null only where the caller
// asks for an optional value). read_record handles both record layouts (object with
// keys in any order, or array of values in field order), refuses duplicate fields,
// skips unknown keys with any well-formed value, and names the first missing required
// field. Records and lists built may nest 127 levels; skipped values have no limit.
// Every error message ends with " at line {} column {}".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::json {

struct JsonError {
    std::string text;
    [[nodiscard]] const std::string& message() const { return text; }
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// How a record field behaves when the text leaves it out.
enum class FieldMode : uint8_t {
    Required,  // absent: "missing field `{}`"
    Optional,  // object form: absent is none; array form: must be given
    Defaulted, // absent (object or trailing array slot): the record's default
};

struct FieldSpec {
    const char* name;
    FieldMode mode;
};

struct RecordSpec {
    const char* name;  // e.g. "TableDef"
    std::span<const FieldSpec> fields;
};

class JsonReader {
public:
    static constexpr int kMaxDepth = 128;  // levels 1..127 accepted

    explicit JsonReader(std::string_view text) : text_(text) {}

    // After the one top-level value: only whitespace may follow.
    [[nodiscard]] JsonResult<void> finish();

    // True (and consumed) when the next value is null.
    [[nodiscard]] bool take_null();

    [[nodiscard]] JsonResult<std::string> read_string();
    [[nodiscard]] JsonResult<bool> read_bool();
    // Unsigned integer no larger than max; type_name ("u8", "u32", "u64") is used in messages.
    [[nodiscard]] JsonResult<uint64_t> read_unsigned(uint64_t max, const char* type_name);
    [[nodiscard]] JsonResult<int64_t> read_i64();
    [[nodiscard]] JsonResult<double> read_f64();
    [[nodiscard]] JsonResult<float> read_f32();
    [[nodiscard]] JsonResult<void> skip_value();

    // A list: calls element(reader) once per element.
    [[nodiscard]] JsonResult<void> read_seq(const std::function<JsonResult<void>()>& element);

    // A record in object or array form; field(i) reads the value of field i.
    [[nodiscard]] JsonResult<void> read_record(const RecordSpec& spec,
                                               const std::function<JsonResult<void>(size_t)>& field);

    // A tagged union. has_data[i] tells whether variant i carries data; data(i) reads it.
    // Returns the variant index.
    [[nodiscard]] JsonResult<size_t> read_variant(const char* enum_name, std::span<const char* const> names,
                                                  std::span<const bool> has_data,
                                                  const std::function<JsonResult<void>(size_t)>& data);

    [[nodiscard]] JsonError error_here(std::string problem) const;

private:
    struct Number {
        enum class Kind { Unsigned, Negative, Float } kind;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };

    int peek_nonws();
    [[nodiscard]] JsonResult<std::string> parse_string_token();
    [[nodiscard]] JsonResult<Number> parse_number_token();
    [[nodiscard]] JsonResult<void> expect_literal(std::string_view word);
    [[nodiscard]] JsonResult<void> enter();
    // Consumes the `:` after an object key.
    [[nodiscard]] JsonResult<void> expect_colon();
    // Before each element after the first: `c` (already peeked) must be the comma, and the
    // container may not close straight after it.
    [[nodiscard]] JsonResult<void> element_separator(int c, char close);
    void leave() { --depth_; }
    // Consumes the next value and describes it for an "invalid type" message.
    [[nodiscard]] JsonError invalid_type(std::string_view expected);

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// The problem of a value nested deeper than the readers take: "nesting deeper than the
// limit of {levels} levels" (the readers add where).
[[nodiscard]] std::string depth_limit_problem(int levels);

// Unexpected-value descriptions used in messages.
[[nodiscard]] std::string describe_unsigned(uint64_t v);
[[nodiscard]] std::string describe_float(double v);

}  // namespace pelmora::json
