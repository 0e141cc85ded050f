#include "engine/runtime/retrieval/doc_chunk.h"

#include <sodium.h>

#include <algorithm>

#include "engine/runtime/retrieval/code_points.h"

namespace halvoren::retrieval {
namespace {

constexpr size_t kMaxTitleChars = 120;

struct Block {
    std::u32string title;
    std::u32string text;
};

struct Limits {
    size_t size, ovl, step, floor;
};

Limits effective_limits(uint64_t chunk_size, uint64_t overlap) {
    uint64_t size = chunk_size < 200 ? 200 : chunk_size;
    // Sizes beyond what any text can hold behave alike; keep size * 3 from overflowing.
    size = std::min<uint64_t>(size, uint64_t{1} << 60);
    uint64_t ovl = std::min<uint64_t>(overlap, size / 2);
    uint64_t step = std::max<uint64_t>(size / 3, 1);
    uint64_t floor = size * 3 / 4;
    return {static_cast<size_t>(size), static_cast<size_t>(ovl), static_cast<size_t>(step),
            static_cast<size_t>(floor)};
}

// "\r\n" and a lone "\r" both become "\n".
std::u32string normalise_line_ends(std::u32string_view in) {
    std::u32string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == U'\r') {
            if (i + 1 < in.size() && in[i + 1] == U'\n') continue;
            out.push_back(U'\n');
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// A heading is 1 to 4 '#', then a plain space, then text that is not blank. Gives its title.
bool heading_title(std::u32string_view line, std::u32string& title) {
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == U'#') ++hashes;
    if (hashes < 1 || hashes > 4 || hashes >= line.size() || line[hashes] != U' ') return false;
    std::u32string_view rest = trim(line.substr(hashes));
    if (rest.empty()) return false;
    size_t end = rest.size();
    while (end > 0 && rest[end - 1] == U'#') --end;
    std::u32string_view t = trim(rest.substr(0, end));
    title.assign(t.substr(0, std::min(t.size(), kMaxTitleChars)));
    return true;
}

std::vector<Block> split_blocks(std::u32string_view text) {
    std::vector<Block> blocks;
    std::u32string title;
    std::u32string buffer;
    auto flush = [&] {
        std::u32string_view t = trim(buffer);
        if (!t.empty()) blocks.push_back(Block{title, std::u32string(t)});
        buffer.clear();
    };
    std::u32string heading;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find(U'\n', pos);
        if (nl == std::u32string_view::npos) nl = text.size();
        std::u32string_view line = text.substr(pos, nl - pos);
        std::u32string_view trimmed = trim(line);
        if (trimmed.empty()) {
            flush();
        } else if (heading_title(trimmed, heading)) {
            flush();
            buffer.assign(trimmed);
            buffer.push_back(U'\n');
            title = heading;
        } else {
            if (!buffer.empty()) buffer.push_back(U'\n');
            buffer.append(trim_end(line));
        }
        pos = nl + 1;
    }
    flush();
    return blocks;
}

bool is_cut_char(char32_t c) { return c == U' ' || c == U'.' || c == U'!' || c == U'?'; }

void split_long_block(const Block& block, const Limits& lim, std::vector<Block>& out) {
    const std::u32string& s = block.text;
    size_t n = s.size();
    if (n <= lim.size) {
        out.push_back(block);
        return;
    }
    size_t start = 0;
    while (start < n) {
        size_t end = std::min(start + lim.size, n);
        size_t cut = end;
        if (start + lim.size < n && start + lim.floor < end) {
            // A line break anywhere in the window wins over a sentence or word end.
            size_t soft = 0;
            bool newline = false;
            for (size_t k = end; k-- > start + lim.floor;) {
                if (s[k] == U'\n') {
                    cut = k + 1;
                    newline = true;
                    break;
                }
                if (soft == 0 && is_cut_char(s[k])) soft = k + 1;
            }
            if (!newline && soft != 0) cut = soft;
        }
        std::u32string_view piece = trim(std::u32string_view(s).substr(start, cut - start));
        if (!piece.empty()) out.push_back(Block{block.title, std::u32string(piece)});
        if (cut >= n) break;
        size_t back = cut > lim.ovl ? cut - lim.ovl : 0;
        start = std::max(start + lim.step, back);
    }
}

// The tail of an emitted chunk that starts the next one: at most ovl characters, from a
// word boundary.
std::u32string_view carry_of(std::u32string_view emitted, size_t ovl) {
    size_t m = emitted.size();
    if (ovl == 0) return {};
    if (m <= ovl) return emitted;
    size_t i = m - ovl;
    while (i < m && !is_space(emitted[i])) ++i;
    if (i >= m) return {};
    while (i < m && is_space(emitted[i])) ++i;
    if (i >= m) return {};
    return trim(emitted.substr(i));
}

}  // namespace

std::vector<DocChunk> chunk_document(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
    std::u32string normalised = normalise_line_ends(to_code_points(text));
    std::u32string_view body = trim(normalised);
    std::vector<DocChunk> chunks;
    if (body.empty()) return chunks;

    const Limits lim = effective_limits(chunk_size, overlap);
    std::vector<Block> pieces;
    for (const Block& b : split_blocks(body)) split_long_block(b, lim, pieces);

    std::u32string current;
    std::u32string section;
    std::u32string carry;
    auto emit = [&]() -> std::u32string_view {
        std::u32string_view t = trim(current);
        if (t.empty()) return {};
        chunks.push_back(DocChunk{to_utf8(section), to_utf8(t), chunks.size()});
        return t;
    };
    for (const Block& b : pieces) {
        const size_t x = b.text.size();
        if (current.empty()) {
            section = b.title;
            current = b.text;
        } else if (current.size() + x + 2 <= lim.size) {
            if (section.empty() && !b.title.empty()) section = b.title;
            current.append(U"\n\n");
            current.append(b.text);
        } else {
            carry.assign(carry_of(emit(), lim.ovl));
            if (carry.size() + x + 2 <= lim.size) {
                current = carry;
            } else {
                current.clear();
            }
            section = b.title;
            if (!current.empty()) current.append(U"\n\n");
            current.append(b.text);
        }
    }
    emit();
    return chunks;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace halvoren::retrieval
