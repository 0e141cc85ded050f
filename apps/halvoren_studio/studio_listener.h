// The gateway's listener for the desktop program: 127.0.0.1 port 11434, else a port the
// system picks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/socket.h"

namespace halvoren {

inline constexpr uint16_t kStudioPreferredPort = 11434;
inline constexpr std::string_view kBindFailedText = "failed to bind local loopback port";

struct StudioListener {
    platform::TcpListener listener;
    uint16_t port = 0;  // the one the page address uses
    std::string preferred_refusal;  // why port 11434 was not taken; empty when it was
};

// Binds 127.0.0.1 on a port (0: the system picks one). Tests put a stand-in here.
using LoopbackBinder = std::function<std::expected<platform::TcpListener, platform::OsError>(uint16_t port)>;

[[nodiscard]] std::expected<platform::TcpListener, platform::OsError> bind_loopback(uint16_t port);

// The preferred port, else port 0. Fails with "failed to bind local loopback port" (and the
// system's error) when both binds fail, and also when the fallback's port cannot be read:
// the page would otherwise be sent to port 11434, where another server listens.
[[nodiscard]] std::expected<StudioListener, std::string> bind_studio_listener(const LoopbackBinder& bind = bind_loopback);

// The start line on standard error, so a user can find the gateway: "halvoren_studio: serving
// http://127.0.0.1:PORT/", and after a fallback "(port 11434 is taken: <the system's error>)".
[[nodiscard]] std::string studio_start_line(const StudioListener& bound);

}  // namespace halvoren
