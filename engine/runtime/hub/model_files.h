// Model file resolution and deletion: turns a user's model reference (catalog id, display
// name, file name, stem or path) into the exact files of that model inside the models folder
// (its shards, its projector unless another model uses it, and partial downloads beside them)
// and removes them. Nothing outside the canonical models folder is ever selected: every path
// is canonicalised, so a link that leads outside is refused. Errors are the user-facing texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

struct ResolvedModelFiles {
    std::string path;                // canonical path of the chosen model file
    std::vector<std::string> files;  // canonical paths to delete, no repeats
    std::optional<std::string_view> catalog_id;
};

struct DeleteReport {
    std::string path;
    std::vector<std::string> removed_files;  // file names in removal order
    uint64_t freed_bytes = 0;
    std::optional<std::string_view> catalog_id;
};

// Changes nothing on disk.
[[nodiscard]] std::expected<ResolvedModelFiles, std::string> resolve_model_files(std::string_view reference);
// Resolves, then removes the files in order; stops at the first file it cannot remove (the
// files before it stay removed).
[[nodiscard]] std::expected<DeleteReport, std::string> delete_local_model(std::string_view reference);
// Appends the candidate's canonical path when it is a regular file inside the canonical
// models folder and not yet in the list.
void push_model_file_in_dir(const std::string& canonical_models_dir, const std::string& candidate,
                            std::vector<std::string>& files);

}  // namespace halvoren
