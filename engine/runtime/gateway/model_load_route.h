// The request readers of POST "/api/models/load", exposed for their clamping rules.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/runtime/hub/runtime_profile.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

// A number that is finite, not negative and at most 2^64, truncated (saturating at the
// largest u64); none otherwise.
[[nodiscard]] std::optional<uint64_t> load_count_member(const JsonValue* value);

// The profile's preset, then "context_len" (at least 128), "mmproj_path" and "draft_path"
// (trimmed; blank is absent) and "draft_tokens" (0 gives 1, at most 16).
[[nodiscard]] ModelLoadOptions model_load_route_options(const JsonValue& body, RuntimeProfile profile);

}  // namespace halvoren
