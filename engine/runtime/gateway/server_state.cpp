/*
 * Changes the loaded model and keeps the texts served about it in step. Status and metrics are
 * rendered ahead and stored, so status_copy and metrics_copy answer without touching the runtime.
 * Installing, unloading and clearing the prefix cache each change the runtime and then replace
 * both texts. Request bodies are counted in one shared atomic counter, which a BodyReservation
 * raises when taken and lowers when destroyed.
 */
#include "engine/runtime/gateway/server_state.h"

#include <sodium.h>

#include "engine/runtime/gateway/status_render.h"
#include "platform/directory.h"
#include "platform/unicode.h"

namespace halvoren {

// The trimmed view points into raw, so the result is a copy; from_env passes a string that dies
// with its if statement.
std::optional<std::string> normalise_api_key(std::string_view raw) {
    if (!platform::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = platform::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

ServerConfig ServerConfig::from_env() {
    ServerConfig config;
    if (auto raw = platform::environment_variable("HALVOREN_API_KEY")) config.api_key = normalise_api_key(*raw);
    return config;
}

ServerState::ServerState()
    : runtime(std::make_shared<GatewaySlot>()),
      loader([](const std::string& path, const ModelLoadOptions& options) { return load_model(path, options); }) {}

const std::optional<std::vector<VulkanDeviceInfo>>& ServerState::vulkan_devices() {
    // Concurrent first callers wait here for one probe; if it throws, the flag stays unset and the
    // next call probes again.
    std::call_once(vulkan_probed, [this] { vulkan = probe_vulkan(); });
    return vulkan;
}

void ServerState::set_api_key(std::optional<std::string> key) {
    api_key = std::move(key);
    // Cleared first, so that removing a key leaves no digest of the former one.
    api_key_digest.fill(0);
    if (api_key) {
        crypto_hash_sha256(api_key_digest.data(), reinterpret_cast<const unsigned char*>(api_key->data()),
                           api_key->size());
    }
}

RuntimeProfile ServerState::active_profile() {
    std::lock_guard lock(profile_mutex);
    return profile;
}

void ServerState::set_profile(RuntimeProfile p) {
    std::lock_guard lock(profile_mutex);
    profile = p;
}

void ServerState::store_status(std::string status_members) {
    std::lock_guard lock(status_mutex);
    status_snapshot = std::move(status_members);
}

void ServerState::store_metrics(std::string metrics_text) {
    std::lock_guard lock(metrics_mutex);
    metrics_snapshot = std::move(metrics_text);
}

void ServerState::store_snapshots(std::string status_members, std::string metrics_text) {
    store_status(std::move(status_members));
    store_metrics(std::move(metrics_text));
}

std::string ServerState::status_copy() {
    std::lock_guard lock(status_mutex);
    return status_snapshot;
}

std::string ServerState::metrics_copy() {
    std::lock_guard lock(metrics_mutex);
    return metrics_snapshot;
}

std::expected<void, RuntimeError> ServerState::install_runtime(ModelRuntime fresh) {
    // Rendered while fresh is still whole; after the move below it can no longer be read.
    std::string status = render_status_json(fresh);
    std::string metrics = render_metrics_text(fresh, false);
    const RuntimeProfile fresh_profile = fresh.profile();
    {
        auto guard = runtime->hold();
        if (guard.poisoned()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
        guard.runtime().reset();  // the old model leaves memory before the new one moves in
        guard.runtime().emplace(std::move(fresh));
    }
    // The block above has released the runtime lock, which must not be held with the profile
    // mutex.
    set_profile(fresh_profile);
    model_installed.store(true);
    store_snapshots(std::move(status), std::move(metrics));
    return {};
}

std::expected<void, RuntimeError> unload_model(ServerState& state) {
    const RuntimeProfile profile = state.active_profile();
    auto guard = state.runtime->hold();
    if (guard.poisoned()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
    guard.runtime().reset();
    // The guard lives to the end of the function, so the slot cannot be refilled before the
    // unloaded texts are stored.
    state.store_snapshots(render_unloaded_status_json(state.hardware, profile, state.vulkan_devices()),
                          up_and_generating_metrics(false));
    return {};
}

void clear_prefix_cache(ServerState& state, ModelRuntime& runtime) {
    runtime.clear_prefix_cache();
    state.store_snapshots(render_status_json(runtime), render_metrics_text(runtime, false));
}

BodyReservation BodyReservation::take(ServerState& state, uint64_t bytes) {
    BodyReservation r;
    r.bytes_ = bytes;
    if (bytes == 0) return r;
    uint64_t used = state.body_bytes_in_flight.load();
    while (true) {
        // Testing bytes against the bound first keeps the subtraction from wrapping. With 200 MiB
        // in flight, a 60 MiB body is refused, because 200 > 256 - 60 = 196. A failed exchange
        // reloads used, so the test runs again on the new value.
        if (bytes > kMaxBodyBytesInFlight || used > kMaxBodyBytesInFlight - bytes) return r;
        if (state.body_bytes_in_flight.compare_exchange_weak(used, used + bytes)) break;
    }
    // Set only once the bytes are counted, so the destructor gives back just what was added; a
    // refused reservation keeps null here.
    r.state_ = &state;
    return r;
}

BodyReservation::~BodyReservation() {
    if (state_ != nullptr) state_->body_bytes_in_flight.fetch_sub(bytes_);
}

}  // namespace halvoren
