// What the hub reads of a model file through the GGUF reader and the model layout: the facts
// the listing and the planner need, and the split-shard naming of model sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/hub/placement_plan.h"

namespace halvoren {

struct ModelLayout;

// The planner's input from a model's layout.
[[nodiscard]] PlacementModelFacts placement_facts_from_layout(const ModelLayout& layout);
// Plans a model straight from its layout.
[[nodiscard]] PlacementPlan plan_placement(const ModelLayout& layout, const HardwareProfile& hardware,
                                           const PlacementRequest& request);

struct ModelFileFacts {
    std::string architecture;               // "clip" for a vision projector
    std::optional<std::string> model_name;  // general.name
    std::optional<uint64_t> total_size;     // all shard files together, saturating
    uint64_t shard_count = 1;
    PlacementModelFacts placement;
};

// Opens the model (one file or the whole split set from its first shard) with the hub's parse
// limits; none when it is not a readable GGUF model.
[[nodiscard]] std::optional<ModelFileFacts> read_model_file_facts(const std::string& path);

// Later shard (index 2 or more) of a split set (is_split_shard_name).
[[nodiscard]] bool is_later_split_shard(const std::string& path);
// Every shard path of the set named by `path`, or the path alone (discover_shard_paths).
[[nodiscard]] std::vector<std::string> split_shard_paths(const std::string& path);

}  // namespace halvoren
