/*
 * Converts what the GGUF reader and the model layout produce into the plain fact structures used
 * for listing and planning. Reading a file's facts and planning straight from a layout both go
 * through placement_facts_from_layout, so the planner gets the same figures either way.
 */
#include "engine/runtime/hub/model_file_facts.h"

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"

namespace halvoren {

PlacementModelFacts placement_facts_from_layout(const ModelLayout& layout) {
    PlacementModelFacts facts;
    const ModelArchMeta& meta = layout.meta;
    facts.block_count = meta.block_count;
    facts.context_length = meta.context_length;
    facts.embedding_length = meta.embedding_length;
    facts.head_count = meta.head_count;
    facts.head_count_kv = meta.head_count_kv;
    facts.key_length = meta.key_length;
    facts.expert_count = meta.expert_count;
    facts.expert_used_count = meta.expert_used_count;
    facts.layers.reserve(layout.layers.size());
    // The braces fill the layer record by position, so this order has to match its member order;
    // swapping two byte counts would still compile.
    for (const auto& l : layout.layers)
        facts.layers.push_back({l.layer_index, l.total_bytes, l.expert_bytes, l.dense_bytes, l.file_span});
    facts.total_tensor_bytes = layout.total_bytes;
    facts.largest_layer_bytes = layout.max_layer_bytes;
    return facts;
}

PlacementPlan plan_placement(const ModelLayout& layout, const HardwareProfile& hardware,
                             const PlacementRequest& request) {
    // Passing converted facts selects the overload that takes PlacementModelFacts, so this is not
    // a recursive call.
    return plan_placement(placement_facts_from_layout(layout), hardware, request);
}

std::optional<ModelFileFacts> read_model_file_facts(const std::string& path) {
    // The limits every model reader of the runtime uses.
    GgufParseLimits limits;
    // The limits have to be set before open, which takes them as its argument. 16'777'216 is 2 to
    // the power of 24.
    limits.max_string_len = 16'777'216;
    limits.max_inline_array_len = 4'096;
    limits.max_array_depth = 8;
    limits.max_metadata_kv_count = 1'000'000;
    limits.max_tensor_count = 1'000'000;
    limits.check_tensor_bounds = true;
    auto model = GgufModel::open(path, limits);
    // Every open failure becomes an empty result and the reason is dropped, so callers can't tell
    // a missing file from a malformed one.
    if (!model) return std::nullopt;
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    ModelFileFacts facts;
    facts.architecture = layout.meta.architecture;
    facts.model_name = layout.meta.name;
    facts.total_size = model->file_size;
    facts.shard_count = model->shard_paths.size();
    facts.placement = placement_facts_from_layout(layout);
    return facts;
}

bool is_later_split_shard(const std::string& path) { return is_split_shard_name(path); }

std::vector<std::string> split_shard_paths(const std::string& path) { return discover_shard_paths(path); }

}  // namespace halvoren
