// The runtime's JSON reader: nothing crashes, and a parsed text written out parses back to
// the same text (parse -> write -> parse is stable).
#include <string>
#include <string_view>

#include "engine/runtime/json/json_value.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = halvoren::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    std::string once;
    parsed->write_to(once);
    auto again = halvoren::parse_json(once);
    FUZZ_CHECK(again.has_value());
    std::string twice;
    again->write_to(twice);
    FUZZ_CHECK(once == twice);
    return 0;
}
