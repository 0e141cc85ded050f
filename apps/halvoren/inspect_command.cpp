#include "apps/halvoren/inspect_command.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/report_output.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"

namespace halvoren {

namespace {

constexpr size_t kShownTextBytes = 64;  // of a metadata string; chat templates run to kilobytes
constexpr size_t kShownArrayItems = 8;  // an inline array is listed up to this many items


std::string_view value_type_name(GgufValueType type) {
    static constexpr std::string_view kNames[] = {"u8",  "i8",     "u16",    "i16", "u32", "i32", "f32",
                                                  "bool", "string", "array", "u64", "i64", "f64"};
    const auto index = static_cast<size_t>(type);
    return index < std::size(kNames) ? kNames[index] : "?";
}

// A string on one line: quoted, control bytes escaped, cut after kShownTextBytes at a
// character boundary with the full length after it.
std::string quoted_text(std::string_view text) {
    size_t cut = std::min(text.size(), kShownTextBytes);
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = "\"";
    for (const char c : text.substr(0, cut)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
        } else {
            out += c;
        }
    }
    out += '"';
    if (cut < text.size()) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

template <typename T>
std::string scalar_text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return quoted_text(v);
    } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
        return fmt::format("{}", static_cast<int>(v));
    } else {
        return fmt::format("{}", v);
    }
}

std::string value_text(const GgufValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, GgufSkippedArray>) {
                return fmt::format("[{} x {}]", v.count, value_type_name(v.element_type));
            } else if constexpr (std::is_same_v<T, GgufArray>) {
                const std::string_view element = value_type_name(v.element_type);
                return std::visit(
                    [&](const auto& items) -> std::string {
                        using Item = typename std::decay_t<decltype(items)>::value_type;
                        if constexpr (std::is_same_v<Item, GgufValue>) {
                            return fmt::format("[{} x {}]", items.size(), element);
                        } else {
                            if (items.size() > kShownArrayItems) return fmt::format("[{} x {}]", items.size(), element);
                            std::string out = "[";
                            for (size_t i = 0; i < items.size(); ++i) {
                                if (i > 0) out += ", ";
                                out += scalar_text(static_cast<Item>(items[i]));
                            }
                            return out + "]";
                        }
                    },
                    v.items);
            } else {
                return scalar_text(v);
            }
        },
        value.storage());
}

std::string shape_text(const GgufTensorInfo& t) {
    std::string out = "[";
    for (size_t d = 0; d < t.n_dims; ++d) {
        if (d > 0) out += ", ";
        out += std::to_string(t.dims[d]);
    }
    return out + "]";
}

void append_metadata(std::string& out, const GgufModel& model) {
    fmt::format_to(std::back_inserter(out), "Metadata ({} keys):\n", model.metadata.size());
    for (const auto& [key, value] : model.metadata) {
        fmt::format_to(std::back_inserter(out), "  {} = {}\n", key, value_text(value));
    }
}

// One line per tensor in table order, with its position in its file: the offset is where its
// data starts in the shard that holds it.
void append_tensors(std::string& out, const GgufModel& model) {
    const bool split = model.shard_paths.size() > 1;
    size_t name_width = 4, shape_width = 5;
    for (const auto& t : model.tensors) {
        name_width = std::max(name_width, t.name.size());
        shape_width = std::max(shape_width, shape_text(t).size());
    }
    auto o = std::back_inserter(out);
    fmt::format_to(o, "Tensors ({}):\n", model.tensors.size());
    fmt::format_to(o, "  {:<{}}  {:<6}  {:<{}}  {:>14}  {:>14}{}\n", "name", name_width, "type", "shape", shape_width,
                   "offset", "bytes", split ? "  shard" : "");
    for (const auto& t : model.tensors) {
        fmt::format_to(o, "  {:<{}}  {:<6}  {:<{}}  {:>14}  {:>14}", t.name, name_width, ggml_type_name(t.ggml_type),
                       shape_text(t), shape_width, t.abs_offset, t.byte_size);
        if (split) fmt::format_to(o, "  {:>5}", t.shard_index + 1);
        out += '\n';
    }
}

// Each layer's bytes in the file, the range a streamed layer is read from.
void append_layers(std::string& out, const GgufModel& model, const ModelLayout& layout) {
    auto o = std::back_inserter(out);
    fmt::format_to(o, "Layers ({}):\n", layout.layers.size());
    for (const LayerTensors& layer : layout.layers) {
        fmt::format_to(o, "  blk.{}: {} tensor{}, {}", layer.layer_index, layer.tensors.size(),
                       layer.tensors.size() == 1 ? "" : "s", size_text(layer.total_bytes));
        std::optional<uint16_t> shard;
        bool one_shard = true;
        for (const auto& [position, role] : layer.tensors) {
            const uint16_t s = model.tensors[position].shard_index;
            one_shard = one_shard && (!shard || *shard == s);
            shard = s;
        }
        if (!one_shard) {
            out += ", spread over shards (see the tensor table)\n";
            continue;
        }
        fmt::format_to(o, ", bytes {}..{}", layer.file_start, layer.file_end);
        if (model.shard_paths.size() > 1 && shard) fmt::format_to(o, " of shard {}", *shard + 1);
        out += '\n';
    }
}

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
    fmt::format_to(o, "Tensors: {} | Layers: {} | Total weights: {}\n", model->tensors.size(),
                   layout.layers.size(), size_text(layout.total_bytes));
    const bool moe = layout.meta.expert_count && *layout.meta.expert_count >= 2;
    fmt::format_to(o, "Max layer size: {} | Avg layer size: {} | MoE: {}\n", size_text(layout.max_layer_bytes),
                   size_text(layout.avg_layer_bytes), moe ? "true" : "false");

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
        fmt::format_to(o, "{}={} ({})", name, entry.first, size_text(entry.second));
    }
    out += '\n';

    append_metadata(out, *model);
    append_tensors(out, *model);
    append_layers(out, *model, layout);
    return out;
}

int run_inspect(const std::string& model_path, std::ostream& out, std::ostream& err) {
    auto report = render_inspect_report(model_path);
    return print_report(report, out, err);
}

}  // namespace halvoren
