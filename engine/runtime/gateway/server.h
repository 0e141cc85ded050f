// The gateway's start and accept loop. run_server builds the shared state from the runtime
// slot, then polls the bound listener (poll(), so a waiting connection is taken at once;
// the stop flag is seen within 5 ms) and serves each connection on a detached thread with
// a 2 MiB stack. At most 256 connections are served at once; past that, or when no thread
// starts, the connection is answered 503 "server busy" and the loop goes on. Of those, at
// most 128 may still be reading their request: a newer one drops the oldest reader, so slow
// senders never hold the places that finished requests need. Descriptor or
// memory shortage on accept waits 5 ms and retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/server_state.h"
#include "platform/socket.h"

namespace halvoren {

// What the starting program plugs in besides the runtime slot.
struct GatewayExtras {
    GenerationCores cores;
    ModelLoader loader;  // empty: load_model
    // Origins allowed besides loopback ones; none: HALVOREN_ALLOWED_ORIGINS.
    std::optional<std::vector<std::string>> allowed_origins;
    // The studio stores; none: their routes answer their unavailable replies.
    std::shared_ptr<const RagBackend> rag;
    std::shared_ptr<const MemoryBackend> memory;
    // Why the model the program was started with did not load; empty when it did, or none was named.
    std::string start_model_error;
};

// HALVOREN_ALLOWED_ORIGINS split at commas, each trimmed; empty entries dropped.
[[nodiscard]] std::vector<std::string> allowed_origins_from_env();

// The per-connection receive time-out in whole milliseconds (rounded up, at most
// 4294967295); 0 means none.
[[nodiscard]] uint64_t receive_timeout_millis(std::chrono::nanoseconds timeout);

// The state with its snapshots decided under the runtime lock (model, no model, poisoned).
[[nodiscard]] std::shared_ptr<ServerState> make_server_state(std::shared_ptr<GatewaySlot> runtime,
                                                             RuntimeProfile profile, const ServerConfig& config,
                                                             GatewayExtras extras, bool loopback_listener);

// The accept loop over a built state; returns when `stop` is set (success) or accept fails
// for good (Io).
[[nodiscard]] std::expected<void, RuntimeError> serve_connections(platform::TcpListener& listener,
                                                                  std::shared_ptr<ServerState> state,
                                                                  std::chrono::nanoseconds read_timeout,
                                                                  const std::atomic<bool>& stop);

[[nodiscard]] std::expected<void, RuntimeError> run_server(platform::TcpListener listener,
                                                           std::shared_ptr<GatewaySlot> runtime,
                                                           RuntimeProfile profile, ServerConfig config,
                                                           std::shared_ptr<std::atomic<bool>> stop,
                                                           GatewayExtras extras = {});

}  // namespace halvoren
