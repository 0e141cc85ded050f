// A minimal PDF text reader without a PDF parser: the literal strings inside the text
// objects (between "BT" and "ET") of files whose content is not compressed, with a line break
// where the text moves to another line and a space where the spacing operators leave a word
// gap, so its words are those pdftotext reads (ligatures written as octal escapes aside).
// Files naming the Flate filter or object streams anywhere give no text. Pure apart from the
// file read; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// The readable text blocks joined by line feeds; empty when there is none. Never fails.
[[nodiscard]] std::string extract_pdf_text(std::string_view bytes);

// The file's text; none when it cannot be read (a symbolic link is not followed) or holds
// only white space.
[[nodiscard]] std::optional<std::string> read_pdf_file_text(const std::string& path);

}  // namespace halvoren
