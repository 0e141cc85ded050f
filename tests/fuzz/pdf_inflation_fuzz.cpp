// The studio's count of what a PDF's Flate streams inflate to, over any bytes, with the limit
// lowered so small inputs reach it: nothing crashes, a count within the limit stays at or
// under it, a count past it stops within one inflate block, the same bytes give the same
// verdict and count, and the count is exact: the limit set to it holds, one byte less does not.
#include <cstdint>
#include <string_view>

#include "apps/halvoren_studio/studio_pdf_inflation.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace halvoren;

constexpr uint64_t kPdfFuzzLimit = uint64_t{1} << 20;

bool same_count(const PdfInflationCount& a, const PdfInflationCount& b) {
    return a.verdict == b.verdict && a.inflated == b.inflated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view pdf(reinterpret_cast<const char*>(data), size);
    const PdfInflationCount first = count_pdf_inflation(pdf, kPdfFuzzLimit);
    FUZZ_CHECK(same_count(first, count_pdf_inflation(pdf, kPdfFuzzLimit)));
    if (first.verdict == PdfInflationVerdict::Within) {
        FUZZ_CHECK(first.inflated <= kPdfFuzzLimit);
        FUZZ_CHECK(same_count(first, count_pdf_inflation(pdf, first.inflated)));
        if (first.inflated > 0) {
            const PdfInflationCount below = count_pdf_inflation(pdf, first.inflated - 1);
            FUZZ_CHECK(below.verdict == PdfInflationVerdict::OverLimit);
            FUZZ_CHECK(below.inflated == first.inflated);
        }
    } else {
        FUZZ_CHECK(first.verdict == PdfInflationVerdict::OverLimit);
        FUZZ_CHECK(first.inflated > kPdfFuzzLimit);
        FUZZ_CHECK(first.inflated <= kPdfFuzzLimit + kPdfInflateBlockBytes);
        // Past a higher limit the count only goes on: it never comes back lower.
        const PdfInflationCount higher = count_pdf_inflation(pdf, 2 * kPdfFuzzLimit);
        FUZZ_CHECK(higher.inflated >= first.inflated);
    }
    return 0;
}
