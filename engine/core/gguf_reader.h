// GgufReader: a buffered, forward-seekable reader over one file, counting its logical
// position (bytes consumed, not where the file descriptor stands). Every read is exact:
// a short read is an Io error of the unexpected-end-of-file kind. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/core/gguf_error.h"
#include "platform/file.h"

namespace halvoren {

class GgufReader {
public:
    static constexpr size_t kDefaultBufferSize = 65536;

    // Borrows `file`, which must outlive the reader. Reading starts at position 0.
    explicit GgufReader(const platform::File& file, size_t buffer_size = kDefaultBufferSize);

    [[nodiscard]] uint64_t position() const { return pos_; }
    [[nodiscard]] std::expected<void, GgufError> read_exact(void* out, size_t len);
    // Moves forward `n` bytes without reading; past the end of the file is allowed
    // (the next read fails). Overflow of the position fails with IntegerOverflow(what).
    [[nodiscard]] std::expected<void, GgufError> skip(uint64_t n, const char* what);
    // Moves to an absolute position.
    void seek_to(uint64_t position);

    [[nodiscard]] std::expected<uint8_t, GgufError> read_u8();
    [[nodiscard]] std::expected<uint16_t, GgufError> read_u16();
    [[nodiscard]] std::expected<uint32_t, GgufError> read_u32();
    [[nodiscard]] std::expected<uint64_t, GgufError> read_u64();

private:
    const platform::File& file_;
    std::vector<unsigned char> buf_;
    uint64_t buf_start_ = 0;  // file position of buf_[0]
    size_t buf_len_ = 0;      // valid bytes in buf_
    uint64_t pos_ = 0;        // logical position
};

}  // namespace halvoren
