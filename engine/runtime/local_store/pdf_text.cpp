#include "engine/runtime/local_store/pdf_text.h"

#include <cstddef>
#include <span>

#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The literal strings of one text object, one after another. Octal escapes are not decoded
// and hexadecimal strings are not read: only what shows as plain ASCII survives.
void read_block_strings(std::string_view block, std::string& out) {
    const size_t n = block.size();
    size_t k = 0;
    while (k < n) {
        if (block[k] != '(' || k + 1 == n) {
            ++k;
            continue;
        }
        ++k;
        int depth = 1;
        while (k < n) {
            const auto c = static_cast<unsigned char>(block[k]);
            if (c == '\\') {
                if (k + 1 == n) {
                    out.push_back('\\');
                    ++k;
                    break;
                }
                const auto e = static_cast<unsigned char>(block[k + 1]);
                k += 2;
                if (e == 't') out.push_back('\t');
                else if (e == 'r') out.push_back('\r');
                else if (e == 'n') out.push_back('\n');
                else if (printable_ascii(e)) out.push_back(static_cast<char>(e));
                continue;
            }
            ++k;
            if (c == '(') {
                out.push_back('(');
                ++depth;
            } else if (c == ')') {
                if (depth == 1) break;
                out.push_back(')');
                --depth;
            } else if (printable_ascii(c) || c == '\t' || c == '\n') {
                out.push_back(static_cast<char>(c));
            }
        }
    }
}

}  // namespace

std::string extract_pdf_text(std::string_view bytes) {
    if (bytes.find("/FlateDecode") != std::string_view::npos || bytes.find("/ObjStm") != std::string_view::npos) {
        return {};
    }
    std::string result;
    size_t pos = 0;
    while (true) {
        const size_t begin = bytes.find("BT", pos);
        if (begin == std::string_view::npos) break;
        const size_t end = bytes.find("ET", begin + 2);
        if (end == std::string_view::npos) break;
        std::string buffer;
        read_block_strings(bytes.substr(begin + 2, end - (begin + 2)), buffer);
        std::string_view text = platform::trim_white_space(buffer);
        if (!text.empty() && retrieval::is_readable_text(text)) {
            if (!result.empty()) result.push_back('\n');
            result += text;
        }
        pos = end + 2;
    }
    if (!retrieval::is_readable_text(result)) return {};
    return result;
}

std::optional<std::string> read_pdf_file_text(const std::string& path) {
    auto file = platform::File::open(path, platform::OpenMode::ReadNoFollow);
    if (!file) return std::nullopt;
    auto size = file->size();
    if (!size) return std::nullopt;
    std::string bytes(static_cast<size_t>(*size), '\0');
    auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!got) return std::nullopt;
    bytes.resize(*got);
    std::string text = extract_pdf_text(bytes);
    if (platform::trim_white_space(text).empty()) return std::nullopt;
    return text;
}

}  // namespace halvoren
