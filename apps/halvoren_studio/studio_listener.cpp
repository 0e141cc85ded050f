/*
 * Opens a loopback TCP listener by calling a binder for the preferred port and, if that is
 * refused, once more for port 0. The StudioListener carries the port and any refusal text on to
 * studio_start_line, which builds the user's line from them.
 */
#include "apps/halvoren_studio/studio_listener.h"

#include <fmt/format.h>

namespace halvoren {

std::expected<platform::TcpListener, platform::OsError> bind_loopback(uint16_t port) {
    return platform::TcpListener::bind("127.0.0.1", port);
}

std::expected<StudioListener, std::string> bind_studio_listener(const LoopbackBinder& bind) {
    auto preferred = bind(kStudioPreferredPort);
    if (preferred) return StudioListener{std::move(*preferred), kStudioPreferredPort, {}};
    auto fallback = bind(0);
    if (!fallback) return std::unexpected(std::string(kBindFailedText) + ": " + fallback.error().message());
    // The listener reports port 0 when its local address could not be read.
    const uint16_t port = fallback->port();
    if (port == 0) return std::unexpected(std::string(kBindFailedText));
    // The first bind's error travels along here; a non-empty text is what makes studio_start_line
    // add its note.
    return StudioListener{std::move(*fallback), port, preferred.error().message()};
}

std::string studio_start_line(const StudioListener& bound) {
    std::string line = fmt::format("halvoren_studio: serving http://127.0.0.1:{}/", bound.port);
    if (!bound.preferred_refusal.empty()) {
        line += fmt::format(" (port {} is taken: {})", kStudioPreferredPort, bound.preferred_refusal);
    }
    return line;
}

}  // namespace halvoren
