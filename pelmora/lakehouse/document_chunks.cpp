/*
 * Cuts a text or Markdown file into overlapping pieces and lays them out as table rows.
 * read_document_chunks loads the file, checks that it is UTF-8, splits it into lines and gathers
 * these into sections, which chunk_text then cuts one by one; document_chunk_rows turns the
 * resulting list into a LakeTable. Sizes are counted in code points, by skipping UTF-8
 * continuation bytes, so the check has to come before any cutting.
 */
#include "pelmora/lakehouse/document_chunks.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "pelmora/lakehouse/lake_reader.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

struct Section {
    std::string heading;
    std::string text;
};

// Trailing slashes are ignored, so "docs/a.md/" gives "a.md"; a path of "/" alone gives an empty
// name.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_markdown_name(std::string_view name) {
    const size_t dot = name.find_last_of('.');
    // A leading dot starts no extension: ".md" counts as plain text, while "notes.MD" is Markdown.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string ext = platform::ascii_lower(name.substr(dot + 1));
    return ext == "md" || ext == "markdown";
}

std::string join_trimmed(const std::vector<std::string_view>& lines) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return std::string(platform::trim_white_space(joined));
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, size_t chunk_size, size_t overlap) {
    std::vector<std::string> out;
    text = platform::trim_white_space(text);
    if (text.empty()) return out;
    // Character positions as byte offsets; the text is valid UTF-8.
    std::vector<size_t> at;
    at.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
    const size_t n = at.size();
    // The end offset serves as position n, so at[end] is valid when a window reaches the end of
    // the text.
    at.push_back(text.size());
    const size_t window = std::max<size_t>(chunk_size, 64);
    // At most half a window is repeated: chunk_size 100 with overlap 80 steps back 50. The loop
    // below relies on this cap to move forward.
    const size_t step_back = std::min(window / 2, overlap);
    if (n <= window) {
        out.emplace_back(text);
        return out;
    }
    // Looking at one byte is enough: the break characters are ASCII, and an ASCII byte never
    // occurs inside a multi-byte sequence.
    auto is_break = [&](size_t p) {
        const char c = text[at[p]];
        return c == '\n' || c == ' ' || c == '.' || c == '!' || c == '?';
    };
    size_t start = 0;
    for (;;) {
        size_t end = std::min(start + window, n);
        // The last window takes all that is left. Any other looks backwards from its end for the
        // latest break and keeps that character in the piece.
        if (start + window < n) {
            for (size_t p = end; p-- > start + window / 2;) {
                if (is_break(p)) {
                    end = p + 1;
                    break;
                }
            }
        }
        const std::string_view piece = platform::trim_white_space(text.substr(at[start], at[end] - at[start]));
        if (!piece.empty()) out.emplace_back(piece);
        if (end >= n) break;
        // A cut leaves at least window / 2 + 1 characters, more than step_back, so start grows on
        // each pass. With 1200 and 150, 2000 characters without a break give 0 to 1200 and 1050 to
        // 2000.
        start = end - start > step_back ? end - step_back : start + 1;
    }
    return out;
}

DbResult<std::vector<DocumentChunk>> read_document_chunks(const std::string& path, size_t chunk_size, size_t overlap) {
    auto content = read_whole_lake_file(path);
    if (!content) return std::unexpected(content.error());
    if (!platform::is_valid_utf8(*content))
        return std::unexpected(DbError::io(platform::OsError{EILSEQ, path}));
    const std::string_view name = last_component(path);
    // Only the label is replaced when the name is not UTF-8; the Markdown test below still looks
    // at the real name.
    const std::string source = platform::is_valid_utf8(name) ? std::string(name) : std::string("document.txt");

    std::vector<std::string_view> lines;
    std::string_view rest = *content;
    for (;;) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A CR goes only when a LF follows it, so CRLF files give the same lines as LF files.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    std::vector<Section> sections;
    if (!is_markdown_name(name)) {
        std::string text = join_trimmed(lines);
        if (!text.empty()) sections.push_back({source, std::move(text)});
    } else {
        std::string heading = source;
        std::vector<std::string_view> buffer;
        // Ends the section under the current heading. One without text is dropped, so a heading
        // followed directly by another leaves no chunk.
        auto close = [&] {
            std::string text = join_trimmed(buffer);
            if (!text.empty()) sections.push_back({heading, std::move(text)});
            buffer.clear();
        };
        for (auto line : lines) {
            const std::string_view trimmed = platform::trim_white_space(line);
            if (trimmed.starts_with('#')) {
                close();
                std::string_view h = trimmed;
                while (h.starts_with('#')) h.remove_prefix(1);
                h = platform::trim_white_space(h);
                // The number of '#' is not kept: "## Setup" gives "Setup", and a bare "##" falls
                // back to the file's name, as does text before the first heading. The heading line
                // itself is not part of the content.
                heading = h.empty() ? source : std::string(h);
            } else {
                buffer.push_back(line);
            }
        }
        close();
    }

    std::vector<DocumentChunk> chunks;
    for (const auto& s : sections) {
        // Each section is cut by itself, so no chunk or overlap reaches across a heading.
        for (auto& piece : chunk_text(s.text, chunk_size, overlap)) {
            DocumentChunk c;
            c.source = source;
            c.heading = s.heading;
            c.content = std::move(piece);
            c.page = 1;
            c.chunk_index = chunks.size();
            chunks.push_back(std::move(c));
        }
    }
    return chunks;
}

LakeTable document_chunk_rows(const std::vector<DocumentChunk>& chunks) {
    LakeTable t;
    t.columns = make_lake_columns({"chunk_id", "source", "page", "chunk_index", "heading", "content", "char_count"});
    t.rows.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        // The values must stay in the order of the column names above. chunk_id counts from 1,
        // chunk_index from 0.
        t.rows.push_back({Value::integer(static_cast<int64_t>(i + 1)), Value::text(c.source),
                          Value::integer(static_cast<int64_t>(c.page)), Value::integer(static_cast<int64_t>(c.chunk_index)),
                          Value::text(c.heading), Value::text(c.content),
                          Value::integer(static_cast<int64_t>(char_count(c.content)))});
    }
    return t;
}

}  // namespace pelmora
