/*
 * Reads and writes the small JSON shapes that catalog records share: lists of text, optional text
 * and byte lists, with an absent optional stored as null.
 */
#include "pelmora/catalog/record_json.h"

#include "pelmora/json/stored_value.h"

namespace pelmora::catalog_json {

JsonResult<std::vector<std::string>> read_text_list(JsonReader& r) {
    std::vector<std::string> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        // Elements keep their order and duplicates; the first bad one ends the read with its
        // error, and the partial list is dropped.
        out.push_back(std::move(*s));
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

JsonResult<std::optional<std::string>> read_opt_text(JsonReader& r) {
    // The null has to be tested first, since read_string is called for whatever else comes.
    if (r.take_null()) return std::optional<std::string>();
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

JsonResult<std::vector<uint8_t>> read_bytes(JsonReader& r) { return read_byte_list(r); }

void write_text_list(JsonWriter& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

void write_opt_text(JsonWriter& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

void write_bytes(JsonWriter& w, const std::vector<uint8_t>& bytes) { write_byte_list(w, bytes); }

}  // namespace pelmora::catalog_json
