// Status, metrics, unload, cache clear and download cancel.
#include <fmt/format.h>

#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

// Answers the gateway's control requests from the shared ServerState. Status and metrics only try
// for the runtime: when they get it they render fresh text and store it as a snapshot, and when it
// is busy they send the last snapshot, first filled by make_server_state. Unload and cache clear
// wait their turn and do their work before writing, so a failure returns with nothing sent.
// Download cancel uses only the download state.
RouteResult handle_status(HttpConnection& conn, ServerState& state) {
    const bool generating = state.is_generating();
    const RuntimeProfile profile = state.active_profile();
    std::string members;
    auto outcome = state.runtime->try_with_runtime([](ModelRuntime& rt) { return render_status_json(rt); });
    switch (outcome.access) {
        case SlotAccess::Ran:
            members = std::move(*outcome.value);
            state.store_status(members);
            break;
        case SlotAccess::NoRuntime:
            members = render_unloaded_status_json(state.hardware, profile, state.vulkan_devices());
            state.store_status(members);
            // Appended after store_status, so the error goes into this reply but not into the
            // snapshot that a later busy reply copies.
            if (!state.start_model_error.empty() && !state.model_installed.load()) {
                members += fmt::format(",\"model_error\":{}", json_quote(hub::to_lossy_utf8(state.start_model_error)));
            }
            break;
        case SlotAccess::Busy: members = state.status_copy(); break;
    }
    const std::string download = render_download_status(state.downloads);
    // The members are a bare list without braces; an empty one needs its own format, or the reply
    // would read {"generating":false,,"download":…}, which is not JSON.
    const std::string body =
        members.empty() ? fmt::format("{{\"generating\":{},\"download\":{}}}", generating ? "true" : "false", download)
                        : fmt::format("{{\"generating\":{},{},\"download\":{}}}", generating ? "true" : "false",
                                      members, download);
    return write_json_response(conn, 200, "OK", body);
}

RouteResult handle_metrics(HttpConnection& conn, ServerState& state) {
    const bool generating = state.is_generating();
    auto outcome =
        state.runtime->try_with_runtime([generating](ModelRuntime& rt) { return render_metrics_text(rt, generating); });
    switch (outcome.access) {
        case SlotAccess::Ran:
            state.store_metrics(*outcome.value);
            return write_metrics_response(conn, *outcome.value);
        // Not stored: the metrics snapshot is replaced only by text rendered from a runtime.
        case SlotAccess::NoRuntime: return write_metrics_response(conn, up_and_generating_metrics(generating));
        case SlotAccess::Busy: break;
    }
    return write_metrics_response(conn, state.metrics_copy());
}

RouteResult handle_unload(HttpConnection& conn, ServerState& state) {
    {
        // Held for the unload only; the block ends before the reply is written, so a slow client
        // does not keep load_mutex taken.
        std::lock_guard load(state.load_mutex);
        if (auto done = unload_model(state); !done) return std::unexpected(done.error());
    }
    return write_json_response(conn, 200, "OK", "{\"ok\":true,\"loaded\":false}");
}

RouteResult handle_cache_clear(HttpConnection& conn, ServerState& state) {
    auto done = state.runtime->with_runtime([&state](ModelRuntime& rt) {
        clear_prefix_cache(state, rt);
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return write_json_response(conn, 200, "OK", "{\"ok\":true,\"cached_tokens\":0}");
}

RouteResult cancel_model_download(HttpConnection& conn, ServerState& state) {
    // Requested before the download status is rendered below. With "cancelled" false the reply is
    // still a 200 with "ok" true.
    const bool cancelled = state.downloads.request_cancel();
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"ok\":true,\"cancelled\":{},\"download\":{}}}",
                                           cancelled ? "true" : "false", render_download_status(state.downloads)));
}

}  // namespace halvoren
