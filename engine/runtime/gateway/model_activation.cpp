/*
 * Switches the gateway to the model a request names, or leaves the active one in place.
 * ensure_model_loaded cleans up the name, reads the active model's identity, and lets
 * choose_activation compare both with the local models. Only when that yields a path does it take
 * the load mutex, decide again, check the file, unload, load and install. The helpers that choose
 * a model work on plain values and take no lock, so they can be called at any point of that
 * sequence.
 */
#include "engine/runtime/gateway/model_activation.h"

#include <mutex>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/core/model_size_check.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/model/model_load_plan.h"
#include "engine/runtime/model/model_name.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

// A file name without a stem is compared as a whole, so find_local_model does not work with an
// empty stem.
std::string stem_or_whole(std::string_view file_name) {
    std::string stem = model_path_stem(file_name);
    return stem.empty() ? std::string(file_name) : stem;
}

// The active model's name and stem, read under a brief hold of the runtime lock.
std::expected<std::optional<ActiveModelIdentity>, RuntimeError> read_active(ServerState& state) {
    // Name, stem and path are copied in one call, so they describe the same model even if another
    // thread switches it right after.
    auto read = state.runtime->with_runtime([](ModelRuntime& rt) {
        return ActiveModelIdentity{rt.model_name(), model_path_stem(rt.model_path()), rt.model_path()};
    });
    if (!read) return std::unexpected(read.error());
    // Any outcome other than Ran counts as no active model, not as an error.
    if (read->access != SlotAccess::Ran) return std::optional<ActiveModelIdentity>();
    return std::optional<ActiveModelIdentity>(std::move(*read->value));
}

}  // namespace

std::optional<RequestedModel> normalise_requested_model(std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    std::string_view n = platform::trim_white_space(*name);
    // The suffix goes before the alias test, so "auto:latest" becomes "auto" and is an alias. The
    // suffix itself is matched with case.
    if (n.size() >= 7 && n.ends_with(":latest")) n.remove_suffix(7);
    // An empty name (":latest" alone) would match every stem; it counts as no name.
    if (n.empty()) return std::nullopt;
    RequestedModel r{std::string(n), false};
    for (std::string_view a : {"auto", "local", "default", "halvoren"})
        r.alias = r.alias || platform::ascii_equals_ignore_case(n, a);
    return r;
}

std::optional<size_t> find_local_model(std::string_view requested, const std::vector<LocalModel>& models) {
    std::optional<std::string_view> catalog_file;
    if (const CatalogEntry* e = find_catalog_by_id_or_name(requested)) catalog_file = e->filename;
    // The requested name must not be empty, because an empty string is contained in every stem.
    // normalise_requested_model never passes one on.
    const std::string lower = platform::ascii_lower(requested);
    for (size_t i = 0; i < models.size(); ++i) {
        const LocalModel& m = models[i];
        const std::string stem = stem_or_whole(m.filename);
        // A model is put through all the tests before the next is looked at, so list order
        // decides. With "abc-large.gguf" before "abc.gguf", the name "abc" picks the first, by the
        // contains test.
        if (platform::ascii_equals_ignore_case(m.filename, requested) ||
            platform::ascii_equals_ignore_case(stem, requested) || platform::ascii_equals_ignore_case(m.name, requested) ||
            (catalog_file && platform::ascii_equals_ignore_case(m.filename, *catalog_file)) ||
            platform::ascii_lower(stem).find(lower) != std::string::npos) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> choose_activation(const std::optional<RequestedModel>& requested,
                                             const std::optional<ActiveModelIdentity>& active,
                                             const std::vector<LocalModel>& models) {
    if (!requested || requested->alias) {
        // An alias or a missing name accepts whatever is active; the first local model is taken
        // only when nothing is loaded.
        if (active || models.empty()) return std::nullopt;
        return models.front().path;
    }
    if (active && (platform::ascii_equals_ignore_case(requested->name, active->name) ||
                   platform::ascii_equals_ignore_case(requested->name, active->stem))) {
        return std::nullopt;
    }
    if (models.empty()) return std::nullopt;
    auto match = find_local_model(requested->name, models);
    // A name that matches no local file changes nothing, so the request goes on with the active
    // model, if there is one.
    if (!match) return std::nullopt;
    return models[*match].path;
}

ModelLoadOptions activation_load_options(RuntimeProfile profile) {
    ModelLoadOptions options = default_model_load_options();
    apply_profile_preset(options, profile);
    // These assignments follow the preset, so they hold whatever the preset chose.
    options.mmproj_path.reset();
    options.draft_path.reset();
    options.draft_tokens = 5;
    return options;
}

std::expected<void, RuntimeError> precheck_model_file(const std::string& path) {
    auto opened = GgufModel::open(path);
    if (!opened) return std::unexpected(RuntimeError::core(opened.error()));
    const ModelLayout layout = ModelLayout::from_gguf(*opened);
    // The layout must first give a usable shape; only then is the file's size compared with it.
    if (auto shape = derive_model_shape(layout); !shape) return std::unexpected(shape.error());
    if (auto mismatch = find_model_size_mismatch(*opened, layout))
        return std::unexpected(RuntimeError::invalid_config(mismatch->message()));
    return {};
}

bool same_file(const std::string& a, const std::string& b) {
    // If either status cannot be read the answer is false, so the caller treats the files as
    // different and goes on to load.
    auto sa = platform::file_status(a);
    auto sb = platform::file_status(b);
    return sa && sb && sa->device == sb->device && sa->inode == sb->inode;
}

std::expected<void, RuntimeError> ensure_model_loaded(ServerState& state, std::optional<std::string_view> name) {
    const auto requested = normalise_requested_model(name);
    auto active = read_active(state);
    if (!active) return std::unexpected(active.error());
    // Most requests keep the active model: decide without the load mutex first.
    if (*active && (!requested || requested->alias)) return {};
    // Scanned once, before the mutex is taken; the second decision below uses the same list.
    auto models = scan_local_models(state.hardware);
    auto path = choose_activation(requested, *active, models);
    if (!path) return {};

    // Held until the function returns, load included, so two activations cannot unload and load at
    // the same time.
    std::lock_guard load(state.load_mutex);
    // Another request may have switched the model meanwhile: decide again.
    active = read_active(state);
    if (!active) return std::unexpected(active.error());
    path = choose_activation(requested, *active, models);
    if (!path) return {};
    // choose_activation knows the active model only by name and stem. If "abc-q4" is active and
    // "abc" is requested, the contains test can pick the file already in use, and this keeps it
    // from being loaded again.
    if (*active && same_file(*path, (*active)->path)) return {};
    if (auto checked = precheck_model_file(*path); !checked) return checked;

    (void)unload_model(state);
    const ModelLoadOptions options = activation_load_options(state.active_profile());
    auto runtime = state.loader(*path, options);
    // The old model has been unloaded by now, and a failed load does not bring it back.
    if (!runtime) return std::unexpected(runtime.error());
    return state.install_runtime(std::move(*runtime));
}

}  // namespace halvoren
