// Small helpers shared by the stored-record readers and writers of the catalog.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "pelmora/json/json_reader.h"
#include "pelmora/json/json_writer.h"

namespace pelmora::catalog_json {

using json::JsonReader;
using json::JsonResult;
using json::JsonWriter;

// Evaluates expr once and moves its value into dst, or returns the error from the enclosing
// function or lambda, leaving dst untouched. That function must return a JsonResult. The do/while
// makes it a single statement, so it works as an unbraced if or else branch. A comma outside
// parentheses in expr would split the macro argument.
#define PELMORA_JSON_TRY_SET(dst, expr)                           \
    do {                                                          \
        auto pelmora_json_r_ = (expr);                            \
        if (!pelmora_json_r_) return std::unexpected(pelmora_json_r_.error()); \
        (dst) = std::move(*pelmora_json_r_);                      \
    } while (0)

[[nodiscard]] JsonResult<std::vector<std::string>> read_text_list(JsonReader& r);
// Null gives a successful empty optional, while "" gives an optional holding an empty string.
[[nodiscard]] JsonResult<std::optional<std::string>> read_opt_text(JsonReader& r);
[[nodiscard]] JsonResult<std::vector<uint8_t>> read_bytes(JsonReader& r);

void write_text_list(JsonWriter& w, const std::vector<std::string>& list);
void write_opt_text(JsonWriter& w, const std::optional<std::string>& text);
void write_bytes(JsonWriter& w, const std::vector<uint8_t>& bytes);

// Reads one whole top-level record with `read`, then refuses anything but whitespace after it.
template <typename F>
[[nodiscard]] auto read_whole(std::string_view text, F&& read) -> decltype(read(std::declval<JsonReader&>())) {
    JsonReader r(text);
    auto v = read(r);
    // A failed read returns at once, so its error is not replaced by one about trailing text.
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

}  // namespace pelmora::catalog_json
