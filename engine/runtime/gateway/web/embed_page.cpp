// Build-time tool: turns the web page into a C++ source holding its bytes as constant data
// and the Content-Security-Policy that admits exactly its one inline script (by SHA-256).
//   halvoren_embed_page <index.html> <out.cpp>
// Fails when the page has not exactly one plain "<script>" element, or when it carries an
// inline event-handler attribute or a "javascript:" address, which the policy would block.
#include <sodium.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "halvoren_embed_page: %s\n", message.c_str());
    return 1;
}

size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An attribute " on<letters>=" inside a tag of the markup (outside the script and style).
bool has_inline_handler(std::string_view markup) {
    bool in_tag = false;
    for (size_t i = 0; i < markup.size(); ++i) {
        const char c = markup[i];
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (in_tag && std::isspace(static_cast<unsigned char>(c)) && i + 3 < markup.size() &&
                 (markup[i + 1] == 'o' || markup[i + 1] == 'O') && (markup[i + 2] == 'n' || markup[i + 2] == 'N')) {
            size_t j = i + 3;
            while (j < markup.size() && std::isalpha(static_cast<unsigned char>(markup[j]))) ++j;
            if (j > i + 3 && j < markup.size() && markup[j] == '=') return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: halvoren_embed_page <index.html> <out.cpp>");
    if (sodium_init() < 0) return fail("libsodium failed to start");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1]);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    constexpr std::string_view open = "<script>";
    constexpr std::string_view close = "</script>";
    if (count_of(page, "<script") != 1 || count_of(page, open) != 1 || count_of(page, close) != 1)
        return fail("the page must hold exactly one plain <script> element");
    const size_t start = page.find(open) + open.size();
    const size_t end = page.find(close);
    if (end < start) return fail("</script> comes before <script>");
    const std::string_view script = std::string_view(page).substr(start, end - start);
    const std::string markup = page.substr(0, start) + page.substr(end);
    if (has_inline_handler(markup)) return fail("the markup carries an inline event-handler attribute");
    if (count_of(page, "javascript:") != 0) return fail("the page holds a javascript: address");

    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
    std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
    sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);

    std::ostringstream out;
    out << "// Generated from the web page by halvoren_embed_page; do not edit.\n"
           "#include <string_view>\n\nnamespace halvoren {\nnamespace {\nconstexpr char kPage[] = {\n";
    for (size_t i = 0; i < page.size(); ++i) {
        out << static_cast<int>(static_cast<signed char>(page[i])) << ',';
        if (i % 24 == 23) out << '\n';
    }
    out << "0};\n}  // namespace\n\nstd::string_view index_html() { return {kPage, " << page.size() << "}; }\n\n"
        << "std::string_view index_content_security_policy() {\n    return \"default-src 'none'; script-src 'sha256-"
        << b64.data()
        << "'; style-src 'unsafe-inline'; img-src data: blob:; connect-src 'self'; base-uri 'none'; form-action "
           "'none'; frame-ancestors 'none'\";\n}\n\n}  // namespace halvoren\n";

    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << out.str();
        if (!o) return fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) return fail(std::string("cannot rename to ") + argv[2]);
    return 0;
}
