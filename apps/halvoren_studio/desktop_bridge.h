// The page side of the desktop window: page commands and the events they become, the
// bridge script the page gets, the scripts that hand a picked path back, and the page's
// address. Plain values and texts, no window here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_window.h"

namespace halvoren {

// Directions of a resize drag, numbered as the window layer numbers its edges.
using ResizeDirection = platform::WindowEdge;

// The event loop's user events.
enum class DesktopEventKind : uint8_t {
    Minimize,
    ToggleMaximize,
    Close,
    DragWindow,
    DragResize,
    PickGguf,
    GgufPicked,
    PickProjectFolder,
    ProjectFolderPicked,
};

struct DesktopEvent {
    DesktopEventKind kind = DesktopEventKind::Minimize;
    ResizeDirection direction = ResizeDirection::East;  // DragResize only
    std::string path;                                   // GgufPicked, ProjectFolderPicked only (UTF-8)

    bool operator==(const DesktopEvent&) const = default;
};

// The event a page message asks for, compared byte for byte ("drag", "close", "minimize",
// "maximize", "pick_gguf", "pick_project_folder", "resize:" and one of e n s w ne nw se sw);
// none for anything else.
[[nodiscard]] std::optional<DesktopEvent> desktop_event_from_message(std::string_view body);

// The page's initialization script: the desktop flag and the command function over
// window.ipc.postMessage.
inline constexpr std::string_view kBridgeScript =
    "window.__HALVOREN_DESKTOP__ = true;\n"
    "window.__halvorenDesktopCmd = function(cmd) {\n"
    "  if (window.ipc && typeof window.ipc.postMessage === 'function') {\n"
    "    window.ipc.postMessage(cmd);\n"
    "  }\n"
    "};\n";

// The call of the page's pick callback with the path as a JSON string literal; the name is
// tested first, so a page without the callback does nothing.
[[nodiscard]] std::string picked_gguf_script(std::string_view path);
[[nodiscard]] std::string picked_project_folder_script(std::string_view path);

// "http://127.0.0.1:{port}", the only origin the bridge serves.
[[nodiscard]] std::string studio_page_origin(uint16_t port);
// The origin followed by "/?desktop=1".
[[nodiscard]] std::string studio_page_address(uint16_t port);

}  // namespace halvoren
