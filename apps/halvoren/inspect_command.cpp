#include "apps/halvoren/inspect_command.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "apps/halvoren/report_output.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"

namespace halvoren {

namespace {

double gib(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-30; }
double mib(uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-20; }

}  // namespace

std::expected<std::string, GgufError> render_inspect_report(const std::string& model_path) {
    auto model = GgufModel::open(model_path, GgufParseLimits{});
    if (!model) return std::unexpected(model.error());
    const ModelLayout layout = ModelLayout::from_gguf(*model);

    std::string out;
    auto o = std::back_inserter(out);
    const size_t shards = std::max<size_t>(model->shard_paths.size(), 1);
    fmt::format_to(o, "GGUF v{} | shards={} | alignment={} B | data_offset={} B\n", model->version, shards,
                   model->alignment, model->tensor_data_offset);
    fmt::format_to(o, "Architecture: {} | Name: {}\n", layout.meta.architecture, layout.meta.name.value_or("n/a"));
    fmt::format_to(o, "Tensors: {} | Layers: {} | Total weights: {:.2f} GiB\n", model->tensors.size(),
                   layout.layers.size(), gib(layout.total_bytes));
    const bool moe = layout.meta.expert_count && *layout.meta.expert_count >= 2;
    fmt::format_to(o, "Max layer size: {:.2f} MiB | Avg layer size: {:.2f} MiB | MoE: {}\n",
                   mib(layout.max_layer_bytes), mib(layout.avg_layer_bytes), moe ? "true" : "false");

    std::map<std::string, std::pair<uint64_t, uint64_t>> per_type;  // name -> (count, bytes)
    for (const auto& t : model->tensors) {
        auto& entry = per_type[std::string(ggml_type_name(t.ggml_type))];
        entry.first += 1;
        entry.second += t.byte_size;
    }
    out += "Quant types: ";
    bool first = true;
    for (const auto& [name, entry] : per_type) {
        if (!first) out += " | ";
        first = false;
        fmt::format_to(o, "{}={} ({:.1f} MiB)", name, entry.first, mib(entry.second));
    }
    out += '\n';
    return out;
}

int run_inspect(const std::string& model_path, std::ostream& out, std::ostream& err) {
    auto report = render_inspect_report(model_path);
    return print_report(report, out, err);
}

}  // namespace halvoren
