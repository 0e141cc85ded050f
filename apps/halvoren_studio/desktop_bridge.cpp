/*
 * Translates between the page and the window's event loop by plain text. Incoming messages are
 * looked up in two fixed tables, whole commands first and then the part after the resize prefix,
 * and a message found in neither gives no event. In the other direction it builds the script that
 * hands a picked path to the page, and the address the page is loaded from.
 */
#include "apps/halvoren_studio/desktop_bridge.h"

#include <array>
#include <utility>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

namespace {

// The two picked events have no entry, so no page message can produce them. The array size must
// match the entries: a spare slot would hold an empty text, which an empty message would equal.
constexpr std::array<std::pair<std::string_view, DesktopEventKind>, 6> kCommands = {{
    {"drag", DesktopEventKind::DragWindow},
    {"close", DesktopEventKind::Close},
    {"minimize", DesktopEventKind::Minimize},
    {"maximize", DesktopEventKind::ToggleMaximize},
    {"pick_gguf", DesktopEventKind::PickGguf},
    {"pick_project_folder", DesktopEventKind::PickProjectFolder},
}};

constexpr std::array<std::pair<std::string_view, ResizeDirection>, 8> kDirections = {{
    {"e", ResizeDirection::East},
    {"n", ResizeDirection::North},
    {"ne", ResizeDirection::NorthEast},
    {"nw", ResizeDirection::NorthWest},
    {"s", ResizeDirection::South},
    {"se", ResizeDirection::SouthEast},
    {"sw", ResizeDirection::SouthWest},
    {"w", ResizeDirection::West},
}};

constexpr std::string_view kResizePrefix = "resize:";

// `name` goes into the script as it stands and must be a plain JavaScript identifier; only `path`
// is quoted.
std::string callback_script(std::string_view name, std::string_view path) {
    std::string script = "window.";
    script += name;
    script += " && window.";
    script += name;
    script += '(';
    script += json_quote(path);
    script += ");";
    return script;
}

}  // namespace

std::optional<DesktopEvent> desktop_event_from_message(std::string_view body) {
    for (const auto& [text, kind] : kCommands) {
        if (body == text) {
            DesktopEvent event;
            event.kind = kind;
            return event;
        }
    }
    if (body.size() < kResizePrefix.size() || body.substr(0, kResizePrefix.size()) != kResizePrefix) {
        return std::nullopt;
    }
    // "resize:ne" leaves "ne"; "resize:" alone leaves an empty text, which equals no direction and
    // ends in nullopt.
    const std::string_view rest = body.substr(kResizePrefix.size());
    for (const auto& [text, direction] : kDirections) {
        if (rest == text) {
            DesktopEvent event;
            event.kind = DesktopEventKind::DragResize;
            event.direction = direction;
            return event;
        }
    }
    return std::nullopt;
}

std::string picked_gguf_script(std::string_view path) { return callback_script("__onDesktopPickedGguf", path); }

std::string picked_project_folder_script(std::string_view path) {
    return callback_script("__onDesktopPickedProjectFolder", path);
}

std::string studio_page_origin(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string studio_page_address(uint16_t port) { return studio_page_origin(port) + "/?desktop=1"; }

}  // namespace halvoren
