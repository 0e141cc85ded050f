// handle_connection: one request per connection. Reads the head, checks Host and Origin,
// reads the body (bounded per request and across connections, in time too: a body not in by
// its deadline is answered 408), answers preflights, checks the API key, routes by exact
// method and path (HEAD as GET, its replies without the body), runs the handler and maps its
// failure to a reply: a fresh one while nothing was sent, one error frame after a stream
// head, else nothing. The connection is closed on every path when it returns.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"
#include "engine/runtime/gateway/server_state.h"

namespace halvoren {

struct ConnectionOptions {
    // The whole head must arrive within this time, and the body by then plus one second per
    // kMinBodyBytesPerSecond of its length; none: no limit.
    std::optional<std::chrono::milliseconds> read_timeout;
};

// The slowest body a client may send once its head is in.
inline constexpr uint64_t kMinBodyBytesPerSecond = 64u << 10;

// Returns the error of a request that got no reply, or only part of one. `reading` is the
// connection's place among the unfinished reads, taken when it was accepted (none: taken
// here); it is given up once the body is in.
[[nodiscard]] std::expected<void, RuntimeError> handle_connection(HttpConnection& conn, ServerState& state,
                                                                  const ConnectionOptions& options = {},
                                                                  UnfinishedReads::Ticket* reading = nullptr);

// The API family whose error shape a path's replies take: Anthropic for "/v1/messages…",
// Ollama for Ollama's own routes under "/api/", OpenAI for the rest.
[[nodiscard]] ApiFamily path_family(std::string_view route_path);

// The route paths that need the API key when one is configured.
[[nodiscard]] bool is_protected_path(std::string_view route_path);
// Constant-time comparison of the presented key with the configured one (both hashed).
[[nodiscard]] bool api_key_matches(const ServerState& state, const std::optional<std::string>& presented);
// Host header check on a loopback listener: loopback names with any port, and the bound
// address (`bound_name` as a Host header writes it, "127.0.0.2" or "[::2]") alone or with
// its own port; absent passes.
[[nodiscard]] bool host_allowed(const std::optional<std::string>& host, std::string_view bound_name = {},
                                uint16_t bound_port = 0);
// Without an API key a connection whose peer socket belongs to another user of this machine
// (the owner read from the kernel's socket table), or a local peer that has gone, is refused;
// a remote host passes, and so does every peer when the table cannot be read. With a key every
// peer passes here.
[[nodiscard]] bool peer_allowed(const ServerState& state, int fd);
// Origin check: absent, a loopback origin, the request's own origin (scheme + Host) or one
// listed in the allowed origins passes.
[[nodiscard]] bool origin_allowed(const ServerState& state, const std::optional<std::string>& origin,
                                  const std::optional<std::string>& host);
// The studio's private routes ("/api/studio/…"): no Origin (a client that is not a browser)
// or the gateway's own origin, "http://" and the Host the request was sent to. Other pages,
// on loopback or listed, are refused.
[[nodiscard]] bool studio_origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host);

}  // namespace halvoren
