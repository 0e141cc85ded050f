// POST "/api/models/load": switches to another model file, or only sets the profile.
// Unload, load and install run under the load mutex, so two models never share memory.
#include <cmath>

#include <fmt/format.h>

#include "engine/runtime/gateway/model_load_route.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/json/json_value.h"
#include "platform/directory.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

RouteResult load_error(HttpConnection& conn, std::string_view message) {
    return write_json_response(conn, 400, "Bad Request",
                               fmt::format("{{\"error\":{{\"message\":{},\"type\":\"model_load_error\"}}}}",
                                           json_quote(message)));
}

// Absent, not a string and blank all come back as none, which leaves the option unset. The result
// is a copy, independent of the parsed body.
std::optional<std::string> trimmed_path_member(const JsonValue& body, std::string_view key) {
    const JsonValue* v = body.get(key);
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    const std::string_view t = platform::trim_white_space(*v->as_string());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<uint64_t> load_count_member(const JsonValue* value) {
    if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
    const double x = *value->as_number();
    // 2^64 is exact as a double, while the largest u64 is not: 18446744073709551615 becomes 2^64
    // when held in one. That value is therefore let through here and saturated below, since
    // casting it would be undefined.
    constexpr double kTwo64 = 18446744073709551616.0;
    if (!std::isfinite(x) || x < 0 || x > kTwo64) return std::nullopt;
    // The range test comes before the truncation, so -0.5 is refused rather than read as 0, while
    // 4096.7 gives 4096.
    const double t = std::trunc(x);
    if (t >= kTwo64) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

// Three layers, later ones winning: the profile's preset, the fixed values of this route, then the
// members of the body. Moving the preset down would let it overwrite the rest.
ModelLoadOptions model_load_route_options(const JsonValue& body, RuntimeProfile profile) {
    ModelLoadOptions options = default_model_load_options();
    apply_profile_preset(options, profile);
    options.ring_slots.reset();
    options.moe_cache_budget_bytes.reset();
    options.vram_budget_bytes.reset();
    options.ram_budget_bytes.reset();
    options.plan_ring_slots = 2;
    options.compute_threads = 0;
    options.gpu_min_elements = 32'768;
    options.use_gpu = true;
    options.mmproj_path.reset();
    options.draft_path.reset();
    options.draft_tokens = 5;
    // An absent or unusable number keeps the context length set so far; 0 or 100 becomes 128 and
    // 8192 stays.
    if (auto ctx = load_count_member(body.get("context_len"))) options.context_len = std::max<uint64_t>(*ctx, 128);
    options.mmproj_path = trimmed_path_member(body, "mmproj_path");
    options.draft_path = trimmed_path_member(body, "draft_path");
    // Clamped at both ends: 40 gives 16, while an absent count leaves the 5 set above.
    if (auto n = load_count_member(body.get("draft_tokens"))) options.draft_tokens = std::clamp<uint64_t>(*n, 1, 16);
    return options;
}

// The file checks come before the unload, so a request they refuse leaves the current model in
// place. Without a string `path` only the profile is set; with one, the profile travels in the
// load options and this route does not call set_profile.
RouteResult handle_model_load(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", invalid_request_body(parsed.error().message()));
    RuntimeProfile profile = state.active_profile();
    if (parsed->as_object() != nullptr) {
        if (const JsonValue* p = parsed->get("profile"); p != nullptr && p->as_string() != nullptr) {
            // An unknown name is no error: the active profile stays in force.
            if (auto named = parse_runtime_profile(*p->as_string())) profile = *named;
        }
    }
    const JsonValue* path_member = parsed->as_object() != nullptr ? parsed->get("path") : nullptr;
    if (path_member == nullptr || path_member->as_string() == nullptr) {
        state.set_profile(profile);
        return write_json_response(conn, 200, "OK",
                                   fmt::format("{{\"ok\":true,\"profile\":{}}}", json_quote(runtime_profile_name(profile))));
    }
    const std::string path = *path_member->as_string();
    const ModelLoadOptions options = model_load_route_options(*parsed, profile);

    std::unique_lock load(state.load_mutex);
    if (state.is_generating()) {
        load.unlock();
        return write_json_response(conn, 409, "Conflict",
                                   "{\"error\":{\"message\":\"cannot load or switch models while token generation is "
                                   "in progress\",\"type\":\"busy_error\"}}");
    }
    auto st = platform::file_status(path);
    if (!st || st->kind == platform::FileKind::Directory) {
        load.unlock();
        return load_error(conn, "model file not found: " + path);
    }
    // A FIFO or device would hold the load (and every request behind it) for ever; the
    // current model stays loaded.
    for (const std::optional<std::string>& named : {std::optional<std::string>(path), options.mmproj_path,
                                                    options.draft_path}) {
        if (!named) continue;
        // A projector or draft whose status cannot be read passes here and is left to the loader;
        // only the main path has been required to exist.
        if (auto s = platform::file_status(*named); s && s->kind != platform::FileKind::Regular) {
            load.unlock();
            return load_error(conn, platform::OsError::not_regular_file(*named).message());
        }
    }
    (void)unload_model(state);
    // From here on there is no way back to the old model: when the loader fails, the reply is an
    // error and the old one is not loaded again.
    auto runtime = state.loader(path, options);
    if (!runtime) {
        load.unlock();
        return load_error(conn, runtime.error().message());
    }
    // The id every route uses (the file stem); the display name apart.
    const std::string model_id = api_model_id(*runtime);
    // What the reply needs is read out here, because install_runtime is given the runtime by move
    // below.
    const std::string model_name = runtime->model_name();
    const std::string draft = runtime->draft() != nullptr ? runtime->draft()->model_name() : std::string();
    const std::string strategy = placement_strategy_label(runtime->strategy());
    const bool vision = runtime->vision().has_value();
    const size_t shards = std::max<size_t>(1, runtime->model().shard_paths.size());
    const RuntimeProfile loaded_profile = runtime->profile();
    // On failure no reply is written here; the error goes to the caller and the lock's destructor
    // releases the mutex.
    if (auto installed = state.install_runtime(std::move(*runtime)); !installed) return installed;
    load.unlock();
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"ok\":true,\"loaded\":true,\"model_id\":{},\"model_name\":{},\"profile\":{},\"strategy\":{},"
                    "\"vision_ready\":{},\"shard_count\":{},\"draft_model\":{}}}",
                    json_quote(model_id), json_quote(model_name), json_quote(runtime_profile_name(loaded_profile)),
                    json_quote(strategy),
                    vision ? "true" : "false", shards, json_quote(draft)));
}

}  // namespace halvoren
