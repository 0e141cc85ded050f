// GgufError: every failure of reading GGUF files (parser, tensor sizes, model open).
// message() renders the exact user-facing text of each kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace halvoren {

// An I/O failure as the GGUF reader reports it: the errno-style kind and the text shown.
struct GgufIoError {
    static constexpr int kUnexpectedEof = -1;  // a short read; not an errno value

    int code = 0;      // errno value, or kUnexpectedEof
    std::string text;  // the error's own display text

    [[nodiscard]] static GgufIoError from_os(const platform::OsError& e) { return {e.code, e.message()}; }
    // Named by its file, as the platform's errors are: "unexpected end of file (path)".
    [[nodiscard]] static GgufIoError unexpected_eof(const std::string& path) {
        return {kUnexpectedEof, path.empty() ? std::string("unexpected end of file")
                                             : "unexpected end of file (" + path + ")"};
    }
    [[nodiscard]] bool is_unexpected_eof() const { return code == kUnexpectedEof; }
};

// Where a UTF-8 check failed: valid bytes before the fault, and the length of the bad
// sequence (none when the input ends inside a sequence).
struct Utf8Fault {
    uint64_t valid_up_to = 0;
    std::optional<uint8_t> error_len;
};

// The UTF-8 check used for every GGUF string; none when the bytes are valid.
[[nodiscard]] std::optional<Utf8Fault> check_utf8(const unsigned char* data, size_t len);

struct GgufError {
    enum class Kind {
        Io,
        InvalidMagic,
        UnsupportedVersion,
        InvalidUtf8,
        UnknownValueType,
        UnknownGgmlType,
        InvalidDimensions,
        InvalidAlignment,
        NestingTooDeep,
        SizeLimitExceeded,
        IntegerOverflow,
        InvalidTensorBounds,
        DuplicateTensorName,
    };

    Kind kind = Kind::Io;
    GgufIoError io;                        // Io
    std::array<uint8_t, 4> magic{};        // InvalidMagic
    uint64_t number = 0;                   // version, type id, alignment, depth limit
    Utf8Fault utf8;                        // InvalidUtf8
    std::string tensor;                    // InvalidDimensions, InvalidTensorBounds, DuplicateTensorName
    std::string what;                      // reason / what / overflow quantity (fixed texts)
    uint64_t size = 0, limit = 0;          // SizeLimitExceeded
    uint64_t abs_offset = 0, byte_size = 0, file_size = 0;  // InvalidTensorBounds: the first tensor past the end
    uint64_t needed_size = 0;                               // InvalidTensorBounds: where the last tensor ends

    [[nodiscard]] static GgufError io_error(GgufIoError e);
    [[nodiscard]] static GgufError os_error(const platform::OsError& e) { return io_error(GgufIoError::from_os(e)); }
    [[nodiscard]] static GgufError invalid_magic(std::array<uint8_t, 4> bytes);
    [[nodiscard]] static GgufError unsupported_version(uint32_t version);
    [[nodiscard]] static GgufError invalid_utf8(Utf8Fault fault);
    [[nodiscard]] static GgufError unknown_value_type(uint32_t id);
    [[nodiscard]] static GgufError unknown_ggml_type(uint32_t id);
    [[nodiscard]] static GgufError invalid_dimensions(std::string tensor, std::string reason);
    [[nodiscard]] static GgufError invalid_alignment(uint64_t alignment);
    [[nodiscard]] static GgufError nesting_too_deep(uint64_t max_depth);
    [[nodiscard]] static GgufError size_limit_exceeded(std::string what, uint64_t size, uint64_t limit);
    [[nodiscard]] static GgufError integer_overflow(std::string what);
    // `needed_size` 0 means the end of this tensor.
    [[nodiscard]] static GgufError invalid_tensor_bounds(std::string tensor, uint64_t abs_offset, uint64_t byte_size,
                                                         uint64_t file_size, uint64_t needed_size = 0);
    [[nodiscard]] static GgufError duplicate_tensor_name(std::string name);

    // The display text, e.g. "unsupported GGUF version 4 (supported: 2, 3)".
    [[nodiscard]] std::string message() const;
};

}  // namespace halvoren

// fmt::format("{}", error) writes message().
template <>
struct fmt::formatter<halvoren::GgufError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const halvoren::GgufError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
