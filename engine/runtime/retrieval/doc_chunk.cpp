#include "engine/runtime/retrieval/doc_chunk.h"

#include <sodium.h>

#include <algorithm>

#include "engine/runtime/retrieval/code_points.h"
#include "platform/unicode.h"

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

bool is_cut_char(char32_t c) { return c == U' ' || c == U'.' || c == U'!' || c == U'?'; }

void split_long_block(Block&& block, const Limits& lim, std::vector<Block>& out) {
    const std::u32string& s = block.text;
    size_t n = s.size();
    if (n <= lim.size) {
        out.push_back(std::move(block));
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

// Joins blocks into chunks, carrying the tail of each emitted chunk into the next.
class ChunkMerger {
public:
    explicit ChunkMerger(const Limits& lim) : lim_(lim) {}

    void add(const Block& b) {
        const size_t x = b.text.size();
        if (current_.empty()) {
            section_ = b.title;
            current_ = b.text;
        } else if (current_.size() + x + 2 <= lim_.size) {
            if (section_.empty() && !b.title.empty()) section_ = b.title;
            current_.append(U"\n\n");
            current_.append(b.text);
        } else {
            carry_.assign(carry_of(emit(), lim_.ovl));
            if (carry_.size() + x + 2 <= lim_.size) {
                current_ = carry_;
            } else {
                current_.clear();
            }
            section_ = b.title;
            if (!current_.empty()) current_.append(U"\n\n");
            current_.append(b.text);
        }
    }

    std::vector<DocChunk> finish() {
        emit();
        return std::move(chunks_);
    }

private:
    std::u32string_view emit() {
        std::u32string_view t = trim(current_);
        if (t.empty()) return {};
        chunks_.push_back(DocChunk{to_utf8(section_), to_utf8(t), chunks_.size()});
        return t;
    }

    Limits lim_;
    std::u32string current_;
    std::u32string section_;
    std::u32string carry_;
    std::vector<DocChunk> chunks_;
};

// Blocks come out as their blank line or heading closes them; each goes through the
// splitter into the merger at once, so only one block is held at a time.
class BlockReader {
public:
    BlockReader(const Limits& lim, ChunkMerger& merger) : lim_(lim), merger_(merger) {}

    void line(std::u32string_view line) {
        std::u32string_view trimmed = trim(line);
        if (trimmed.empty()) {
            flush();
        } else if (heading_title(trimmed, heading_)) {
            flush();
            buffer_.assign(trimmed);
            buffer_.push_back(U'\n');
            title_ = heading_;
        } else {
            if (!buffer_.empty()) buffer_.push_back(U'\n');
            buffer_.append(trim_end(line));
        }
    }

    void flush() {
        std::u32string_view t = trim(buffer_);
        if (!t.empty()) {
            pieces_.clear();
            split_long_block(Block{title_, std::u32string(t)}, lim_, pieces_);
            for (const Block& p : pieces_) merger_.add(p);
        }
        buffer_.clear();
    }

private:
    const Limits& lim_;
    ChunkMerger& merger_;
    std::u32string title_;
    std::u32string heading_;
    std::u32string buffer_;
    std::vector<Block> pieces_;
};

}  // namespace

std::vector<DocChunk> chunk_document(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
    // Trimming the whole text first changes nothing here: every block is trimmed when it is
    // closed, and blank lines only close blocks.
    const Limits lim = effective_limits(chunk_size, overlap);
    ChunkMerger merger(lim);
    BlockReader reader(lim, merger);
    std::u32string line;
    size_t pos = 0;
    while (pos <= text.size()) {
        // "\r\n", "\n" and a lone "\r" all end a line; they are ASCII, so never inside a
        // multi-byte sequence.
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        line.clear();
        size_t p = pos;
        while (p < end) {
            unsigned char b = static_cast<unsigned char>(text[p]);
            if (b < 0x80) {
                line.push_back(b);
                ++p;
            } else {
                std::string_view segment = text.substr(0, end);
                line.push_back(platform::decode_utf8(segment, p));
            }
        }
        reader.line(line);
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        pos = end + 1;
    }
    reader.flush();
    return merger.finish();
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
