// Small pure text and query helpers of the retrieval side: the readable-text test used on
// loaded files and search candidates, the document-overview query test, the supported file
// test of the folder walk, the Arabic-script mismatch test, and the query keyword splitter.
// Letters are the Unicode Alphabetic property, digits the Numeric property (general
// categories Nd, Nl, No), white space the White_Space property (ICU, platform/unicode.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::retrieval {

// True for prose or code, false for binary garbage or wrongly decoded text.
[[nodiscard]] bool is_readable_text(std::string_view text);
// The query asks about the document as a whole (author, title, summary, first page).
[[nodiscard]] bool is_document_overview_query(std::string_view query);
// Judged by the last path component: a known text or code extension, "pdf", or one of the
// names README, LICENSE, Makefile, Dockerfile (ASCII case ignored).
[[nodiscard]] bool is_supported_text_file(std::string_view path);
// Exactly one of the two texts has 35 % or more Arabic-script letters. Symmetric.
[[nodiscard]] bool arabic_script_mismatch(std::string_view first, std::string_view second);

// The extension as is_supported_text_file reads it (after the last dot that does not lead
// the name); none without one or when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> supported_extension_of(std::string_view file_name);

// Splits a text into keywords: runs of letters and digits of two or more characters, with
// ASCII A to Z lowercased, in text order, duplicates kept. Borrows the text.
class KeywordTokens {
public:
    explicit KeywordTokens(std::string_view text) : text_(text) {}
    // The next keyword, or none once the text is exhausted (and on every later call).
    [[nodiscard]] std::optional<std::string> next();

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t piece_start_ = 0;
    bool finished_ = false;
};

}  // namespace halvoren::retrieval
