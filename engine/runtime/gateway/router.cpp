/*
 * Carries one HTTP connection from its head to the reply. handle_connection decides on host, peer
 * and origin from the head alone, before room for the body is reserved; then it reads the body,
 * checks the key and the path fields, and hands the request to the GET, POST or DELETE routes.
 * These report through `found` whether they know the path, and an unknown one becomes the 404.
 * Errors of the generation and embedding handlers pass through with_family, which answers in the
 * shape the client's API family expects.
 */
#include "engine/runtime/gateway/router.h"

#include <sodium.h>

#include <array>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/http_request.h"
#include "engine/runtime/gateway/model_download_route.h"
#include "engine/runtime/gateway/path_fields.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/stream_writer.h"
#include "engine/runtime/gateway/studio_routes.h"
#include "engine/runtime/gateway/unfinished_reads.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/model_hub_json.h"
#include "engine/runtime/json/json_value.h"
#include "platform/ascii_text.h"
#include "platform/socket_owner.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

// Compared as whole paths, so "/api/models/download" does not cover "/api/models/download/cancel",
// which has its own entry. A new route outside "/v1/" and "/api/studio/" needs an entry here if it
// is to ask for the key.
constexpr std::string_view kProtectedExact[] = {
    "/api/ps",         "/metrics",         "/api/tags",          "/api/show",           "/api/chat",
    "/api/embed",      "/api/delete",      "/api/generate",      "/api/embeddings",     "/api/models/load",
    "/api/cache/clear", "/api/models/unload", "/api/models/offload", "/api/models/download",
    "/api/models/download/cancel"};


// A failed generation or embedding handler: 500 in the family's shape while nothing was
// sent; after a stream head, the stream's one error frame; otherwise nothing more.
RouteResult answer_handler_error(HttpConnection& conn, ApiFamily family, const RuntimeError& error) {
    if (!conn.reply_started()) {
        return write_json_response(conn, 500, "Internal Server Error", server_error_body(family, error.message()));
    }
    return write_stream_error_frame(conn, error);
}

// Answers a handler's error and still returns that error, so the caller learns of the failure
// although the client has its reply. If writing the answer fails too, the newer error is returned
// instead.
RouteResult with_family(HttpConnection& conn, ApiFamily family, RouteResult result) {
    if (result) return result;
    // The connection itself is gone, so there is nobody left to answer. An I/O error with the
    // connection intact, such as one from a file, goes on to get its reply.
    if (result.error().kind() == RuntimeError::Kind::Io && conn.broken()) return result;
    auto answered = answer_handler_error(conn, family, result.error());
    if (!answered) return answered;
    return result;
}

// DELETE "/api/delete": the body names the model; the outcome in the Ollama shape.
RouteResult handle_delete_route(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", ollama_error_body(parsed.error().message()));
    std::optional<std::string_view> reference;
    if (const auto* obj = parsed->as_object(); obj != nullptr && !obj->empty()) {
        // Values that are not strings are passed over here: a numeric `model` beside the `name`
        // "a" gives "a". `reference` is a view into `parsed`.
        for (std::string_view key : {"model", "name", "path"}) {
            const JsonValue* v = parsed->get(key);
            if (v == nullptr) continue;
            if (const std::string* s = v->as_string()) {
                reference = *s;
                break;
            }
            if (key == "path") break;
        }
    }
    // No usable member and a blank one both end as an empty view, so one test covers the two.
    std::string_view trimmed = reference ? platform::trim_white_space(*reference) : std::string_view();
    if (trimmed.empty()) {
        return write_json_response(conn, 400, "Bad Request", "{\"error\":\"missing string field `model` or `name`\"}");
    }
    auto removed = handle_ollama_delete(state, trimmed);
    if (!removed) {
        return write_json_response(conn, removed.error().status, removed.error().reason,
                                   ollama_error_body(removed.error().message));
    }
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"status\":\"success\",\"unloaded_active\":{},\"freed_bytes\":{}}}",
                                           removed->unloaded_active ? "true" : "false", removed->freed_bytes));
}

// HEAD requests come through here as well. `found` is set at the top and cleared only at the end,
// so a new route has to return before that point.
RouteResult route_get(HttpConnection& conn, ServerState& state, std::string_view path, std::string_view target,
                      bool& found) {
    found = true;
    if (path == "/" || path == "/index.html") return serve_index_html(conn);
    if (path == "/health") return write_json_response(conn, 200, "OK", kHealthBody);
    if (path == "/api/version") return write_json_response(conn, 200, "OK", kVersionBody);
    if (path == "/api/status") return handle_status(conn, state);
    if (path == "/metrics") return handle_metrics(conn, state);
    if (path == "/api/ps") return handle_ollama_ps(conn, state);
    if (path == "/api/tags") return handle_ollama_tags(conn, state);
    if (path == "/v1/models") return handle_openai_models(conn, state);
    // The prefix "/v1/models/" is 11 characters long, so the id starts at index 11. The size test
    // leaves the bare prefix, with no id behind it, to the 404.
    if (path.starts_with("/v1/models/") && path.size() > 11) return handle_openai_model(conn, state, path.substr(11));
    if (path == "/api/models/local") {
        // Probed anew for each request, unlike the listings, which use state.hardware.
        const HardwareProfile hardware = probe_hardware();
        return write_json_response(conn, 200, "OK", render_model_hub_json(hardware, render_download_status(state.downloads)));
    }
    if (path == "/api/studio/memory") return handle_studio_memory(conn, state, target);
    if (path == "/api/studio/projects") return handle_studio_projects(conn, state);
    if (path == "/api/studio/rag/docs") return handle_rag_docs(conn, state, target);
    // An empty success with `found` false means that nothing was written; the caller owes the
    // client the 404.
    found = false;
    return {};
}

// Only the generation, token count and embedding handlers are wrapped in with_family. The others
// answer their own failures, and an error they return goes up without a further reply from here.
// Paths are compared whole, so the order of the tests does not matter.
RouteResult route_post(HttpConnection& conn, ServerState& state, std::string_view path, std::string_view body,
                       bool& found) {
    found = true;
    if (path == "/v1/completions")
        return with_family(conn, ApiFamily::OpenAi, handle_openai_completions(conn, state, body));
    if (path == "/v1/chat/completions")
        return with_family(conn, ApiFamily::OpenAi, handle_openai_chat_completions(conn, state, body));
    if (path == "/v1/embeddings")
        return with_family(conn, ApiFamily::OpenAi, handle_openai_embeddings(conn, state, body));
    if (path == "/v1/messages")
        return with_family(conn, ApiFamily::Anthropic, handle_anthropic_messages(conn, state, body));
    if (path == "/v1/messages/count_tokens")
        return with_family(conn, ApiFamily::Anthropic, handle_count_tokens(conn, state, body));
    if (path == "/api/generate") return with_family(conn, ApiFamily::Ollama, handle_ollama_generate(conn, state, body));
    if (path == "/api/chat") return with_family(conn, ApiFamily::Ollama, handle_ollama_chat(conn, state, body));
    if (path == "/api/embed") return with_family(conn, ApiFamily::Ollama, handle_ollama_embed(conn, state, body, false));
    if (path == "/api/embeddings")
        return with_family(conn, ApiFamily::Ollama, handle_ollama_embed(conn, state, body, true));
    if (path == "/api/show") return handle_ollama_show(conn, state, body);
    if (path == "/api/models/load") return handle_model_load(conn, state, body);
    if (path == "/api/models/unload") return handle_unload(conn, state);
    if (path == "/api/models/offload") return handle_model_offload(conn, state, body);
    if (path == "/api/models/download/cancel") return cancel_model_download(conn, state);
    if (path == "/api/cache/clear") return handle_cache_clear(conn, state);
    if (path == "/api/models/download") return handle_model_download(conn, state, body);
    if (path == "/api/studio/memory") return handle_memory_remember(conn, state, body);
    if (path == "/api/studio/memory/recall") return handle_studio_memory_recall(conn, state, body);
    if (path == "/api/studio/memory/delete") return handle_studio_memory_delete(conn, state, body);
    if (path == "/api/studio/projects") return handle_create_project(conn, state, body);
    if (path == "/api/studio/projects/update") return handle_update_project(conn, state, body);
    if (path == "/api/studio/projects/delete") return handle_delete_project(conn, state, body);
    if (path == "/api/studio/projects/sync") return handle_sync_project(conn, state, body);
    if (path == "/api/studio/rag/query") return handle_rag_query(conn, state, body);
    if (path == "/api/studio/rag/ingest") return handle_rag_ingest(conn, state, body);
    if (path == "/api/studio/rag/delete") return handle_rag_delete(conn, state, body);
    found = false;
    return {};
}

// "host" or "host:port" of a Host header, brackets kept for IPv6.
std::string_view host_name_of(std::string_view host) {
    // "[::1]:8080" gives "[::1]". Without a closing bracket the whole text is returned, which
    // matches no loopback name.
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const size_t colon = host.rfind(':');
    // A port is cut off only when the first colon is also the last: "localhost:8080" gives
    // "localhost", while a bare "::1" has several and stays whole.
    if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
    return host;
}

bool loopback_name(std::string_view name) {
    return name == "127.0.0.1" || platform::ascii_equals_ignore_case(name, "localhost") || name == "[::1]";
}

// `name` must be a prefix of `host`, as host_name_of returns it; the substr relies on that. Only
// the form is checked: nothing, or a colon with one to five digits. "localhost:8080" leaves
// ":8080" and passes; "localhost:" and "[::1]x" do not.
bool valid_port_suffix(std::string_view host, std::string_view name) {
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

// Ollama's clients read an error as {"error": text}; the other families keep their body.
std::string shaped_body(ApiFamily family, std::string_view body, std::string_view message) {
    return family == ApiFamily::Ollama ? ollama_error_body(message) : std::string(body);
}

}  // namespace

// Chooses the shape of error replies from the path alone, so it works before the body is read and
// for unknown paths too. "/v1/messages/count_tokens" falls under the first prefix,
// "/api/models/load" gives OpenAi and "/api/delete" gives Ollama.
ApiFamily path_family(std::string_view path) {
    if (path.starts_with("/v1/messages")) return ApiFamily::Anthropic;
    // The page's own routes under "/api/" keep the OpenAI shape it reads.
    if (!path.starts_with("/api/") || path.starts_with("/api/studio/") || path.starts_with("/api/models/") ||
        path == "/api/status" || path == "/api/cache/clear")
        return ApiFamily::OpenAi;
    return ApiFamily::Ollama;
}

// Tells which paths ask for the key; it has an effect only when the gateway has one set.
bool is_protected_path(std::string_view path) {
    if (path.starts_with("/v1/") || path.starts_with("/api/studio/")) return true;
    for (auto p : kProtectedExact)
        if (path == p) return true;
    return false;
}

// Without a configured key every request matches. Otherwise the presented key is hashed and
// compared with the stored digest, so both sides have a fixed 32 bytes whatever the client sent.
bool api_key_matches(const ServerState& state, const std::optional<std::string>& presented) {
    if (!state.api_key) return true;
    std::array<unsigned char, 32> digest{};
    const std::string_view p = presented ? std::string_view(*presented) : std::string_view();
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(p.data()), p.size());
    // Comparing digests keeps the time independent of where, and whether, the lengths differ.
    const bool equal = sodium_memcmp(digest.data(), state.api_key_digest.data(), digest.size()) == 0;
    // A missing key was hashed as empty text and compared like any other; has_value makes it fail
    // whatever the comparison says.
    return presented.has_value() && equal;
}

bool host_allowed(const std::optional<std::string>& host, std::string_view bound_name, uint16_t bound_port) {
    if (!host) return true;
    const std::string_view name = host_name_of(*host);
    if (loopback_name(name) && valid_port_suffix(*host, name)) return true;
    // The address the gateway listens on names itself, whatever loopback address it is.
    if (bound_name.empty() || name != bound_name) return false;
    const std::string_view rest = std::string_view(*host).substr(name.size());
    return rest.empty() || rest == fmt::format(":{}", bound_port);
}

// With a key configured the key decides, and the owner of the peer's socket is not looked up.
// Otherwise a peer found on this machine must belong to the user the gateway runs as.
bool peer_allowed(const ServerState& state, int fd) {
    if (state.api_key) return true;
    const platform::PeerSocketOwner peer = platform::look_up_peer_socket_owner(fd);
    switch (peer.state) {
        case platform::PeerSocketState::Owned: return peer.uid == platform::current_user_id();
        // A local peer that has gone gets no answer; its request is not served blind either.
        case platform::PeerSocketState::Gone: return false;
        // A host elsewhere, or a table that cannot be read, proves no other user of this machine.
        case platform::PeerSocketState::NotOnTable:
        case platform::PeerSocketState::TableUnreadable: return true;
    }
    // Reached only by a state that none of the cases names; it is refused.
    return false;
}

// Programs other than browsers usually send no Origin, and that passes. A page passes when it
// comes from a loopback name on any port, from the same authority as the Host header, or from an
// origin in the configured list.
bool origin_allowed(const ServerState& state, const std::optional<std::string>& origin,
                    const std::optional<std::string>& host) {
    if (!origin) return true;
    const std::string_view o = *origin;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!o.starts_with(scheme)) continue;
        const std::string_view authority = o.substr(scheme.size());
        const std::string_view name = host_name_of(authority);
        if (loopback_name(name) && valid_port_suffix(authority, name)) return true;
        if (host && authority == *host) return true;
    }
    // Compared as whole text, so a configured origin must carry its scheme and port exactly as the
    // browser sends them.
    for (const auto& allowed : state.allowed_origins)
        if (o == allowed) return true;
    return false;
}

bool studio_origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host) {
    if (!origin) return true;
    const std::string_view o = *origin;
    return host.has_value() && o.starts_with("http://") && platform::ascii_equals_ignore_case(o.substr(7), *host);
}

// `taken` is the caller's ticket, or null when the caller holds none; it stays the caller's. A
// refusal returns the result of writing it, while a failed read returns the read's error, even
// where a reply was sent.
std::expected<void, RuntimeError> handle_connection(HttpConnection& conn, ServerState& state,
                                                    const ConnectionOptions& options, UnfinishedReads::Ticket* taken) {
    const auto started = std::chrono::steady_clock::now();
    // Until the body is in, this connection holds a place among the unfinished reads.
    UnfinishedReads::Ticket own;
    if (taken == nullptr) own = state.unfinished.enter(conn.socket().fd());
    UnfinishedReads::Ticket& reading = taken != nullptr ? *taken : own;
    const std::chrono::milliseconds socket_timeout = options.read_timeout.value_or(std::chrono::milliseconds(0));
    DeadlineReceiver receiver(conn, socket_timeout);
    // One deadline for the whole head, counted from the start, so a client that sends single bytes
    // cannot extend it. A timeout of 0 sets none.
    if (socket_timeout.count() > 0) receiver.set_deadline(started + socket_timeout);
    auto raw = read_head(receiver);
    if (!raw) {
        // A reader dropped for a newer one goes like one that timed out: without a reply.
        if (raw.error().kind() == RuntimeError::Kind::Http && !reading.dropped())
            (void)write_json_response(conn, 400, "Bad Request", invalid_request_body(raw.error().text()));
        return std::unexpected(raw.error());
    }
    auto request = parse_head(raw->head);
    if (!request) {
        (void)write_json_response(conn, 400, "Bad Request", invalid_request_body(request.error().text()));
        return std::unexpected(request.error());
    }
    // HEAD is answered as GET, refusals included, with the body left out.
    if (request->method == "HEAD") conn.head_only();
    // Worked out before the first check, so that refusals already have the shape the client can
    // read.
    const ApiFamily family = path_family(request->route_path());
    if (state.loopback_listener && !host_allowed(request->host, state.listen_host, state.listen_port))
        return write_json_response(conn, 403, "Forbidden", shaped_body(family, kHostNotAllowedBody, "host not allowed"));
    // Without a key the gateway is its own user's: another user of this machine reaching the
    // loopback port would read and write that user's files through it.
    if (!peer_allowed(state, conn.socket().fd()))
        return write_json_response(conn, 403, "Forbidden", shaped_body(family, kOtherUserBody, kOtherUserMessage));
    if (!origin_allowed(state, request->origin, request->host) ||
        (request->route_path().starts_with("/api/studio/") && !studio_origin_allowed(request->origin, request->host)))
        return write_json_response(conn, 403, "Forbidden",
                                   shaped_body(family, kOriginNotAllowedBody, "origin not allowed"));

    // Lives until the function returns, past the handler, because the body stays in memory that
    // long. A length above the limit reserves nothing, since such a body is not read.
    std::optional<BodyReservation> reservation;
    if (request->content_length <= kMaxBodyBytes) {
        reservation.emplace(BodyReservation::take(state, request->content_length));
        if (!reservation->ok())
            return write_json_response(conn, 503, "Service Unavailable", shaped_body(family, kServerBusyBody, "server busy"));
    }
    if (socket_timeout.count() > 0) {
        // The cap also keeps the multiplication below from overflowing on a huge declared length.
        const uint64_t length = std::min<uint64_t>(request->content_length, kMaxBodyBytes);  // more is refused unread
        // Adds time in proportion to the size: a body of ten times kMinBodyBytesPerSecond gets
        // 10,000 ms on top of the socket timeout. The new deadline still counts from `started` and
        // replaces that of the head.
        const auto allowance = std::chrono::milliseconds(length * 1000 / kMinBodyBytesPerSecond);
        receiver.set_deadline(started + socket_timeout + allowance);
    }
    if (auto body = read_body(receiver, *request, raw->leftover); !body) {
        // Unlike during the head, a dropped or late reader is told so with a 408: its request is
        // known by now, and so is the shape of the reply. Other failures are answered only when
        // they are HTTP errors.
        if (reading.dropped() || receiver.timed_out()) {
            (void)write_json_response(conn, 408, "Request Timeout",
                                      shaped_body(family, kBodyTimeoutBody, kBodyTimeoutMessage));
        } else if (body.error().kind() == RuntimeError::Kind::Http) {
            (void)write_json_response(conn, 400, "Bad Request", invalid_request_body(body.error().text()));
        }
        return std::unexpected(body.error());
    }
    // Gives up the place among the unfinished reads before the handler runs; a long generation
    // would otherwise occupy it.
    reading.finish();
    // clear alone keeps the capacity; shrink_to_fit asks for the memory back before the handler
    // starts.
    raw->leftover.clear();
    raw->leftover.shrink_to_fit();

    const std::string& method = request->method;
    // Comes before the key check, because a browser's preflight request carries no key. Host, peer
    // and origin have been checked by now.
    if (method == "OPTIONS") return conn.write(kPreflightReply);

    const std::string_view path = request->route_path();
    if (state.api_key && is_protected_path(path) && !api_key_matches(state, request->presented_key)) {
        const std::string_view body = family == ApiFamily::Anthropic ? kAnthropicAuthBody : kOpenAiAuthBody;
        return write_json_response(conn, 401, "Unauthorized", shaped_body(family, body, kOpenAiAuthMessage));
    }

    // Runs after the key check and before the route. A body that does not parse is let through,
    // since the route gives its own answer to that.
    if (const auto fields = route_path_fields(method, path); !fields.empty()) {
        if (auto parsed = parse_json(request->body)) {
            if (auto field = field_with_nul(*parsed, fields))
                return write_json_response(conn, 400, "Bad Request", bad_request_body(family, nul_in_path_message(*field)));
        }
    }

    // Stays false for any method not handled below, so a PUT gets the same 404 as an unknown path.
    bool found = false;
    RouteResult result;
    if (method == "GET" || method == "HEAD") {
        result = route_get(conn, state, path, request->target, found);
    } else if (method == "POST") {
        result = route_post(conn, state, path, request->body, found);
    } else if (method == "DELETE" && path == "/api/delete") {
        found = true;
        result = handle_delete_route(conn, state, request->body);
    }
    if (!found) return write_json_response(conn, 404, "Not Found", shaped_body(family, kNotFoundBody, "endpoint not found"));
    return result;
}

}  // namespace halvoren
