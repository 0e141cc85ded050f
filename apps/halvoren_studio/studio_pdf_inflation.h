// What the Flate streams of a PDF inflate to, counted over its bytes before any PDF reader
// sees them, so a small file cannot make hours of work. Nothing inflated is kept. Needs only
// zlib, so the fuzz build links it alone. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace halvoren {

// What the Flate streams of one document may inflate to, together.
inline constexpr uint64_t kMaxPdfInflatedBytes = uint64_t{64} << 20;

enum class PdfInflationVerdict {
    Within,     // all streams together stay at or under the limit
    OverLimit,  // the count passed the limit and stopped there
    Stopped,    // the caller's stop said so
};

struct PdfInflationCount {
    PdfInflationVerdict verdict = PdfInflationVerdict::Within;
    uint64_t inflated = 0;  // counted so far; past the limit by at most one inflate block
};

// The largest step the count takes: once past the limit it holds at most this much more.
inline constexpr uint64_t kPdfInflateBlockBytes = uint64_t{1} << 16;

// Every "stream" keyword of `pdf` (not "endstream") begins data that may be zlib data; what
// they all inflate to is counted until it passes `limit`. A stream that is not zlib data, or
// is cut, adds what it gave. `stop`, when given, is asked every 8 MiB a stream inflates to.
[[nodiscard]] PdfInflationCount count_pdf_inflation(std::string_view pdf, uint64_t limit,
                                                    const std::function<bool()>& stop = {});

}  // namespace halvoren
