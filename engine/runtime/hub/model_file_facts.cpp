#include "engine/runtime/hub/model_file_facts.h"

#include <fmt/format.h>

#include "engine/runtime/hub/hub_text.h"

namespace halvoren {

// Stand-in until the GGUF reader is merged: every file reads as "not a GGUF model" and shard
// names follow the "stem-00001-of-00003.gguf" form.
std::optional<ModelFileFacts> read_model_file_facts(const std::string&) { return std::nullopt; }

namespace {

struct ShardName {
    std::string dir_and_stem;
    uint32_t index = 0;
    uint32_t count = 0;
    size_t width = 0;
    std::string extension;
};

std::optional<ShardName> parse_shard_name(const std::string& path) {
    const std::string name = hub::file_name_of(path);
    if (!hub::ends_with_ignore_ascii_case(name, ".gguf")) return std::nullopt;
    std::string_view body(name.data(), name.size() - 5);
    size_t of = body.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    std::string_view count_text = body.substr(of + 4);
    std::string_view head = body.substr(0, of);
    size_t dash = head.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view index_text = head.substr(dash + 1);
    auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(count_text) || !digits(index_text)) return std::nullopt;
    auto index = hub::parse_unsigned_decimal(index_text);
    auto count = hub::parse_unsigned_decimal(count_text);
    if (!index || !count || *index > 65535 || *count > 65535 || *count < 2 || *index < 1 || *index > *count)
        return std::nullopt;
    ShardName out;
    out.dir_and_stem = path.substr(0, path.size() - name.size()) + std::string(head.substr(0, dash));
    out.index = static_cast<uint32_t>(*index);
    out.count = static_cast<uint32_t>(*count);
    out.width = std::max(index_text.size(), count_text.size());
    out.extension = name.substr(name.size() - 5);
    return out;
}

}  // namespace

bool is_later_split_shard(const std::string& path) {
    auto s = parse_shard_name(path);
    return s && s->index >= 2;
}

std::vector<std::string> split_shard_paths(const std::string& path) {
    auto s = parse_shard_name(path);
    if (!s) return {path};
    std::vector<std::string> out;
    for (uint32_t i = 1; i <= s->count; ++i)
        out.push_back(fmt::format("{}-{:0{}}-of-{:0{}}{}", s->dir_and_stem, i, s->width, s->count, s->width, s->extension));
    return out;
}

}  // namespace halvoren
