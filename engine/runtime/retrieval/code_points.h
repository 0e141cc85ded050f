// Working form of the retrieval helpers: text as Unicode scalar values, so sizes count
// characters. Invalid UTF-8 reads as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::retrieval {

[[nodiscard]] std::u32string to_code_points(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::u32string_view text);

// Unicode White_Space, with an ASCII fast path.
[[nodiscard]] bool is_space(char32_t c);
[[nodiscard]] std::u32string_view trim(std::u32string_view s);
[[nodiscard]] std::u32string_view trim_end(std::u32string_view s);

}  // namespace halvoren::retrieval
