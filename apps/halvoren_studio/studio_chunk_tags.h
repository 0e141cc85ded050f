// The tags of a project chunk that carry a text of the document: its file name, relative
// path and section title. A tag holds at most 256 bytes and no control character, while a
// file name may hold a line feed or be longer; such a value is written escaped, so every
// document a folder holds can be indexed. Values that fit are written as they always were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// "{key}:{value}" when that fits a tag; otherwise "{key}%:{escaped}", with '%' and each
// control character (C0, DEL, C1) as %XX, cut at the last whole code point or escape that
// fits.
[[nodiscard]] std::string chunk_text_tag(std::string_view key, std::string_view value);

// The value of a tag written by chunk_text_tag with `key`, in either form; none for another
// tag.
[[nodiscard]] std::optional<std::string> chunk_text_tag_value(std::string_view tag, std::string_view key);

}  // namespace halvoren
