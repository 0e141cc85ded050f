/*
 * Serves exact reads from a file through a single refillable buffer and assembles integers from
 * little-endian bytes. The integer reads all go through read_exact, which copies from the buffer
 * while the logical position lies inside it and otherwise goes to the file at that position.
 * Skipping and seeking change only the logical position and never touch the file, so a position
 * beyond the end shows up at the next read.
 */
#include "engine/core/gguf_reader.h"

#include <cstring>

namespace halvoren {

GgufReader::GgufReader(const platform::File& file, size_t buffer_size) : file_(file), buf_(buffer_size) {}

std::expected<void, GgufError> GgufReader::read_exact(void* out, size_t len) {
    auto* dst = static_cast<unsigned char*>(out);
    while (len > 0) {
        if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
            size_t at = static_cast<size_t>(pos_ - buf_start_);
            // A request may straddle the buffer's end: with 4 bytes left, an 8-byte read copies 4,
            // then loops to refill for the rest.
            size_t n = std::min(len, buf_len_ - at);
            std::memcpy(dst, buf_.data() + at, n);
            dst += n;
            len -= n;
            pos_ += n;
            continue;
        }
        // Large reads bypass the buffer; small ones refill it from the logical position.
        if (len >= buf_.size()) {
            // The buffer keeps its old window here, so seeking back into it later still needs no
            // file access.
            auto got = file_.read_at(pos_, std::span(reinterpret_cast<std::byte*>(dst), len));
            if (!got) return std::unexpected(GgufError::os_error(got.error()));
            // The position advances by what was really read, even when the read then fails as too
            // short.
            pos_ += *got;
            if (*got != len) return std::unexpected(GgufError::io_error(GgufIoError::unexpected_eof(file_.path())));
            return {};
        }
        auto got = file_.read_at(pos_, std::span(reinterpret_cast<std::byte*>(buf_.data()), buf_.size()));
        if (!got) return std::unexpected(GgufError::os_error(got.error()));
        buf_start_ = pos_;
        buf_len_ = *got;
        // A partly filled buffer is normal near the end of the file; only a refill that yields
        // nothing means the end was reached.
        if (buf_len_ == 0) return std::unexpected(GgufError::io_error(GgufIoError::unexpected_eof(file_.path())));
    }
    return {};
}

std::expected<void, GgufError> GgufReader::skip(uint64_t n, const char* what) {
    uint64_t next;
    if (__builtin_add_overflow(pos_, n, &next)) return std::unexpected(GgufError::integer_overflow(what));
    pos_ = next;  // a position inside the buffer keeps it; any other refills on the next read
    return {};
}

void GgufReader::seek_to(uint64_t position) { pos_ = position; }

std::expected<uint8_t, GgufError> GgufReader::read_u8() {
    uint8_t v;
    if (auto r = read_exact(&v, 1); !r) return std::unexpected(r.error());
    return v;
}

std::expected<uint16_t, GgufError> GgufReader::read_u16() {
    unsigned char b[2];
    if (auto r = read_exact(b, 2); !r) return std::unexpected(r.error());
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

std::expected<uint32_t, GgufError> GgufReader::read_u32() {
    unsigned char b[4];
    if (auto r = read_exact(b, 4); !r) return std::unexpected(r.error());
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

std::expected<uint64_t, GgufError> GgufReader::read_u64() {
    unsigned char b[8];
    if (auto r = read_exact(b, 8); !r) return std::unexpected(r.error());
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace halvoren
