// ServerState: what the accept loop and every connection thread share, by reference count.
//
// Lock order (never taken the other way round): the load mutex, then the runtime lock, then
// the status snapshot mutex, then the metrics snapshot mutex. The profile mutex is never held
// with the runtime lock; the download lock is taken alone.
//   load_mutex       serialises unload + load + install, so two models are never in memory
//   runtime (slot)   the active ModelRuntime; generations hold it for their whole length
//   status/metrics   the last rendered texts, served while the runtime lock is held
//   profile          the profile reported with no model and used by activation loads
// `generating` counts the generation and embedding requests inside their handlers; readers
// test it > 0. The API key is fixed for the gateway's life and read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/compute/vulkan/vulkan_probe.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/download_state.h"
#include "engine/runtime/gateway/generation_core_port.h"
#include "engine/runtime/gateway/studio_backends.h"
#include "engine/runtime/gateway/unfinished_reads.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/runtime_profile.h"
#include "engine/runtime/model/model_load_options.h"
#include "engine/runtime/model/model_runtime.h"
#include "engine/runtime/model/runtime_slot.h"

namespace halvoren {

using GatewaySlot = RuntimeSlot<ModelRuntime>;

struct ServerConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 11434;
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
    std::optional<std::string> api_key;  // never empty when present

    // HALVOREN_API_KEY trimmed of Unicode white space (unset, not UTF-8 or blank: no key).
    [[nodiscard]] static ServerConfig from_env();
};

// HALVOREN_API_KEY's rule applied to a text: trimmed; none when blank or not UTF-8.
[[nodiscard]] std::optional<std::string> normalise_api_key(std::string_view raw);

// Loads a model file: load_model normally; tests put a stand-in here.
using ModelLoader = std::function<std::expected<ModelRuntime, RuntimeError>(const std::string&, const ModelLoadOptions&)>;

inline constexpr uint64_t kMaxConnections = 256;
// Connections still reading their request; past this the oldest reader is dropped.
inline constexpr uint64_t kMaxUnfinishedReads = 128;
inline constexpr uint64_t kMaxBodyBytesInFlight = 256ull << 20;

struct ServerState {
    ServerState();

    std::shared_ptr<GatewaySlot> runtime;
    HardwareProfile hardware;
    std::optional<std::string> api_key;
    std::array<unsigned char, 32> api_key_digest{};  // SHA-256 of the key, for the constant-time check
    DownloadState downloads;
    // The studio stores, installed before the first connection and never replaced.
    std::shared_ptr<const RagBackend> rag;
    std::shared_ptr<const MemoryBackend> memory;
    GenerationCores cores;
    ModelLoader loader;
    // Origins allowed besides loopback ones and the request's own (HALVOREN_ALLOWED_ORIGINS).
    std::vector<std::string> allowed_origins;
    bool loopback_listener = true;  // Host headers are checked only on a loopback listener
    std::string listen_host;        // the bound address as a Host header names it (empty: unknown)
    uint16_t listen_port = 0;
    // Why the start-up model did not load: set before the first connection, and reported by
    // the status route (as "model_error") until a model is installed.
    std::string start_model_error;
    std::atomic<bool> model_installed{false};

    std::mutex load_mutex;
    std::mutex status_mutex;
    std::string status_snapshot;  // guarded by status_mutex
    std::mutex metrics_mutex;
    std::string metrics_snapshot;  // guarded by metrics_mutex
    std::mutex profile_mutex;
    RuntimeProfile profile = RuntimeProfile::Balanced;  // guarded by profile_mutex

    std::once_flag vulkan_probed;
    std::optional<std::vector<VulkanDeviceInfo>> vulkan;  // written once, under vulkan_probed

    std::atomic<uint64_t> generating{0};
    std::atomic<uint64_t> next_request_id{1};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> body_bytes_in_flight{0};
    UnfinishedReads unfinished{kMaxUnfinishedReads};

    // The Vulkan devices of this machine, probed on first use, for the status without a model.
    [[nodiscard]] const std::optional<std::vector<VulkanDeviceInfo>>& vulkan_devices();

    void set_api_key(std::optional<std::string> key);
    [[nodiscard]] RuntimeProfile active_profile();
    void set_profile(RuntimeProfile profile);
    [[nodiscard]] bool is_generating() const { return generating.load() > 0; }
    [[nodiscard]] uint64_t take_request_id() { return next_request_id.fetch_add(1); }

    // Renders the runtime's texts before any lock, swaps it into the slot (dropping the old
    // one under the runtime lock), then stores its profile and the snapshots.
    [[nodiscard]] std::expected<void, RuntimeError> install_runtime(ModelRuntime runtime);
    void store_snapshots(std::string status_members, std::string metrics_text);
    void store_status(std::string status_members);
    void store_metrics(std::string metrics_text);
    [[nodiscard]] std::string status_copy();
    [[nodiscard]] std::string metrics_copy();
};

// Empties the slot and puts the unloaded texts into the snapshots; "runtime lock
// poisoned" leaves everything unchanged.
[[nodiscard]] std::expected<void, RuntimeError> unload_model(ServerState& state);

// With the runtime lock held: empties the prefix caches of the runtime and its drafts and
// refreshes both snapshots from it.
void clear_prefix_cache(ServerState& state, ModelRuntime& runtime);

// Counts one request in `generating` for as long as it lives.
class GeneratingGuard {
public:
    explicit GeneratingGuard(ServerState& state) : state_(state) { state_.generating.fetch_add(1); }
    ~GeneratingGuard() { state_.generating.fetch_sub(1); }
    GeneratingGuard(const GeneratingGuard&) = delete;
    GeneratingGuard& operator=(const GeneratingGuard&) = delete;

private:
    ServerState& state_;
};

// A reservation of body bytes against the shared bound (kMaxBodyBytesInFlight).
class BodyReservation {
public:
    BodyReservation() = default;
    // Empty (ok() false) when the bytes would pass the bound.
    static BodyReservation take(ServerState& state, uint64_t bytes);
    BodyReservation(BodyReservation&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), bytes_(other.bytes_) {}
    BodyReservation& operator=(BodyReservation&&) = delete;
    ~BodyReservation();
    [[nodiscard]] bool ok() const { return state_ != nullptr || bytes_ == 0; }

private:
    ServerState* state_ = nullptr;
    uint64_t bytes_ = 0;
};

}  // namespace halvoren
