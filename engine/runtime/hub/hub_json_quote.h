// JSON string literals for the hub's fixed templates, written by the runtime's JSON rules.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::hub {

[[nodiscard]] std::string json_quote_text(std::string_view text);

}  // namespace halvoren::hub
