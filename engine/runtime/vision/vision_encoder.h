// Pieces of the image encoding (VisionProjector::encode_image in vision_encoder.cpp):
// bilinear resizing and the attention softmax.
#pragma once

#include <cstdint>
#include <span>

#include "engine/runtime/vision/rgb_image.h"

namespace halvoren {

// Grids above this many patches per side are refused: the attention is quadratic in the
// patch count and runs on the calling thread.
inline constexpr uint64_t kMaxVisionGrid = 128;

// A new width x height image; the same size gives a copy. Centre-aligned sampling,
// rounded half away from zero.
[[nodiscard]] RgbImage resize_bilinear(const RgbImage& image, uint64_t width, uint64_t height);

// Subtracts the maximum, exponentiates, and divides by the sum only when it is above 0.
void softmax_in_place(std::span<float> values);

}  // namespace halvoren
