// Model activation (ensure_model_loaded): makes the model a request names the active one.
// Best effort and silent: callers drop the result. The decision is made from the active
// model's identity and the local models; a load happens under the load mutex, where the
// decision is made again, and the new file is opened and checked before the old model is
// unloaded, so a broken file keeps the old model. The old model always leaves memory
// before the new one is loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

struct ServerState;

// The requested name after trimming and removing ":latest": none for no name (also when
// nothing is left), else the name with `alias` set for "auto", "local", "default",
// "halvoren" (ASCII case ignored).
struct RequestedModel {
    std::string name;
    bool alias = false;
};
[[nodiscard]] std::optional<RequestedModel> normalise_requested_model(std::optional<std::string_view> name);

// What activation reads of the active runtime.
struct ActiveModelIdentity {
    std::string name;
    std::string stem;  // file stem of its path; empty when none
    std::string path;
};

// The local model a name picks: the first whose file name, stem, or name equals it, or whose
// file name is the catalog entry's (id or name) file, or whose stem contains it (ASCII case
// ignored throughout, tests in that order per model); none when nothing matches.
[[nodiscard]] std::optional<size_t> find_local_model(std::string_view requested, const std::vector<LocalModel>& models);

// The path to load, or none when nothing changes.
[[nodiscard]] std::optional<std::string> choose_activation(const std::optional<RequestedModel>& requested,
                                                           const std::optional<ActiveModelIdentity>& active,
                                                           const std::vector<LocalModel>& models);

// The options of an activation load for a profile: its preset, the projector found beside
// the model, no draft.
[[nodiscard]] ModelLoadOptions activation_load_options(RuntimeProfile profile);

[[nodiscard]] std::expected<void, RuntimeError> ensure_model_loaded(ServerState& state,
                                                                    std::optional<std::string_view> name);

// Opens the file and checks its layout as a load would (the steps that can reject a file
// before anything is unloaded).
[[nodiscard]] std::expected<void, RuntimeError> precheck_model_file(const std::string& path);

// Whether two paths name one file (device and inode).
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

}  // namespace halvoren
