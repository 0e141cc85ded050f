// Images as chat requests send them: base64 text, optionally behind a "data:" URL, of a
// PNG (8-bit, not interlaced), an uncompressed 24- or 32-bit BMP or a raw PPM ("P6",
// maximum 255). Our own decoders; PNG data goes through our own inflate. Every failure is
// RuntimeError::Http with a fixed text and no partial image.
//
// Sizes read from the input are checked in 64-bit arithmetic before anything is
// allocated: a PNG keeps 1..8,192 pixels per side and never inflates past what its header
// needs; a BMP or PPM must carry its whole pixel payload, which bounds it by the input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/vision/rgb_image.h"

namespace halvoren {

inline constexpr std::string_view kUnsupportedImageFormat =
    "unsupported image format; send PNG, BMP, or PPM (Halvoren Studio automatically converts JPG/WebP to PNG)";

// Images are never fetched: a "scheme://" link (http, https, file, ...) is refused with this.
inline constexpr std::string_view kImageUrlNotFetched =
    "images must be data: URLs (data:image/png;base64,...) or base64 text; http:// and other links are not fetched";

// Strips a "data:" URL prefix up to its first comma, decodes base64, then the bytes.
[[nodiscard]] std::expected<RgbImage, RuntimeError> decode_image_input(std::string_view text);

// The standard and URL-safe alphabets together; whitespace skipped; "=" counts as 0 and
// as padding in its group of four; a final group of one symbol is dropped.
[[nodiscard]] std::expected<std::vector<uint8_t>, RuntimeError> base64_decode(std::string_view text);

// Chooses the format by its leading bytes.
[[nodiscard]] std::expected<RgbImage, RuntimeError> decode_image_bytes(std::span<const uint8_t> bytes);

[[nodiscard]] std::expected<RgbImage, RuntimeError> decode_png(std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<RgbImage, RuntimeError> decode_bmp(std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<RgbImage, RuntimeError> decode_ppm(std::span<const uint8_t> bytes);

}  // namespace halvoren
