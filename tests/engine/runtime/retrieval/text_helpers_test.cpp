/*
 * Tables of inputs and wanted answers pin down the retrieval text helpers, mostly at the edges
 * where an answer flips. The readability and Arabic-script tests build their strings from a known
 * number of characters, so each share can be worked out by hand. The keyword test drains a
 * tokenizer into a vector first, so that order and duplicates are compared as well. Non-ASCII
 * input is mostly spelled as byte escapes, which keeps the exact bytes visible.
 */
#include "engine/runtime/retrieval/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren::retrieval {
namespace {

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(IsReadableText, Table) {
    struct Case {
        std::string text;
        bool readable;
        const char* why;
    };
    // The repeated rows have to get past the allowance for short text: 12 pieces of 8 symbols make
    // 96 non-space characters, well over 40. In the long row, 7,990 spaces and 10 letters fill
    // exactly 8,000 characters, so the control characters after them are not looked at.
    const Case cases[] = {
        {"", false, "empty"},
        {" \n\t  ", false, "white space only"},
        {"Hello, world. This is plain prose.", true, "prose"},
        {"#$%&*+<=>@[]^|~", true, "under 40 counted: symbols do not matter"},
        {"\x01\x02\x03\x04 abc", false, "control characters are not readable"},
        {repeat("##$$%%&& ", 12), false, "ten or more pieces without words"},
        {repeat("##$$%%&& ##$$%%&& word ", 6), true, "a word in every three pieces"},
        {repeat("\xc3\x83\xc2\xa9t\xc3\xa9 ", 20), false, "UTF-8 misread as Latin-1"},
        {std::string(7990, ' ') + "abcdefghij" + repeat("\x01", 100), true,
         "only the first 8,000 characters are examined"},
        {"fn main() { let x = vec![1, 2, 3]; println!(\"{:?}\", x); }", true, "code"},
        {"caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\x94 5 \xc3\x97 3 \xe2\x89\xa4 20", true,
         "listed typographic characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(is_readable_text(c.text), c.readable) << c.why;
}

TEST(IsReadableText, MarkerThreshold) {
    // 100 counted characters: 8 markers pass (not above 8 %), 9 fail.
    auto text = [](int markers) {
        // Each marker is one character but two bytes, so the text stays at 100 characters for
        // either argument while its byte length grows. markers must not exceed 100, or the
        // unsigned length would wrap.
        std::string s(100 - markers, 'a');
        for (int i = 0; i < markers; ++i) s += "\xc3\x83";
        return s;
    };
    EXPECT_TRUE(is_readable_text(text(8)));
    EXPECT_FALSE(is_readable_text(text(9)));
}

TEST(IsDocumentOverviewQuery, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"Who wrote this paper?", true},
        {"SIAPA TULIS", true},
        {"subtitle of chapter", true},
        {"see page 12", true},
        {"Muka Surat 1", true},
        {"\xef\xbd\x94\xef\xbd\x89\xef\xbd\x94\xef\xbd\x8c\xef\xbd\x85", false},  // full-width "title"
        {"how do I install it", false},
        {"", false},
    };
    for (auto [q, want] : cases) EXPECT_EQ(is_document_overview_query(q), want) << q;
}

TEST(IsSupportedTextFile, Table) {
    // Case is ignored, and only the part after the last dot counts, so "archive.tar.gz" is judged
    // by "gz". A leading dot alone starts no extension, hence ".env" fails where "prod.env"
    // passes. Invalid UTF-8 is tolerated before the dot but not after it.
    const std::pair<const char*, bool> cases[] = {
        {"notes.MD", true},      {"settings.toml", true},  {"dir/sub/README", true},
        {"Dockerfile", true},    {"README.old", false},    {".env", false},
        {"prod.env", true},      {"paper.PDF", true},      {"archive.tar.gz", false},
        {"photo.png", false},    {"..", false},            {"file.", false},
        {"LICENSE", true},       {"noext", false},         {"x.\xff", false},
        {"\xff.md", true},       {"build.gradle", true},   {"a.Makefile", true},
    };
    for (auto [name, want] : cases) EXPECT_EQ(is_supported_text_file(name), want) << name;
}

TEST(ArabicScriptMismatch, Table) {
    const std::string arabic = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7";  // مرحبا, 5 letters
    struct Case {
        std::string a, b;
        bool want;
    };
    // Digits belong to no script, so a side without letters never gives a mismatch. In the fifth
    // row 5 of 8 letters are Arabic, 62.5 %, so both sides count as Arabic.
    const Case cases[] = {
        {"12345", "67890", false},
        {"12345", arabic, false},
        {arabic, "hello world", true},
        {"hello world", arabic, true},
        {arabic, arabic + " abc", false},
        // 7 Arabic letters of 20: exactly 35 % counts as Arabic.
        {arabic + "\xd9\x85\xd8\xb1" + std::string(13, 'x'), "english", true},
        // 6 of 20 is 30 %: not Arabic.
        {arabic + "\xd9\x85" + std::string(14, 'x'), "english", false},
    };
    for (const Case& c : cases) EXPECT_EQ(arabic_script_mismatch(c.a, c.b), c.want) << c.a << " / " << c.b;
}

std::vector<std::string> keywords(const std::string& text) {
    std::vector<std::string> out;
    KeywordTokens tokens(text);
    while (auto k = tokens.next()) out.push_back(*k);
    // Once exhausted, the tokenizer has to stay exhausted. This is EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_FALSE(tokens.next().has_value());
    return out;
}

TEST(KeywordTokens, Splits) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keywords("What is RAG-based QA?"), (V{"what", "is", "rag", "based", "qa"}));
    EXPECT_EQ(keywords("a b c"), V{});
    EXPECT_EQ(keywords(""), V{});
    // Duplicates are kept and a run of separators yields no empty word. Only ASCII letters are
    // lowered: "BC" becomes "bc" while "Ä" stays.
    EXPECT_EQ(keywords("x2 x2,,ÄBC ab"), (V{"x2", "x2", "Äbc", "ab"}));
    EXPECT_EQ(keywords("harga_rumah 2024"), (V{"harga", "rumah", "2024"}));
}

}  // namespace
}  // namespace halvoren::retrieval
