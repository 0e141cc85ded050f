// PelmoraDB's strict record reader through the stored form of values: nothing crashes, and a
// value list read and written again reads back to the same text.
#include <string>
#include <string_view>

#include "pelmora/json/stored_value.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace pelmora;

json::JsonResult<std::vector<Value>> read_list(std::string_view text) {
    json::JsonReader r(text);
    std::vector<Value> out;
    auto res = r.read_seq([&]() -> json::JsonResult<void> {
        auto v = deserialize_value(r);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
        return {};
    });
    if (!res) return std::unexpected(res.error());
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    return out;
}

std::string write_list(const std::vector<Value>& values) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& v : values) write_value(w, v);
    w.end_array();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto values = read_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!values) return 0;
    const std::string once = write_list(*values);
    auto again = read_list(once);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(write_list(*again) == once);
    return 0;
}
