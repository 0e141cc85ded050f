// Vector distances (smaller is closer) and the 8-bit scalar form an index may keep
// beside each stored vector. Mismatched or degenerate inputs give fixed values, never
// errors: those values are part of each function's contract.
#pragma once

#include <cstdint>
#include <span>

#include "pelmora/catalog/vector_snapshot.h"
#include "pelmora/error/db_error.h"

namespace pelmora {

// Largest finite f32: the "no distance" answer of the squared Euclidean rules.
inline constexpr float kFarDistance = 3.4028235e38f;

[[nodiscard]] float cosine_distance(std::span<const float> a, std::span<const float> b);
// cosine_distance from its three sums: the dot product, then the squared norms of a and b,
// each summed as squared_norm sums (lanes in order, distance_kernels.h). A vector's
// squared norm never changes, so an index keeps it and sums only the dot product; the
// result is cosine_distance's, bit for bit.
[[nodiscard]] float cosine_distance_from_sums(float dot, float norm_a, float norm_b);
[[nodiscard]] float squared_norm(std::span<const float> v);
[[nodiscard]] float l2_distance_squared(std::span<const float> a, std::span<const float> b);

// Distance from a full-precision query to a stored vector; the stored vector's SQ8 form
// is read instead of its full components whenever it has one.
[[nodiscard]] float vector_distance(std::span<const float> query, std::span<const float> stored,
                                    const QuantizedVector8* quantized, DistanceMetric metric);
// Two full-precision vectors (the plain rules).
[[nodiscard]] float vector_distance(std::span<const float> query, std::span<const float> stored,
                                    DistanceMetric metric);
[[nodiscard]] float vector_distance(std::span<const float> query, const QuantizedVector8& stored,
                                    DistanceMetric metric);

// Exactly `vector_distance(a, b, Euclidean) < bound`, but may stop reading once the
// partial sum already reaches the bound (neighbour pruning asks this many times).
[[nodiscard]] bool euclidean_distance_below(std::span<const float> a, std::span<const float> b, float bound);

[[nodiscard]] QuantizedVector8 sq8_quantize(std::span<const float> values);

// The one-byte stored code of a metric, and back.
[[nodiscard]] uint8_t distance_metric_code(DistanceMetric metric);
[[nodiscard]] DbResult<DistanceMetric> decode_distance_metric(uint8_t code);
// "Cosine", "Euclidean", "DotProduct".
[[nodiscard]] const char* distance_metric_name(DistanceMetric metric);

}  // namespace pelmora
