/*
 * Splits byte strings into valid UTF-8 sequences and puts U+FFFD in place of the rest. One scanner
 * classifies the bytes at a position as valid, invalid or cut short, and both the streaming and
 * the one-shot conversion advance by its answer. They differ only at a cut-short end: streaming
 * keeps those bytes for the next push, while the one-shot form, which flushing uses, replaces
 * them.
 */
#include "engine/runtime/tokenizer/utf8_carry.h"

namespace halvoren {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

// `pos` must lie inside `text`, because the first byte is read unchecked.
size_t utf8_sequence_at(std::string_view text, size_t pos, size_t& subpart, bool& incomplete) {
    incomplete = false;
    subpart = 1;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return 1;
    size_t need = 0;
    // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4). ED A0 80 therefore fails at A0 and ends up as three U+FFFD.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 == 0xE0) {
        need = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 3;
    } else if (b0 == 0xED) {
        need = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 4;
    } else if (b0 == 0xF4) {
        need = 4, hi = 0x8F;
    } else {
        return 0;  // 0x80..0xC1, 0xF5..0xFF never start a sequence
    }
    for (size_t j = 1; j < need; ++j) {
        if (pos + j >= text.size()) {
            incomplete = true;
            subpart = j;
            return 0;
        }
        const auto b = static_cast<unsigned char>(text[pos + j]);
        const bool ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            // The offending byte is not counted, so it is examined again as a possible start: E2
            // 82 41 gives one U+FFFD, then "A".
            subpart = j;
            return 0;
        }
    }
    return need;
}

std::string Utf8Carry::push(std::string_view bytes) {
    std::string out;
    if (bytes.empty()) return out;
    carry_.append(bytes);
    size_t pos = 0;
    while (pos < carry_.size()) {
        size_t subpart = 0;
        bool incomplete = false;
        const size_t len = utf8_sequence_at(carry_, pos, subpart, incomplete);
        if (len > 0) {
            out.append(carry_, pos, len);
            pos += len;
        } else if (incomplete) {
            break;  // more bytes may still complete it
        } else {
            out.append(kReplacement);
            pos += subpart;
        }
    }
    // Drops what was emitted and keeps the unfinished tail. After E2 82 nothing comes out; a
    // following AC completes the euro sign.
    carry_.erase(0, pos);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t subpart = 0;
        bool incomplete = false;
        const size_t len = utf8_sequence_at(bytes, pos, subpart, incomplete);
        if (len > 0) {
            out.append(bytes.substr(pos, len));
            pos += len;
        } else {
            out.append(kReplacement);
            pos += incomplete ? bytes.size() - pos : subpart;
        }
    }
    return out;
}

std::string Utf8Carry::flush() {
    std::string out = utf8_lossy(carry_);
    carry_.clear();
    return out;
}

}  // namespace halvoren
