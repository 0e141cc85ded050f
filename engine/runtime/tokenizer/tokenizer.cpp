// Map of this file: the GPT-2 byte alphabet; construction (create, synthetic, the decoded
// byte table); the special-token split and both encoders with their merge loop; decoding.
#include "engine/runtime/tokenizer/tokenizer.h"

#include "platform/unicode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>

namespace halvoren {

namespace {

// Two-way table between the 256 byte values and printable characters. Bytes in the three printable
// ranges map to the code point of the same number; the other 68 take 0x100 upwards in byte order,
// so a space (0x20, after 32 control bytes) becomes U+0120 and the last one, 0xAD, becomes U+0143.
struct Gpt2Alphabet {
    std::array<char32_t, 256> to_char{};
    std::array<int16_t, 324> to_byte{};  // mapped code points stay below U+0144

    Gpt2Alphabet() {
        // -1 marks code points that stand for no byte, such as U+0020 itself, since the space byte
        // has moved to U+0120.
        to_byte.fill(-1);
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            to_char[b] = same ? static_cast<char32_t>(b) : next++;
            to_byte[to_char[b]] = static_cast<int16_t>(b);
        }
    }
};

const Gpt2Alphabet& gpt2() {
    // Built on first use; initialisation of a function-local static is thread-safe, and the table
    // is read-only afterwards.
    static const Gpt2Alphabet alphabet;
    return alphabet;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0xNN>" with two hexadecimal digits of either case gives the byte value.
std::optional<uint8_t> byte_token_value(std::string_view text) {
    // The length test comes first so that indexing positions 3 to 5 stays in range. "<0x0A>" gives
    // 0 * 16 + 10 = 10.
    if (text.size() != 6 || !text.starts_with("<0x") || text[5] != '>') return std::nullopt;
    const int hi = hex_value(text[3]);
    const int lo = hex_value(text[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

// Tags that decode_all leaves out of skipped_special_, so decode_token returns their text even
// when asked to skip special tokens.
bool is_thinking_tag(std::string_view text) {
    return text == "<think>" || text == "</think>" || text == "<|thought|>" || text == "<|/thought|>";
}

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// A node of a doubly linked list stored in a vector. start and end are byte offsets into the
// working text; prev and next are vector indices, which stay valid because merging marks nodes as
// deleted instead of erasing them.
struct MergeSymbol {
    size_t start;
    size_t end;
    int64_t prev;  // -1 = none
    int64_t next;
    bool deleted;
};

// A proposed merge of two neighbouring symbols. The two byte lengths record what the symbols
// looked like when the proposal was made, which lets merge_symbols recognise an outdated entry
// without searching the heap.
struct MergeCandidate {
    int64_t priority;  // rank (smaller first) or score key (larger first), see merge_symbols
    size_t left;
    size_t right;
    size_t left_len;
    size_t right_len;
};

// One symbol per character; invalid bytes become one-byte symbols.
std::vector<MergeSymbol> split_into_symbols(std::string_view text) {
    std::vector<MergeSymbol> symbols;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        (void)platform::decode_utf8(text, pos);
        const auto i = static_cast<int64_t>(symbols.size());
        symbols.push_back({start, pos, i - 1, i + 1, false});
    }
    // The loop gave every symbol a successor, so the last link has to be cut here or the list
    // walks would run past the vector.
    if (!symbols.empty()) symbols.back().next = -1;
    return symbols;
}

// Float order as a total order of integers (negative values reversed), so that ties and
// signed zeros compare the same way every time.
int64_t score_key(float score) {
    auto bits = std::bit_cast<int32_t>(score);
    // For a negative value the arithmetic shift gives all ones and the unsigned shift turns that
    // into 0x7FFFFFFF, so every bit but the sign flips; positive values are unchanged. -0.0
    // becomes -1 and sorts just below +0.0, which is 0.
    bits ^= static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
    return bits;
}

// The merge loop shared by the rank and score encoders. `priority_of(left, right)` gives
// the candidate's priority or nothing; the heap pops the greatest priority, then the
// smaller left index. Rank priorities are passed negated so both use one max-heap.
template <class PriorityOf>
void merge_symbols(std::vector<MergeSymbol>& sym, PriorityOf priority_of) {
    auto worse = [](const MergeCandidate& a, const MergeCandidate& b) {
        // priority_queue keeps the element that is worse than no other on top. Ranks 0 and 5
        // arrive as 0 and -5, so rank 0 is popped first.
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.left > b.left;
    };
    std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, decltype(worse)> heap(worse);
    auto propose = [&](size_t l, size_t r) {
        if (auto p = priority_of(sym[l], sym[r])) {
            heap.push({*p, l, r, sym[l].end - sym[l].start, sym[r].end - sym[r].start});
        }
    };
    // Writing the bound as i + 1 < size keeps an empty vector from underflowing the unsigned size.
    for (size_t i = 0; i + 1 < sym.size(); ++i) propose(i, i + 1);
    while (!heap.empty()) {
        const MergeCandidate c = heap.top();
        heap.pop();
        MergeSymbol& l = sym[c.left];
        MergeSymbol& r = sym[c.right];
        // Heap entries are never removed when a neighbour changes, so each is checked on the way
        // out. With symbols a, b, c: once b and c merge, symbol 1 is two bytes long, and the old
        // (0, 1) entry with right_len 1 fails here, while the fresh one with right_len 2 passes.
        if (l.deleted || r.deleted || l.next != static_cast<int64_t>(c.right) || l.end - l.start != c.left_len ||
            r.end - r.start != c.right_len) {
            continue;  // stale: a neighbour merged since this candidate was made
        }
        // The merged symbol keeps the left slot and only the right one is marked deleted. Symbol 0
        // therefore survives every merge, and the encoders can start their walk of the result
        // there.
        l.end = r.end;
        r.deleted = true;
        l.next = r.next;
        if (l.next >= 0) sym[static_cast<size_t>(l.next)].prev = static_cast<int64_t>(c.left);
        // The grown symbol forms a new pair on each side, and both need a fresh priority. A merge
        // removes one symbol and adds at most two candidates, so the loop ends.
        if (l.prev >= 0) propose(static_cast<size_t>(l.prev), c.left);
        if (l.next >= 0) propose(c.left, static_cast<size_t>(l.next));
    }
}

}  // namespace

char32_t gpt2_byte_to_char(uint8_t byte) { return gpt2().to_char[byte]; }

// The bound check covers code points past the table, which give -1 just like unmapped ones inside
// it.
int gpt2_char_to_byte(char32_t cp) { return cp < gpt2().to_byte.size() ? gpt2().to_byte[cp] : -1; }

std::expected<Tokenizer, RuntimeError> Tokenizer::create(TokenizerSource source) {
    if (source.tokens.empty()) return std::unexpected(RuntimeError::tokenizer("tokenizer vocabulary cannot be empty"));
    Tokenizer t;
    const size_t n = source.tokens.size();
    t.tokens_ = std::move(source.tokens);
    t.scores_ = std::move(source.scores);
    t.token_types_ = std::move(source.token_types);
    // Short score and type arrays are padded so that both can be indexed by any token id without
    // further checks.
    if (t.scores_.size() < n) t.scores_.resize(n, 0.0f);
    if (t.token_types_.size() < n) t.token_types_.resize(n, kTokenNormal);

    t.token_to_id_.reserve(n);
    for (uint32_t id = 0; id < n; ++id) {
        const std::string& text = t.tokens_[id];
        // When two tokens share a text, the lowest id wins here, as try_emplace keeps the first
        // entry. The byte table on the next line does the opposite and keeps the last.
        t.token_to_id_.try_emplace(text, id);
        if (auto b = byte_token_value(text)) t.byte_tokens_[*b] = id;
        const uint32_t type = t.token_types_[id];
        // Empty texts must stay out: first[0] is read below, and an empty match in encode_text
        // would never advance the position.
        if ((type == kTokenControl || type == kTokenUserDefined) && !text.empty()) {
            t.special_tokens_.emplace_back(text, id);
        }
        // These spellings stop generation whatever their token type, in addition to the eos and
        // eot ids the source names.
        if (text == "</s>" || text == "<|end|>" || text == "<|eot_id|>" || text == "<|im_end|>" ||
            text == "<|endoftext|>" || text == "<end_of_turn>") {
            t.stop_tokens_.insert(id);
        }
    }
    // special_at returns the first match, so longer texts must come first or a special token that
    // is a prefix of another would hide it. The stable sort keeps id order among equal lengths.
    std::stable_sort(t.special_tokens_.begin(), t.special_tokens_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& special : t.special_tokens_) t.special_first_byte_[static_cast<unsigned char>(special.first[0])] = true;
    if (source.eos_id) t.stop_tokens_.insert(*source.eos_id);
    if (source.eot_id) t.stop_tokens_.insert(*source.eot_id);

    t.merge_ranks_.reserve(source.merges.size());
    for (size_t r = 0; r < source.merges.size(); ++r) {
        std::string& rule = source.merges[r];
        // A rule without a space is skipped but still uses up its index, so the ranks of later
        // rules don't shift. The key format "left right" must match the keys built in merge_rank
        // and encode_byte_level.
        if (rule.find(' ') == std::string::npos) continue;
        t.merge_ranks_.insert_or_assign(std::move(rule), static_cast<uint32_t>(r));
    }

    t.bos_id_ = source.bos_id;
    t.eos_id_ = source.eos_id;
    t.unknown_id_ = source.unknown_id;
    t.byte_level_ = source.byte_level;
    t.add_bos_ = source.add_bos;
    t.add_space_prefix_ = source.add_space_prefix;
    t.pre_tokenizer_ = source.pre_tokenizer;
    t.chat_template_ = std::move(source.chat_template);
    // Has to come after the fields are set, because decode_all reads tokens_, token_types_ and
    // byte_level_.
    t.decode_all();
    return t;
}

Tokenizer Tokenizer::synthetic(size_t vocab_size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // At least four entries, so the three special tokens at ids 0 to 2 exist along with the first
    // byte token.
    const size_t n = std::max<size_t>(vocab_size, 4);
    TokenizerSource s;
    s.tokens.reserve(n);
    s.token_types.reserve(n);
    for (size_t id = 0; id < n; ++id) {
        if (id == 0) {
            s.tokens.emplace_back("<unk>");
            s.token_types.push_back(kTokenUnknown);
        } else if (id == 1 || id == 2) {
            s.tokens.emplace_back(id == 1 ? "<s>" : "</s>");
            s.token_types.push_back(kTokenControl);
        } else if (id <= 258) {
            // Byte b sits at id b + 3: "A" (0x41, 65) is id 68, and id 258 is "<0xFF>". A
            // vocabulary of fewer than 259 entries holds only the lower byte values.
            const size_t b = id - 3;
            s.tokens.push_back(std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">");
            s.token_types.push_back(kTokenByte);
        } else {
            s.tokens.push_back("tok_" + std::to_string(id));
            s.token_types.push_back(kTokenNormal);
        }
    }
    s.scores.assign(n, 0.0f);
    s.bos_id = 1;
    s.eos_id = 2;
    s.unknown_id = 0;
    s.add_bos = true;
    auto built = create(std::move(s));
    return std::move(*built);  // cannot fail: the vocabulary is never empty
}

// Decodes the whole vocabulary once into a single buffer. Token id owns the bytes from
// decoded_offsets_[id] up to decoded_offsets_[id + 1], hence the leading 0 and n + 1 offsets.
void Tokenizer::decode_all() {
    const size_t n = tokens_.size();
    decoded_offsets_.assign(1, 0);
    decoded_offsets_.reserve(n + 1);
    skipped_special_.assign(n, false);
    for (size_t id = 0; id < n; ++id) {
        const std::string& text = tokens_[id];
        const uint32_t type = token_types_[id];
        skipped_special_[id] = (type == kTokenControl || type == kTokenUserDefined) && !is_thinking_tag(text);
        // Byte tokens are recognised before the vocabulary kind is considered, so "<0x0A>" decodes
        // to a newline in both kinds.
        if (auto b = byte_token_value(text)) {
            decoded_bytes_.push_back(static_cast<char>(*b));
        } else if (byte_level_) {
            size_t pos = 0;
            while (pos < text.size()) {
                const size_t start = pos;
                const char32_t cp = platform::decode_utf8(text, pos);
                const int byte = gpt2_char_to_byte(cp);
                if (byte >= 0) {
                    decoded_bytes_.push_back(static_cast<char>(byte));
                } else {
                    // A character outside the byte alphabet is copied as it is written, for
                    // example a plain space inside a token's text.
                    decoded_bytes_.append(text, start, pos - start);
                }
            }
        } else {
            size_t pos = 0;
            while (pos < text.size()) {
                if (text.compare(pos, kWordMark.size(), kWordMark) == 0) {
                    decoded_bytes_.push_back(' ');
                    pos += kWordMark.size();
                } else {
                    decoded_bytes_.push_back(text[pos++]);
                }
            }
        }
        decoded_offsets_.push_back(decoded_bytes_.size());
    }
}

// Returns a view into decoded_bytes_, so it must not outlive the tokenizer. Unknown ids and
// skipped specials both give an empty view. A token may hold only part of a UTF-8 character, so
// callers must join pieces before treating them as characters.
std::string_view Tokenizer::decode_token(uint32_t id, bool skip_special) const {
    if (id >= tokens_.size()) return {};
    if (skip_special && skipped_special_[id]) return {};
    return std::string_view(decoded_bytes_).substr(decoded_offsets_[id], decoded_offsets_[id + 1] - decoded_offsets_[id]);
}

std::optional<uint32_t> Tokenizer::token_id(std::string_view text) const {
    auto it = token_to_id_.find(text);
    if (it == token_to_id_.end()) return std::nullopt;
    return it->second;
}

// left and right are half-open byte ranges into text.
std::optional<uint32_t> Tokenizer::merge_rank(std::string_view text, std::pair<size_t, size_t> left,
                                              std::pair<size_t, size_t> right) const {
    std::string key;
    key.reserve(left.second - left.first + right.second - right.first + 1);
    key.append(text.substr(left.first, left.second - left.first));
    key.push_back(' ');
    key.append(text.substr(right.first, right.second - right.first));
    auto it = merge_ranks_.find(key);
    if (it == merge_ranks_.end()) return std::nullopt;
    return it->second;
}

const std::pair<std::string, uint32_t>* Tokenizer::special_at(std::string_view rest) const {
    // Reads rest[0], so rest must not be empty; encode_text calls this only while pos is inside
    // the text. The table rejects a position without scanning the list.
    if (!special_first_byte_[static_cast<unsigned char>(rest[0])]) return nullptr;
    for (const auto& special : special_tokens_) {
        if (rest.starts_with(special.first)) return &special;  // longest first, then id order
    }
    return nullptr;
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text, uint8_t bos) const {
    return encode_text(text, bos, add_space_prefix_);
}

std::vector<uint32_t> Tokenizer::encode_continuation(std::string_view text) const {
    // The text carries on from earlier tokens, so neither a BOS token nor a word mark may be put
    // in front.
    return encode_text(text, kBosNone, false);
}

std::vector<uint32_t> Tokenizer::encode_text(std::string_view text, uint8_t bos, bool space_prefix) const {
    std::vector<uint32_t> out;
    // kBosAdd forces the token and kBosDefault follows the model's setting; without a known BOS id
    // nothing is added. Empty text can thus still yield one token.
    if ((bos == kBosAdd || (bos == kBosDefault && add_bos_)) && bos_id_) out.push_back(*bos_id_);
    if (text.empty()) return out;

    auto encode_segment = [&](std::string_view segment) {
        if (byte_level_) {
            encode_byte_level(segment, out);
        } else {
            encode_score_based(segment, space_prefix, out);
        }
        // Only the first ordinary segment gets the prefix. Special tokens don't clear the flag, so
        // in "<s>hi", with "<s>" special, "hi" is still prefixed.
        space_prefix = false;
    };

    size_t pos = 0;
    size_t segment_start = 0;
    while (pos < text.size() && !special_tokens_.empty()) {
        const auto* match = special_at(text.substr(pos));
        // Moving on by a whole character keeps a segment boundary from falling inside one.
        if (match == nullptr) {
            (void)platform::decode_utf8(text, pos);
            continue;
        }
        if (pos > segment_start) encode_segment(text.substr(segment_start, pos - segment_start));
        out.push_back(match->second);
        pos += match->first.size();
        segment_start = pos;
    }
    if (segment_start < text.size()) encode_segment(text.substr(segment_start));
    return out;
}

// Cuts text by fixed character classes, each piece taking at least one character. Digits go in
// threes: "12345" gives "123" and "45", and " 12345" gives " 123" and "45". A run of spaces stays
// whole, so two spaces before "a" give the run and then "a". Other symbols are cut singly, with
// one leading space allowed.
std::vector<std::string_view> split_byte_level_pieces(std::string_view seg) {
    auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    auto peek = [&](size_t at) {
        size_t p = at;
        return platform::decode_utf8(seg, p);
    };
    auto advance = [&](size_t& at) { (void)platform::decode_utf8(seg, at); };
    auto letter_run = [&](size_t& at) {
        while (at < seg.size() && platform::is_alphabetic(peek(at))) advance(at);
    };
    auto digit_run = [&](size_t& at, int max) {
        for (int k = 0; k < max && at < seg.size() && is_digit(static_cast<unsigned char>(seg[at])); ++k) ++at;
    };
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < seg.size()) {
        const size_t start = i;
        const char32_t c = platform::decode_utf8(seg, i);
        if (c == '\n' || c == '\r') {
            while (i < seg.size() && (seg[i] == '\n' || seg[i] == '\r')) ++i;
        } else if (c == ' ') {
            if (i >= seg.size()) {
                // a trailing space is a piece by itself
            } else if (const char32_t next = peek(i); platform::is_alphabetic(next)) {
                letter_run(i);
            } else if (is_digit(next)) {
                digit_run(i, 3);
            } else if (next == ' ' || next == '\n' || next == '\r') {
                while (i < seg.size() && seg[i] == ' ') ++i;
            } else {
                advance(i);
            }
        } else if (is_digit(c)) {
            // The first digit is already consumed, so two more make the limit of three.
            digit_run(i, 2);
        } else if (platform::is_alphabetic(c)) {
            letter_run(i);
        }
        pieces.push_back(seg.substr(start, i - start));
    }
    return pieces;
}

void Tokenizer::encode_byte_level(std::string_view seg, std::vector<uint32_t>& out) const {
    const auto& alphabet = gpt2();
    std::string work;
    std::string key;
    for (const std::string_view piece : split_pre_tokenizer_pieces(pre_tokenizer_, seg)) {
        work.clear();
        for (char ch : piece) platform::append_utf8(work, alphabet.to_char[static_cast<unsigned char>(ch)]);
        // A piece that is a vocabulary entry as a whole skips merging altogether.
        if (auto id = token_id(work)) {
            out.push_back(*id);
            continue;
        }
        std::vector<MergeSymbol> symbols = split_into_symbols(work);
        const std::string_view w = work;
        if (!merge_ranks_.empty()) {
            merge_symbols(symbols, [&](const MergeSymbol& l, const MergeSymbol& r) -> std::optional<int64_t> {
                key.assign(w.substr(l.start, l.end - l.start));
                key.push_back(' ');
                key.append(w.substr(r.start, r.end - r.start));
                auto it = merge_ranks_.find(key);
                if (it == merge_ranks_.end()) return std::nullopt;
                // Negated because the heap pops the greatest priority while the lowest rank must
                // merge first.
                return -static_cast<int64_t>(it->second);
            });
        } else {
            // Without merge rules, a pair may merge when its joined text is a token, and the
            // higher score goes first.
            merge_symbols(symbols, [&](const MergeSymbol& l, const MergeSymbol& r) -> std::optional<int64_t> {
                auto id = token_id(w.substr(l.start, r.end - l.start));
                if (!id) return std::nullopt;
                return score_key(scores_[*id]);
            });
        }
        for (int64_t s = symbols.empty() ? -1 : 0; s >= 0; s = symbols[static_cast<size_t>(s)].next) {
            const MergeSymbol& sym = symbols[static_cast<size_t>(s)];
            // A symbol left without a token becomes the unknown id, or yields nothing when the
            // vocabulary has none.
            if (auto id = token_id(w.substr(sym.start, sym.end - sym.start))) {
                out.push_back(*id);
            } else if (unknown_id_) {
                out.push_back(*unknown_id_);
            }
        }
    }
}

void Tokenizer::encode_score_based(std::string_view seg, bool space_prefix, std::vector<uint32_t>& out) const {
    std::string work;
    work.reserve(seg.size() + seg.size() / 2 + 3);
    // Only an existing word mark suppresses the prefix, not a plain space: " a" becomes two marks
    // followed by "a".
    if (space_prefix && !seg.starts_with(kWordMark)) work.append(kWordMark);
    for (char ch : seg) {
        if (ch == ' ') {
            work.append(kWordMark);
        } else {
            work.push_back(ch);
        }
    }
    std::vector<MergeSymbol> symbols = split_into_symbols(work);
    const std::string_view w = work;
    merge_symbols(symbols, [&](const MergeSymbol& l, const MergeSymbol& r) -> std::optional<int64_t> {
        auto id = token_id(w.substr(l.start, r.end - l.start));
        if (!id) return std::nullopt;
        return score_key(scores_[*id]);
    });
    for (int64_t s = symbols.empty() ? -1 : 0; s >= 0; s = symbols[static_cast<size_t>(s)].next) {
        const MergeSymbol& sym = symbols[static_cast<size_t>(s)];
        const std::string_view text = w.substr(sym.start, sym.end - sym.start);
        if (auto id = token_id(text)) {
            out.push_back(*id);
            continue;
        }
        // Byte fallback for a symbol with no token: "é" (0xC3 0xA9) becomes the tokens "<0xC3>"
        // and "<0xA9>", and each byte without its own token falls back to the unknown id if there
        // is one.
        for (char ch : text) {
            if (auto b = byte_tokens_[static_cast<unsigned char>(ch)]) {
                out.push_back(*b);
            } else if (unknown_id_) {
                out.push_back(*unknown_id_);
            }
        }
    }
}

}  // namespace halvoren
