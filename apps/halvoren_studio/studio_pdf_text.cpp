/*
 * Turns the bytes of a PDF into framed plain text. The memory and the file entry points both go
 * through document_text, which checks the size, counts what the streams inflate to and only then
 * lets poppler parse. The page texts it collects are normalised one by one and joined by
 * frame_pdf_pages. The memory route hands back the reason for a refusal, while the file route
 * reduces it to an empty optional.
 */
#include "apps/halvoren_studio/studio_pdf_text.h"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/runtime/retrieval/code_points.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/file.h"

namespace halvoren {
namespace {

// Covers the control characters below the space, DEL and the range up to 0x9F. Tab is left out
// here and falls to the is_space test in fold_line.
bool blanked(char32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

// Folds one line (no line feeds in it) into `out`; false when nothing of it is left.
bool fold_line(std::u32string_view line, std::u32string& out) {
    bool any = false;
    bool gap = false;
    for (char32_t c : line) {
        if (blanked(c) || retrieval::is_space(c)) {
            // White space is only remembered, and written once a further character follows.
            // Leading space sets no gap because any is still false, and trailing space is never
            // written: "  a  b " gives "a b".
            gap = any;
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(c);
        any = true;
    }
    return any;
}

void silence_poppler() {
    // The poppler error handler is one setting for the whole process, so it is set once even when
    // several threads read PDFs.
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::expected<std::string, PdfTextRefusal> document_text(const char* data, size_t size,
                                                         const std::function<bool()>& stop) {
    // This bound also keeps the later cast to int exact: 268,435,456 is well below the largest
    // 32-bit int.
    if (size > kMaxPdfBytes) return std::unexpected(PdfTextRefusal::NoText);
    switch (count_pdf_inflation(std::string_view(data, size), kMaxPdfInflatedBytes, stop).verdict) {
        case PdfInflationVerdict::OverLimit: return std::unexpected(PdfTextRefusal::InflatesPastLimit);
        case PdfInflationVerdict::Stopped: return std::unexpected(PdfTextRefusal::Stopped);
        case PdfInflationVerdict::Within: break;
    }
    silence_poppler();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!doc || doc->is_locked()) return std::unexpected(PdfTextRefusal::NoText);
    const int count = doc->pages();
    if (count <= 0) return std::unexpected(PdfTextRefusal::NoText);
    std::vector<std::pair<uint32_t, std::string>> pages;
    for (int i = 0; i < count; ++i) {
        if (stop && stop()) return std::unexpected(PdfTextRefusal::Stopped);
        // The caller owns the page poppler creates. A page that can't be created keeps an empty
        // text, which framing drops, so the other pages keep their numbers.
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        std::string text;
        if (page) {
            const poppler::byte_array utf8 =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            text.assign(utf8.begin(), utf8.end());
        }
        pages.emplace_back(static_cast<uint32_t>(i + 1), std::move(text));
    }
    auto framed = frame_pdf_pages(pages);
    if (!framed) return std::unexpected(PdfTextRefusal::NoText);
    return std::move(*framed);
}

}  // namespace

std::string normalize_pdf_page_text(std::string_view extracted) {
    const std::u32string text = retrieval::to_code_points(extracted);
    std::u32string out;
    size_t start = 0;
    while (start <= text.size()) {
        // A CR LF pair and a lone CR both end a line, as a LF does.
        size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        // The line feed goes in before it is known whether the line has text; if it has none, out
        // is cut back to mark. So "a\r\n\r\nb" becomes "a\nb".
        const size_t mark = out.size();
        if (!out.empty()) out.push_back('\n');
        if (!fold_line(std::u32string_view(text).substr(start, end - start), out)) out.resize(mark);
        if (end >= text.size()) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return retrieval::to_utf8(out);
}

std::optional<std::string> frame_pdf_pages(std::span<const std::pair<uint32_t, std::string>> pages) {
    std::string out;
    for (const auto& [number, extracted] : pages) {
        const std::string text = normalize_pdf_page_text(extracted);
        // A dropped page leaves a hole in the numbering: if page 2 of three has no text, "## Page
        // 1" is followed by "## Page 3".
        if (text.empty() || !retrieval::is_readable_text(text)) continue;
        if (!out.empty()) out += "\n\n";
        out += fmt::format("## Page {}\n\n", number);
        out += text;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::expected<std::string, PdfTextRefusal> pdf_bytes_to_text(std::span<const uint8_t> bytes,
                                                            const std::function<bool()>& stop) {
    return document_text(reinterpret_cast<const char*>(bytes.data()), bytes.size(), stop);
}

std::optional<std::string> pdf_file_to_text(const std::string& path) {
    // The file the walk listed, never what a link put in its place points to: the same rule
    // as for text files.
    auto file = platform::File::open(path, platform::OpenMode::ReadNoFollow);
    if (!file) return std::nullopt;
    auto size = file->size();
    if (!size || *size > kMaxPdfBytes) return std::nullopt;
    std::string bytes(static_cast<size_t>(*size), '\0');
    auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!got) return std::nullopt;
    // A read may give fewer bytes than the size asked for; cutting the buffer keeps the zero
    // padding away from the parser.
    bytes.resize(*got);
    auto text = document_text(bytes.data(), bytes.size(), {});
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string pdf_refusal_text(PdfTextRefusal refusal) {
    switch (refusal) {
        case PdfTextRefusal::InflatesPastLimit:
            // The "64 MiB" is fixed text beside the formatted number, so it has to change together
            // with kMaxPdfInflatedBytes.
            return fmt::format("PDF streams inflate past the limit of {} bytes (64 MiB) per document", kMaxPdfInflatedBytes);
        case PdfTextRefusal::Stopped: return "PDF reading stopped: the client went away";
        case PdfTextRefusal::NoText: break;
    }
    return std::string(kPdfNoTextLayer);
}

}  // namespace halvoren
