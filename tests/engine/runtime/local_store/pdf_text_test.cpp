// The minimal PDF text reader: a table of hand-made text objects, and PDFs made by groff and
// ghostscript, uncompressed by qpdf, against poppler's pdftotext (word for word).
#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/local_store/pdf_text.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "tests/engine/runtime/local_store/store_test_support.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

// Wraps a content stream in one uncompressed PDF object, the input for the hand-made cases below.
// The /Length of 99 is fixed and does not follow the body, and there is no xref table or trailer,
// so the expected texts hold only for a reader that finds text objects by scanning the bytes.
// Larger documents come from groff and ghostscript instead, pass through qpdf, and are compared
// with pdftotext by words, because the two readers may lay out the same words differently.
std::string pdf_of(const std::string& body) { return "%PDF-1.4\n1 0 obj\n<< /Length 99 >>\nstream\n" + body + "\nendstream\nendobj\n%%EOF\n"; }

TEST(ExtractPdfText, Table) {
    // Paired with the noise in one file to show that readability is judged per text object: the
    // sentence survives while the block beside it is left out.
    const std::string sentence = "A readable sentence of ordinary words.";
    // Fourteen pieces of symbols and no word: the readability test refuses it.
    const std::string noise = "#$% &*+ <=> @^| ~#$ %&* +<= >@^ |~# $%& *+< =>@ ^|~ #$%";
    // A row holds a whole file in bytes and the exact text wanted; an empty want means nothing is
    // extracted. TJ numbers are thousandths of an em, so -250 is a gap of 0.25 em and gives a
    // space, while -150 is 0.15 em and does not. At size 10, 4 Tc is 0.4 em, which turns (od) into
    // "o d"; the d then joins "escribes". A line-end hyphen is dropped in "wo-" plus "rd", but
    // stays, with its line break, in "2-" plus "3" and "A-" plus "B".
    struct Case {
        std::string name, bytes, want;
    } cases[] = {
        {"hello", pdf_of("BT /F1 12 Tf 72 700 Td (Hello) Tj ET"), "Hello"},
        {"spacing array", pdf_of("BT [(Hel) -20 (lo) 120 ( world)] TJ ET"), "Hello world"},
        // Gaps the operators state: a TJ step of 0.2 em or more, character spacing of 0.15 em
        // or more, a move to another line; a word hyphenated at a line end is joined.
        {"wide TJ step", pdf_of("BT /F1 10 Tf [(two)-250(words) -150 (here)] TJ ET"), "two wordshere"},
        {"character spacing",
         pdf_of("BT /F1 10 Tf (This is tw) Tj 4 Tc 90 0 Td (od) Tj -0.2 Tc 14 0 Td (escribes) Tj ET"),
         "This is two describes"},
        {"line moves", pdf_of("BT /F1 10 Tf 72 700 Td (first line) Tj 0 -12 Td (second) Tj T* (third) Tj "
                              "1 0 0 1 72 600 Tm (fourth) Tj 30 0 Td (joined) Tj ET"),
         "first line\nsecond\nthird\nfourthjoined"},
        {"hyphen at a line end", pdf_of("BT (a hyphen- ated wo-) Tj 0 -12 Td (rd, 2-) Tj T* (3 and A-) Tj T* (B) Tj ET"),
         "a hyphen- ated word, 2-\n3 and A-\nB"},
        {"show operators", pdf_of("BT /F1 10 Tf (one) Tj (two) ' 1 5 (three) \" ET"), "one\ntwo\nt h r e e"},
        {"two objects", pdf_of("BT (First sentence here.) Tj ET\nBT (Second sentence here.) Tj ET"),
         "First sentence here.\nSecond sentence here."},
        {"nested and escaped", pdf_of("BT (f(a(b))c \\(d\\) e\\\\f) Tj ET"), "f(a(b))c (d) e\\f"},
        {"octal is not decoded", pdf_of("BT (one \\053 two) Tj ET"), "one 053 two"},
        {"escapes", pdf_of("BT (tab\\there\\nnext \\b\\f end) Tj ET"), "tab\there\nnext bf end"},
        {"raw carriage return dropped", pdf_of("BT (ab\rcd) Tj ET"), "abcd"},
        {"high bytes vanish", pdf_of("BT (caf\xe9 \xc3\xa9t\xc3\xa9 ok) Tj ET"), "caf t ok"},
        {"flate anywhere", pdf_of("BT (Hello) Tj ET") + "<< /Filter /FlateDecode >>", ""},
        {"object stream", "<< /Type /ObjStm >>" + pdf_of("BT (Hello) Tj ET"), ""},
        {"no ET: text before stays", pdf_of("BT (Kept words here.) Tj ET BT (lost) Tj"), "Kept words here."},
        {"unreadable block left out", pdf_of("BT (" + sentence + ") Tj ET BT (" + noise + ") Tj ET"), sentence},
        {"only unreadable", pdf_of("BT (" + noise + ") Tj ET"), ""},
        {"white space trimmed per block", pdf_of("BT (  padded words  ) Tj ET"), "padded words"},
        {"open paren at the end", pdf_of("BT (Word) Tj (ET"), "Word"},
        {"backslash at the block end", "BT (Word\\ET", "Word\\"},
        {"hex strings unread", pdf_of("BT <48656c6c6f> Tj (Plain) Tj ET"), "Plain"},
        {"no text objects", pdf_of("q 1 0 0 1 0 0 cm Q"), ""},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(extract_pdf_text(c.bytes), c.want) << c.name;
}

// A PDF whose text is blank after trimming and a file that does not exist give the same nullopt,
// so a caller cannot tell the two apart from the result.
TEST(ReadPdfFileText, FilesAndStoreConversion) {
    testing::TempDir dir;
    testing::write_file(dir.file("a.pdf"), pdf_of("BT (  Hello there ) Tj ET"));
    testing::write_file(dir.file("blank.pdf"), pdf_of("BT (   ) Tj ET"));
    EXPECT_EQ(read_pdf_file_text(dir.file("a.pdf")), std::optional<std::string>("Hello there"));
    EXPECT_EQ(read_pdf_file_text(dir.file("blank.pdf")), std::nullopt);
    EXPECT_EQ(read_pdf_file_text(dir.file("missing.pdf")), std::nullopt);

    testing::StoreFolder f;
    auto store = f.open();
    // The span passed to the store points into this string, so the string has to outlive the call.
    // Its two text objects are trimmed separately and joined by a line break.
    const std::string bytes = pdf_of("BT (Hello) Tj ET BT ( there ) Tj ET");
    auto text = store->pdf_to_text(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), {});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Hello\nthere");
    // The filter name stands after %%EOF, outside the stream, and still makes the store refuse a
    // file whose text is plain: the mere presence of the name decides.
    const std::string compressed = bytes + "/FlateDecode";
    auto none = store->pdf_to_text(std::span(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()), {});
    ASSERT_FALSE(none.has_value());
    // The whole message is compared, so a change of wording in the store has to be made here too.
    EXPECT_EQ(none.error().text(),
              "PDF uses compressed streams or contains no selectable text; use Halvoren Studio Desktop or upload "
              "Markdown/TXT");
}

std::string letters_and_digits(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = platform::decode_utf8(text, pos);
        if (platform::is_alphanumeric(c)) platform::append_utf8(out, c);
    }
    return out;
}

// Runs one tool with a limit of 60 seconds. A tool that cannot be run and one that exits with an
// error both record a test failure and return false. ADD_FAILURE does not end the test, so callers
// wrap the call in ASSERT_TRUE to keep later steps from working on files that were not made. The
// output is stored only on success and only when the caller asks for it.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    auto r = platform::run_process(argv, {std::chrono::milliseconds(60000)});
    if (!r || !r->status.success()) {
        ADD_FAILURE() << argv[0] << " failed: " << (r ? r->stderr_text : r.error().message());
        return false;
    }
    if (out) *out = r->stdout_text;
    return true;
}

// Splits at ASCII white space, form feed included because pdftotext ends its pages with one. Runs
// of separators give no empty words, so differing line and page breaks leave the same list. The
// bytes of a multi-byte UTF-8 character never equal one of these separators, so such a character
// is not cut.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string is valid but its content is unspecified; clearing it makes it a
            // known empty start for the next word.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // Text that does not end in white space still has its last word waiting here.
    if (!word.empty()) words.push_back(word);
    return words;
}

// The documents are set by groff, justified in narrow columns over pages with their page
// headers, so ghostscript writes word gaps as character spacing and TJ steps and moves to
// new lines; none holds a ligature (see LigatureDifferenceIsPinned). A missing tool fails.
TEST(ExtractPdfText, GhostscriptPdfsAgainstPdftotext) {
    for (const char* tool : {"groff", "ps2pdf", "qpdf", "pdftotext"})
        ASSERT_TRUE(testing::find_program(tool)) << tool << " is missing (scripts/packages.txt)";
    testing::TempDir dir;
    // These are groff sources: .ll sets the line length, .sp leaves a blank line, .bp starts a new
    // page and .ft changes the font. The short line lengths force many wraps and stretched gaps.
    const std::vector<std::string> documents = {
        "Hello world from groff. Second sentence 42.\n",
        "Quarterly report 2026\n.sp\nRevenue grew by 17 percent (after costs) in the third quarter.\n.bp\n"
        "Page two: the appendix lists 12 tables and 3 charts.\n",
        ".ll 3i\nA narrow column of text that wraps over several lines so that the words are set in many "
        "separate pieces, with numbers 1 2 3 4 5 6 7 8 9 10 along the way.\n",
        ".ll 3i\nThis note describes two describes \"quotes\", 50% of the total at line ends so that words wrap "
        "across several lines of text here.\n.bp\nPage two begins here with more words.\n.bp\nPage three, "
        "\"quoted\" words, 25% and 75% of the whole, set narrow to stretch the gaps between the words.\n",
        ".ll 2.2i\nNarrow columns stretch every gap: the quick brown dog jumps over the lazy cat, and numbers "
        "such as 1024, 65536 and 3.5 percent stand between the words on each line of this page.\n",
        ".ft B\nBold words in a heading\n.ft R\n.sp\n.ll 2.8i\nThen plain words follow the heading, and the body runs "
        "over several lines with commas, colons: and semicolons; between the words of the sentence.\n.bp\nMore text "
        "on the second page, with the page number above it.\n",
        ".ll 1.8i\nVery narrow text forces large gaps between words and sometimes splits a long word such as "
        "internationalization or responsibilities across lines.\n",
    };
    // A document passes through doc<i>.tr, .ps, .pdf and .plain.pdf; the index in the name keeps
    // the documents apart in the shared folder.
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string base = dir.file("doc" + std::to_string(i));
        testing::write_file(base + ".tr", documents[i]);
        // With -Tps groff writes the PostScript to standard output, so it is caught here and saved
        // as the input of ps2pdf.
        std::string ps;
        ASSERT_TRUE(run({"groff", "-Tps", base + ".tr"}, &ps));
        testing::write_file(base + ".ps", ps);
        ASSERT_TRUE(run({"ps2pdf", base + ".ps", base + ".pdf"}));
        // Both options matter: the reader returns nothing for a file that contains compressed
        // streams or object streams, as the table above shows.
        ASSERT_TRUE(run({"qpdf", "--qdf", "--object-streams=disable", "--stream-data=uncompress", base + ".pdf",
                         base + ".plain.pdf"}));
        std::string reference;
        // The dash sends the text to standard output. Both readers get the same uncompressed file,
        // so a difference comes from the reading and not from the input.
        ASSERT_TRUE(run({"pdftotext", base + ".plain.pdf", "-"}, &reference));

        const std::string plain = testing::read_file(base + ".plain.pdf");
        const std::string ours = extract_pdf_text(plain);
        // Two empty results would pass the comparison of words, so emptiness is ruled out first.
        EXPECT_FALSE(ours.empty()) << i;
        EXPECT_EQ(words_of(ours), words_of(reference)) << i << "\nours: " << ours << "\npdftotext: " << reference;
        EXPECT_EQ(read_pdf_file_text(base + ".plain.pdf"), std::optional<std::string>(ours));
        // Ghostscript's own output compresses its streams: no text.
        EXPECT_EQ(extract_pdf_text(testing::read_file(base + ".pdf")), "") << i;
    }
}

// groff sets "fi" as a ligature glyph written with an octal escape, which this reader does
// not decode: the digits stand where pdftotext shows the letters.
TEST(ExtractPdfText, LigatureDifferenceIsPinned) {
    // No pdftotext is needed here, because the expected text is written out by hand.
    HALVOREN_REQUIRE_TOOL("groff");
    HALVOREN_REQUIRE_TOOL("ps2pdf");
    HALVOREN_REQUIRE_TOOL("qpdf");
    testing::TempDir dir;
    testing::write_file(dir.file("l.tr"), "Three figures\n");
    std::string ps;
    ASSERT_TRUE(run({"groff", "-Tps", dir.file("l.tr")}, &ps));
    testing::write_file(dir.file("l.ps"), ps);
    ASSERT_TRUE(run({"ps2pdf", dir.file("l.ps"), dir.file("l.pdf")}));
    ASSERT_TRUE(run({"qpdf", "--qdf", "--object-streams=disable", "--stream-data=uncompress", dir.file("l.pdf"),
                     dir.file("p.pdf")}));
    // The backslash of the octal escape is dropped and its digits 214 stay, just as \053 becomes
    // 053 in the table. Decoding such escapes in the reader would change both expectations
    // together.
    EXPECT_EQ(extract_pdf_text(testing::read_file(dir.file("p.pdf"))), "Three 214gures");
}

}  // namespace
}  // namespace halvoren
