/*
 * Builds the error values for failed GGUF reads, renders them as text, and holds the UTF-8 check
 * whose fault one of them carries. Each factory starts from a default GgufError and sets the kind
 * plus the fields that belong to it. message() switches on the kind and reads those same fields,
 * so a factory and its case must change together. A new kind needs both.
 */
#include "engine/core/gguf_error.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvoren {

// Walks the input one sequence at a time. The lead byte fixes how many continuation bytes follow
// and how far the second byte may range; i moves on only after a whole sequence has passed, so on
// a fault it equals the count of valid bytes before it.
std::optional<Utf8Fault> check_utf8(const unsigned char* s, size_t len) {
    size_t i = 0;
    while (i < len) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Leads C0 and C1 are left out because they could only encode values below 0x80, which
        // need a single byte.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // After E0, a second byte below A0 would encode a value under 0x800, which has a
            // shorter form.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            // F0 needs at least 90 to reach 0x10000, and F4 at most 8F to stay within U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so
            // the fault is one byte long.
            return Utf8Fault{i, 1};
        }
        // Like the usual decoder: the error length is the count of bytes that formed a
        // valid prefix before the fault; an input that stops mid-sequence is incomplete.
        for (size_t k = 1; k <= need; ++k) {
            // The end of input is tested before the byte is read. E2 82 at the end gives no
            // length, while E2 82 41 fails at k = 2 and gives length 2.
            if (i + k >= len) return Utf8Fault{i, std::nullopt};
            unsigned char b = s[i + k];
            bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) return Utf8Fault{i, static_cast<uint8_t>(k)};
        }
        i += need + 1;
    }
    return std::nullopt;
}

GgufError GgufError::io_error(GgufIoError e) {
    GgufError r;
    r.kind = Kind::Io;
    r.io = std::move(e);
    return r;
}

GgufError GgufError::invalid_magic(std::array<uint8_t, 4> bytes) {
    GgufError r;
    r.kind = Kind::InvalidMagic;
    r.magic = bytes;
    return r;
}

namespace {
// Shared by the kinds whose only detail is one number; message() gives that number its meaning
// from the kind.
GgufError with_number(GgufError::Kind kind, uint64_t n) {
    GgufError r;
    r.kind = kind;
    r.number = n;
    return r;
}
}  // namespace

GgufError GgufError::unsupported_version(uint32_t v) { return with_number(Kind::UnsupportedVersion, v); }
GgufError GgufError::unknown_value_type(uint32_t id) { return with_number(Kind::UnknownValueType, id); }
GgufError GgufError::unknown_ggml_type(uint32_t id) { return with_number(Kind::UnknownGgmlType, id); }
GgufError GgufError::invalid_alignment(uint64_t a) { return with_number(Kind::InvalidAlignment, a); }
GgufError GgufError::nesting_too_deep(uint64_t d) { return with_number(Kind::NestingTooDeep, d); }

GgufError GgufError::invalid_utf8(Utf8Fault fault) {
    GgufError r;
    r.kind = Kind::InvalidUtf8;
    r.utf8 = fault;
    return r;
}

GgufError GgufError::invalid_dimensions(std::string tensor, std::string reason) {
    GgufError r;
    r.kind = Kind::InvalidDimensions;
    r.tensor = std::move(tensor);
    // The reason shares the field that the size limit and overflow kinds use for the name of a
    // quantity.
    r.what = std::move(reason);
    return r;
}

GgufError GgufError::size_limit_exceeded(std::string what, uint64_t size, uint64_t limit) {
    GgufError r;
    r.kind = Kind::SizeLimitExceeded;
    r.what = std::move(what);
    r.size = size;
    r.limit = limit;
    return r;
}

GgufError GgufError::integer_overflow(std::string what) {
    GgufError r;
    r.kind = Kind::IntegerOverflow;
    r.what = std::move(what);
    return r;
}

GgufError GgufError::invalid_tensor_bounds(std::string tensor, uint64_t abs_offset, uint64_t byte_size,
                                           uint64_t file_size, uint64_t needed_size) {
    GgufError r;
    r.needed_size = needed_size;
    r.kind = Kind::InvalidTensorBounds;
    r.tensor = std::move(tensor);
    r.abs_offset = abs_offset;
    r.byte_size = byte_size;
    r.file_size = file_size;
    return r;
}

GgufError GgufError::duplicate_tensor_name(std::string name) {
    GgufError r;
    r.kind = Kind::DuplicateTensorName;
    r.tensor = std::move(name);
    return r;
}

std::string GgufError::message() const {
    switch (kind) {
        case Kind::Io: return fmt::format("I/O error: {}", io.text);
        case Kind::InvalidMagic:
            return fmt::format("invalid GGUF magic bytes: {:02X} {:02X} {:02X} {:02X} (expected 'GGUF')", magic[0],
                               magic[1], magic[2], magic[3]);
        case Kind::UnsupportedVersion: return fmt::format("unsupported GGUF version {} (supported: 2, 3)", number);
        case Kind::InvalidUtf8:
            // A set length means a wrong byte was met; none means the input ended inside a
            // sequence.
            if (utf8.error_len)
                return fmt::format("invalid UTF-8 string in GGUF: invalid utf-8 sequence of {} bytes from index {}",
                                   *utf8.error_len, utf8.valid_up_to);
            return fmt::format("invalid UTF-8 string in GGUF: incomplete utf-8 byte sequence from index {}",
                               utf8.valid_up_to);
        case Kind::UnknownValueType: return fmt::format("unknown GGUF metadata value type: {}", number);
        case Kind::UnknownGgmlType: return fmt::format("unknown GGML tensor dtype: {}", number);
        case Kind::InvalidDimensions: return fmt::format("invalid dimensions for tensor '{}': {}", tensor, what);
        case Kind::InvalidAlignment:
            return fmt::format("invalid GGUF alignment {} (must be non-zero power of two)", number);
        case Kind::NestingTooDeep: return fmt::format("GGUF metadata array nesting exceeded max depth {}", number);
        case Kind::SizeLimitExceeded: return fmt::format("GGUF {} size {} exceeds safety limit {}", what, size, limit);
        case Kind::IntegerOverflow: return fmt::format("integer overflow while computing {}", what);
        case Kind::InvalidTensorBounds: {
            uint64_t end = abs_offset + byte_size;
            // A wrapped sum is smaller than abs_offset; it is shown as the largest u64 instead of
            // a misleading small end.
            if (end < abs_offset) end = UINT64_MAX;
            // A cut download or copy is the usual cause: say so, with both sizes.
            return fmt::format("the file is incomplete: its tensors need {} bytes, the file has {} (tensor '{}' "
                               "range [{}..{}) is past its end)",
                               std::max(needed_size, end), file_size, tensor, abs_offset, end);
        }
        case Kind::DuplicateTensorName: return fmt::format("duplicate tensor name in GGUF table: '{}'", tensor);
    }
    // Reached only if kind holds a value outside the enum, since each member returns from the
    // switch.
    return "unknown GGUF error";
}

}  // namespace halvoren
