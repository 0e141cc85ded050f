/*
 * Searches the raw bytes of a PDF for the keyword "stream" and runs zlib over what follows, adding
 * up how many bytes come out. One running total is shared by all the streams, so the limit holds
 * for the document as a whole. The search resumes past the bytes zlib took, and the first verdict
 * other than Within ends it.
 */
#include "apps/halvoren_studio/studio_pdf_inflation.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace halvoren {
namespace {

// The bytes one Flate stream at `data` inflates to, counted into `total` without keeping
// them; `consumed` is how much of `data` the stream took.
PdfInflationVerdict count_pdf_stream_inflation(std::string_view data, uint64_t limit, uint64_t& total,
                                               size_t& consumed, const std::function<bool()>& stop) {
    z_stream z{};
    consumed = 0;
    if (inflateInit(&z) != Z_OK) return PdfInflationVerdict::Within;
    std::array<unsigned char, kPdfInflateBlockBytes> out{};
    uint64_t since_asked = 0;
    PdfInflationVerdict result = PdfInflationVerdict::Within;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // The length field is a uInt, so a longer view is clamped here instead of wrapping round to a
    // small length.
    z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
    while (true) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int ret = inflate(&z, Z_NO_FLUSH);
        const uint64_t made = out.size() - z.avail_out;
        total += made;
        since_asked += made;
        if (total > limit) {
            result = PdfInflationVerdict::OverLimit;
            break;
        }
        // A pass yields at most 64 KiB, so 128 full blocks reach 8 MiB and stop is asked. The
        // counter starts again with each stream.
        if (since_asked >= (uint64_t{8} << 20)) {
            since_asked = 0;
            if (stop && stop()) {
                result = PdfInflationVerdict::Stopped;
                break;
            }
        }
        // The end of the stream and zlib errors both leave here, and what was counted so far stays
        // in the total.
        if (ret != Z_OK || (made == 0 && z.avail_in == 0)) break;
    }
    consumed = static_cast<size_t>(z.total_in);
    inflateEnd(&z);
    return result;
}

}  // namespace

PdfInflationCount count_pdf_inflation(std::string_view pdf, uint64_t limit, const std::function<bool()>& stop) {
    PdfInflationCount count;
    size_t pos = 0;
    while ((pos = pdf.find("stream", pos)) != std::string_view::npos) {
        const bool ends = pos >= 3 && pdf.substr(pos - 3, 3) == "end";
        pos += 6;
        if (ends) continue;
        size_t data = pos;
        if (data < pdf.size() && pdf[data] == '\r') ++data;
        if (data < pdf.size() && pdf[data] == '\n') ++data;
        size_t consumed = 0;
        count.verdict = count_pdf_stream_inflation(pdf.substr(data), limit, count.inflated, consumed, stop);
        if (count.verdict != PdfInflationVerdict::Within) return count;
        // With nothing consumed, pos still lies past this keyword, so the search always moves
        // forward.
        pos = data + consumed;
    }
    return count;
}

}  // namespace halvoren
