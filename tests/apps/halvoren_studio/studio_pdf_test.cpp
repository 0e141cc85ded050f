// PDF page text: the page normalisation and framing rules over extracted texts, real PDFs
// made with groff and ghostscript read against pdftotext (the same letters), and the one
// error text for bytes that are no PDF, PDFs without text and locked PDFs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fmt/format.h>

#include "apps/halvoren_studio/studio_pdf_text.h"
#include "platform/process.h"
#include "tests/apps/halvoren_studio/store_harness.h"
#include "tests/support/base64.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

TEST(StudioPdfText, PagesAreNormalisedAndFramed) {
    struct Case {
        std::string extracted;
        std::string page;
    };
    const std::vector<Case> cases = {
        {"a\r\n\r\n b\tc  d", "a\nb c d"},
        {"one\rtwo\n\n\nthree", "one\ntwo\nthree"},
        {"  lead and trail  \n \t \n", "lead and trail"},
        {"bell\x07here\x1bthere", "bell here there"},
        {"c1\xc2\x85" "c2\xc2\xa0" "c3\xe2\x80\x83" "c4", "c1 c2 c3 c4"},  // U+0085, NBSP, EM SPACE
        {"\r\n\r\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_pdf_page_text(c.extracted), c.page) << c.extracted;

    using Pages = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(frame_pdf_pages(Pages{{1, "Hello"}, {2, "World"}}), "## Page 1\n\nHello\n\n## Page 2\n\nWorld");
    // A page without text (a scanned image) or with mis-decoded text is left out, and the
    // page numbers stay the real ones.
    const std::string mojibake = "\xc3\x83\xc2\xa9\xc3\x83\xc2\xa8\xc3\x83\xc2\xa0\xc3\x82\xc2\xbb\xc3\x83\xc2\xa9\xc3\x83\xc2\xa8";
    EXPECT_EQ(frame_pdf_pages(Pages{{1, " "}, {2, mojibake}, {3, "Only here"}}), "## Page 3\n\nOnly here");
    EXPECT_EQ(frame_pdf_pages(Pages{{1, ""}, {2, "\n \n"}}), std::nullopt);
    EXPECT_EQ(frame_pdf_pages(Pages{}), std::nullopt);
}

std::string base64_of(const std::string& bytes) {
    return testing::base64(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The letters (no white space, no page headers) of a text.
std::string letters_of(std::string_view text, bool drop_headers) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!(drop_headers && line.starts_with("## Page "))) {
            for (char c : line) {
                if (!std::isspace(static_cast<unsigned char>(c)) && c != '\f') out.push_back(c);
            }
        }
        pos = end + 1;
    }
    return out;
}

class StudioPdfFiles : public testing::StoreRoutes {};

TEST_F(StudioPdfFiles, TextMatchesPdftotextAndUnreadablePdfsGetTheOneError) {
    for (const char* tool : {"pdftotext", "groff", "ps2pdf", "qpdf"}) {
        ASSERT_TRUE(testing::find_program(tool)) << tool << " is missing (scripts/setup installs it)";
    }
    const std::string two = home.file("two.pdf");
    testing::make_pdf(two, {"Hello", "World"});
    EXPECT_EQ(pdf_file_to_text(two), "## Page 1\n\nHello\n\n## Page 2\n\nWorld");

    const std::vector<std::vector<std::string>> documents = {
        {"The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs.",
         ".SH Second heading\nSphinx of black quartz, judge my vow.\n.PP\nHow vexingly quick daft zebras jump!"},
        {"Numbers 12345 and punctuation: (a), [b]; {c}! \"quoted\" text, hyphen-ated words, 50% off."},
        {"First page.", "Second page with a longer paragraph that wraps over more than one line of the page so that "
                        "the layout breaks it into several lines which must all come back in order.",
         "Third."},
    };
    platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string path = home.file(fmt::format("doc{}.pdf", i));
        testing::make_pdf(path, documents[i]);
        auto ours = pdf_file_to_text(path);
        ASSERT_TRUE(ours) << path;
        auto theirs = platform::run_process({"pdftotext", "-enc", "UTF-8", path, "-"}, options);
        ASSERT_TRUE(theirs && theirs->status.success());
        EXPECT_EQ(letters_of(*ours, true), letters_of(theirs->stdout_text, false)) << *ours;
        for (size_t page = 1; page <= documents[i].size(); ++page) {
            EXPECT_NE(ours->find(fmt::format("## Page {}\n\n", page)), std::string::npos) << *ours;
        }
    }

    // A locked PDF, bytes that are no PDF and a PDF without text all give the one error.
    const std::string locked = home.file("locked.pdf");
    auto encrypted = platform::run_process({"qpdf", "--encrypt", "user-pw", "owner-pw", "256", "--", two, locked}, options);
    ASSERT_TRUE(encrypted && encrypted->status.success());
    const std::string blank = home.file("blank.pdf");
    testing::make_pdf(blank, {".sp 3"});
    const std::string project = make_project("Pdfs");
    for (const std::string& path : {locked, blank, home.file("missing.pdf")}) {
        EXPECT_EQ(pdf_file_to_text(path), std::nullopt) << path;
    }
    const std::vector<std::string> payloads = {testing::read_file_bytes(locked), testing::read_file_bytes(blank),
                                               "%PDF-1.4 this is not really a PDF"};
    for (const std::string& bytes : payloads) {
        testing::RouteReply r = post("/api/studio/rag/ingest",
                                     fmt::format("{{\"project_id\":{},\"filename\":\"x.pdf\",\"pdf_base64\":{}}}",
                                                 testing::json_string(project), testing::json_string(base64_of(bytes))));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body,
                  "{\"error\":{\"message\":\"HTTP server error: PDF contains no selectable text layer (if scanned image, "
                  "attach as screenshot with a Vision model)\",\"type\":\"rag_error\"}}");
    }
    // An uploaded PDF with text is stored with its page framing.
    testing::RouteReply ok = post("/api/studio/rag/ingest",
                                  fmt::format("{{\"project_id\":{},\"filename\":\"two.pdf\",\"pdf_base64\":{}}}",
                                              testing::json_string(project),
                                              testing::json_string(base64_of(testing::read_file_bytes(two)))));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(testing::json_number(*ok.json.get("document"), "size_bytes"),
              std::string("## Page 1\n\nHello\n\n## Page 2\n\nWorld").size());
}

// A PDF of `streams` content streams, each `inflated` bytes of text operators held as zlib
// data: a few hundred KiB that inflate to what the caller asks.
std::string inflation_bomb(size_t streams, size_t inflated) {
    std::string plain;
    plain.reserve(inflated);
    while (plain.size() < inflated) plain += "BT /F1 12 Tf 72 720 Td (bomb) Tj ET\n";
    plain.resize(inflated);
    uLongf packed_size = compressBound(static_cast<uLong>(plain.size()));
    std::string packed(packed_size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font "
                      "/Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents [";
    for (size_t i = 0; i < streams; ++i) pdf += fmt::format("{} 0 R ", 4 + i);
    pdf += "] >> endobj\n";
    for (size_t i = 0; i < streams; ++i) {
        pdf += fmt::format("{} 0 obj << /Length {} /Filter /FlateDecode >>\nstream\n", 4 + i, packed.size());
        pdf += packed;
        pdf += "\nendstream\nendobj\n";
    }
    pdf += "trailer << /Root 1 0 R >>\n%%EOF\n";
    return pdf;
}

// Streams that inflate past the document's limit, in one stream or over several, are refused
// before any page is read, with the limit named; a reader whose client went away stops; a
// PDF reached through a symbolic link is not read, as no text file is.
TEST_F(StudioPdfFiles, InflationPastTheLimitIsRefusedAndLinksAreNotFollowed) {
    for (const char* tool : {"groff", "ps2pdf"}) ASSERT_TRUE(testing::find_program(tool)) << tool << " is missing";
    const std::string project = make_project("Bombs");
    struct Bomb {
        const char* what;
        size_t streams;
        size_t inflated;
    };
    for (const Bomb& b : {Bomb{"one stream of 100 MiB", 1, size_t{100} << 20},
                          Bomb{"three streams of 30 MiB", 3, size_t{30} << 20}}) {
        const std::string pdf = inflation_bomb(b.streams, b.inflated);
        EXPECT_LT(pdf.size(), size_t{2} << 20) << b.what;
        testing::RouteReply r = post("/api/studio/rag/ingest",
                                     fmt::format("{{\"project_id\":{},\"filename\":\"bomb.pdf\",\"pdf_base64\":{}}}",
                                                 testing::json_string(project), testing::json_string(base64_of(pdf))));
        EXPECT_EQ(r.status, 400) << b.what;
        EXPECT_EQ(r.body,
                  "{\"error\":{\"message\":\"HTTP server error: PDF streams inflate past the limit of 67108864 bytes "
                  "(64 MiB) per document\",\"type\":\"rag_error\"}}")
            << b.what;
        const std::string path = home.file("bombs/bomb.pdf");
        testing::write_text_file(path, pdf);
        EXPECT_EQ(pdf_file_to_text(path), std::nullopt) << b.what;
    }
    // Under the limit the same shape is read.
    const std::string modest = inflation_bomb(2, 4096);
    auto small = pdf_bytes_to_text(std::vector<uint8_t>(modest.begin(), modest.end()));
    ASSERT_TRUE(small);
    EXPECT_NE(small->find("bomb"), std::string::npos);

    const std::string two = home.file("two.pdf");
    testing::make_pdf(two, {"Hello", "World"});
    const std::string bytes = testing::read_file_bytes(two);
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    int asked = 0;
    auto stopped = pdf_bytes_to_text(data, [&] { return ++asked > 0; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), PdfTextRefusal::Stopped);
    EXPECT_EQ(pdf_bytes_to_text(data, [] { return false; }), "## Page 1\n\nHello\n\n## Page 2\n\nWorld");

    const std::string link = home.file("link.pdf");
    std::filesystem::create_symlink(two, link);
    EXPECT_EQ(pdf_file_to_text(two), "## Page 1\n\nHello\n\n## Page 2\n\nWorld");
    EXPECT_EQ(pdf_file_to_text(link), std::nullopt);
}

}  // namespace
}  // namespace halvoren
