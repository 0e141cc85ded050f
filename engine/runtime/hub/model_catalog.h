// The curated model catalog: 19 GGUF models the hub offers for download, constant data in
// table order (also the order of the hub listing). Searches always take the first match.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoren {

struct CatalogEntry {
    std::string_view id;
    std::string_view name;
    std::string_view filename;
    std::string_view category;  // "edge", "vision", "embedding", "latest", "frontier"
    std::string_view architecture;
    std::string_view params;
    std::string_view quant;
    std::string_view url;
    std::string_view tier_en;
    std::string_view tier_bm;
    uint64_t size_bytes = 0;
    std::optional<std::string_view> mmproj_filename;
    std::optional<std::string_view> mmproj_url;  // present exactly when mmproj_filename is
    uint64_t mmproj_size_bytes = 0;
};

extern const std::array<CatalogEntry, 19> MODEL_CATALOG;

// `filename` equal to the name, ASCII case ignored.
[[nodiscard]] const CatalogEntry* find_catalog_by_filename(std::string_view file_name);
// `id`, then `name` of the same entry, equal to the model name, ASCII case ignored.
[[nodiscard]] const CatalogEntry* find_catalog_by_id_or_name(std::string_view model_name);
// `id` equal byte for byte (the download route).
[[nodiscard]] const CatalogEntry* find_catalog_by_id(std::string_view id);

}  // namespace halvoren
