/*
 * Turns text into a quoted JSON string, escaping quotes, backslashes and control characters and
 * copying other bytes unchanged.
 */
#include "engine/runtime/hub/hub_json_quote.h"

#include <fmt/format.h>

namespace halvoren::hub {

// Stand-in for the runtime JSON writer's json_quote until it is merged; same escapes.
std::string json_quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the
        // control-character test below, breaking UTF-8 text.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace halvoren::hub
