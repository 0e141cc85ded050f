// Small ASCII text helpers shared by the parsers and rewriters.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

[[nodiscard]] bool ascii_ieq(std::string_view a, std::string_view b);
[[nodiscard]] std::string ascii_lower(std::string_view s);
[[nodiscard]] std::string ascii_upper(std::string_view s);
[[nodiscard]] std::string_view trim_ascii(std::string_view s);

}  // namespace pelmora
