// PDF page text: the page normalisation and framing rules over extracted texts, real PDFs
// made with groff and ghostscript read against pdftotext (the same letters), and the one
// error text for bytes that are no PDF, PDFs without text and locked PDFs.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvoren
