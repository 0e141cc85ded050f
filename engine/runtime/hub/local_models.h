// The GGUF models of the models folder (and the working folder) as LocalModel records, and the
// pairing of a model with its vision projector file. Nothing is cached: every call looks at the
// file system again. No operation reports an error; failures degrade to documented fallbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

struct LocalModel {
    std::string name;
    std::string filename;  // "model.gguf" when the name is not UTF-8
    std::string path;      // as listed, invalid UTF-8 replaced by U+FFFD
    uint64_t size_bytes = 0;
    std::string architecture;  // "gguf" when the file is not a readable GGUF model
    uint64_t layers = 0;
    uint64_t shard_count = 1;
    bool is_moe = false;
    bool has_vision = false;
    std::optional<std::string> mmproj_path;
    uint64_t mmproj_size_bytes = 0;
    bool managed = false;  // canonical path inside the canonical models folder
    std::optional<std::string_view> catalog_id;
    std::string strategy;  // placement strategy text, or "Auto-3-Tier"
    std::string_view recommended_profile;
    std::string_view lang_badge;
};

// Models of the models folder, then of the working folder when it is another path; sorted
// by size, smallest first, keeping discovery order among equals.
[[nodiscard]] std::vector<LocalModel> scan_local_models(const HardwareProfile& hardware);

// Begins with "mmproj" or contains "-mmproj" or "_mmproj", ASCII case ignored.
[[nodiscard]] bool is_mmproj_file_name(std::string_view file_name);

// The projector beside a model: the catalog's projector file when present, else one chosen
// among the folder's projector files by name hints; none when nothing pairs.
[[nodiscard]] std::optional<std::string> find_mmproj_for_model(const std::string& model_path);

}  // namespace halvoren
