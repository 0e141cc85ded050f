/*
 * Works out which byte ranges must be read to load one expert of a layer. Expert tensors come in
 * two forms: one tensor per expert, recognised by the number in its name and read whole, or one
 * stacked tensor, of which an equal slice is read. Both kinds go into one plan, sorted by place in
 * the files, and a malformed stacked tensor rejects the whole plan.
 */
#include "engine/io_streamer/expert_reads.h"

#include <algorithm>
#include <limits>

#include "engine/core/saturating.h"

namespace halvoren {
namespace {

// Decimal u32 with an optional leading '+'; the whole text must be the number.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so v is at most the u32 maximum before the next
        // multiplication and cannot wrap in 64 bits.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<uint32_t> per_expert_number(std::string_view name) {
    if (!name.starts_with("blk.")) return std::nullopt;
    // Tries the text after each dot. For "blk.3.ffn_up.7.weight" the second dot leaves
    // "ffn_up.7.weight", and removing the prefix and suffix yields 7. "blk.3.ffn_up_exps.weight"
    // matches no segment and so counts as having no expert number.
    for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        std::string_view rest = name.substr(dot + 1);
        for (std::string_view seg : {"ffn_up.", "ffn_gate.", "ffn_down."}) {
            if (!rest.starts_with(seg)) continue;
            std::string_view num = rest.substr(seg.size());
            if (num.ends_with(".weight")) num.remove_suffix(7);
            else if (num.ends_with(".bias")) num.remove_suffix(5);
            if (auto n = parse_u32(num)) return n;
        }
    }
    return std::nullopt;
}

std::expected<ExpertReadPlan, StreamError> plan_expert_reads(const ExpertLayer& layer, uint32_t expert,
                                                             std::optional<uint32_t> expert_count) {
    const uint32_t L = layer.layer_index;
    if (layer.expert_bytes == 0) return std::unexpected(StreamError::no_experts_in_layer(L));
    if (expert_count && expert >= *expert_count)
        return std::unexpected(StreamError::expert_out_of_range(L, expert, *expert_count));

    ExpertReadPlan plan;
    std::optional<uint32_t> largest_seen;
    for (const ExpertTensor& t : layer.tensors) {
        if (t.role != TensorRole::FfnExpert) continue;
        if (auto n = per_expert_number(t.name)) {
            // Remembered even for other experts, so that a failed lookup can report how many there
            // seem to be.
            largest_seen = std::max(largest_seen.value_or(0), *n);
            if (*n == expert) {
                plan.reads.push_back({t.tensor_index, t.abs_offset, t.byte_size, t.shard_index, TensorRole::FfnExpert,
                                      true});
                plan.total_bytes = saturating_add(plan.total_bytes, t.byte_size);
            }
            continue;
        }
        if (t.n_dims < 2)
            return std::unexpected(
                StreamError::invalid_expert_layout(t.name, "stacked expert tensor must have at least 2 dimensions"));
        // The experts lie along the outermost dimension: with dims 4096, 11008, 8 and n_dims 3,
        // index 2 gives 8 experts. This check must precede the remainder and division below, which
        // need a nonzero n.
        const uint64_t n = t.dims[std::min<uint32_t>(t.n_dims, 4) - 1];
        if (n == 0) return std::unexpected(StreamError::invalid_expert_layout(t.name, "outer expert dimension is zero"));
        if (n > std::numeric_limits<uint32_t>::max())
            return std::unexpected(StreamError::invalid_expert_layout(t.name, "expert count exceeds u32"));
        if (expert >= n) return std::unexpected(StreamError::expert_out_of_range(L, expert, static_cast<uint32_t>(n)));
        if (t.byte_size % n != 0)
            return std::unexpected(StreamError::invalid_expert_layout(
                t.name, "stacked expert tensor byte_size is not evenly divisible by n_experts"));
        const uint64_t length = t.byte_size / n;
        // Expert 3 of 8 in an 8000-byte tensor starts 3000 bytes after abs_offset and is 1000
        // bytes long. The final false marks a slice, where a tensor of one expert has true.
        plan.reads.push_back({t.tensor_index, saturating_add(t.abs_offset, saturating_mul(expert, length)), length, t.shard_index,
                              TensorRole::FfnExpert, false});
        plan.total_bytes = saturating_add(plan.total_bytes, length);
    }
    // Reached when no numbered tensor matched and no stacked one was present. Without a declared
    // count, the highest number seen plus one is reported, so 7 gives 8; the u32 maximum is kept
    // as is because adding one would wrap to 0.
    if (plan.reads.empty()) {
        uint32_t count = expert_count.value_or(largest_seen ? (*largest_seen == std::numeric_limits<uint32_t>::max()
                                                                   ? *largest_seen
                                                                   : *largest_seen + 1)
                                                            : 0);
        return std::unexpected(StreamError::expert_out_of_range(L, expert, count));
    }
    // Within a shard the reads then run forward through the file; equal offsets keep the layer's
    // tensor order.
    std::stable_sort(plan.reads.begin(), plan.reads.end(), [](const ExpertRead& a, const ExpertRead& b) {
        if (a.shard_index != b.shard_index) return a.shard_index < b.shard_index;
        return a.file_offset < b.file_offset;
    });
    return plan;
}

}  // namespace halvoren
