// PDF files as plain page text for project documents, through poppler-cpp: for each page
// that yields readable text, in page order, "## Page N", an empty line and the page's text
// with no empty lines, carriage returns or runs of white space; blocks are separated by one
// empty line. Inputs above 268,435,456 bytes are refused unread, and so are files whose
// compressed streams inflate past kMaxPdfInflatedBytes in all (counted before poppler reads
// them, so a small file cannot make hours of work). Any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/halvoren_studio/studio_pdf_inflation.h"

namespace halvoren {

inline constexpr uint64_t kMaxPdfBytes = 0x10000000;

enum class PdfTextRefusal {
    NoText,             // does not parse, is locked, too large, or no readable page
    InflatesPastLimit,  // its streams inflate past kMaxPdfInflatedBytes
    Stopped,            // the caller's stop said so (the client went away)
};

// One page's extracted text normalised: line breaks unified, control characters blanked,
// white-space runs folded to one space, empty lines dropped.
[[nodiscard]] std::string normalize_pdf_page_text(std::string_view extracted);

// The framed text of (page number, extracted text) pairs in ascending page order; a page
// whose text is empty or not readable is left out. None when no page is left.
[[nodiscard]] std::optional<std::string> frame_pdf_pages(std::span<const std::pair<uint32_t, std::string>> pages);

// The text of a PDF held in memory, or why there is none. `stop`, when given, is asked now
// and then; once it answers true the work ends with Stopped.
[[nodiscard]] std::expected<std::string, PdfTextRefusal> pdf_bytes_to_text(std::span<const uint8_t> bytes,
                                                                          const std::function<bool()>& stop = {});

// The same for a file opened without following a symbolic link; none on any failure or
// refusal, reading included.
[[nodiscard]] std::optional<std::string> pdf_file_to_text(const std::string& path);

inline constexpr std::string_view kPdfNoTextLayer =
    "PDF contains no selectable text layer (if scanned image, attach as screenshot with a Vision model)";

// The refusal's text: kPdfNoTextLayer, the inflation limit with its size, or the stop.
[[nodiscard]] std::string pdf_refusal_text(PdfTextRefusal refusal);

}  // namespace halvoren
