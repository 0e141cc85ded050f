/*
 * Writes a key and a text value as one tag of limited size and reads the value back. The tag
 * records its own form: a ":" right after the key means the value stands as it is, while "%:"
 * means chunk_text_tag escaped it and chunk_text_tag_value has to decode it. Both functions must
 * keep agreeing on these markers.
 */
#include "apps/halvoren_studio/studio_chunk_tags.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/runtime/gateway/studio_json.h"

namespace halvoren {
namespace {

constexpr size_t kChunkTagMaxBytes = 256;

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t chunk_tag_sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

bool chunk_tag_is_control(std::string_view value, size_t at) {
    const auto b = static_cast<unsigned char>(value[at]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b != 0xC2 || at + 1 >= value.size()) return false;
    const auto next = static_cast<unsigned char>(value[at + 1]);
    return next >= 0x80 && next <= 0x9F;
}

bool chunk_tag_fits(std::string_view key, std::string_view value) {
    // The 1 is the colon: with the key "file", a value of 251 bytes gives exactly 256 and fits.
    if (key.size() + 1 + value.size() > kChunkTagMaxBytes) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (chunk_tag_is_control(value, i)) return false;
    }
    return true;
}

}  // namespace

std::string chunk_text_tag(std::string_view key, std::string_view value) {
    if (chunk_tag_fits(key, value)) return fmt::format("{}:{}", key, value);
    std::string tag = fmt::format("{}%:", key);
    for (size_t i = 0; i < value.size();) {
        std::string piece;
        if (chunk_tag_is_control(value, i)) {
            const size_t n = static_cast<unsigned char>(value[i]) == 0xC2 ? 2 : 1;
            for (size_t k = 0; k < n; ++k) piece += fmt::format("%{:02X}", static_cast<unsigned char>(value[i + k]));
            i += n;
        } else if (value[i] == '%') {
            piece = "%25";
            ++i;
        } else {
            // The min keeps a sequence that is cut short at the end of the value from being
            // counted past it.
            const size_t n = std::min(chunk_tag_sequence_length(static_cast<unsigned char>(value[i])), value.size() - i);
            piece.assign(value.substr(i, n));
            i += n;
        }
        // Stops at the first piece that does not fit instead of trying smaller ones after it, so
        // the kept text stays a prefix of the value.
        if (tag.size() + piece.size() > kChunkTagMaxBytes) break;
        tag += piece;
    }
    return tag;
}

std::optional<std::string> chunk_text_tag_value(std::string_view tag, std::string_view key) {
    if (!tag.starts_with(key)) return std::nullopt;
    tag.remove_prefix(key.size());
    if (tag.starts_with(':')) return std::string(tag.substr(1));
    if (!tag.starts_with("%:")) return std::nullopt;
    return percent_decoded(tag.substr(2), false);
}

}  // namespace halvoren
